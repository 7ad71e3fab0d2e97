#include "KestovyUI/Model/ModelChangeNotifier.hpp"

#include "Host/Concurrency/ManualExecutor.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

TEST(ModelChangeNotifierTest, ChangesOfOneTurnNotifyOnceAfterIt) {
    host::ManualExecutor executor;
    ModelChangeNotifier notifier(executor);
    int heard = 0;
    auto subscription = notifier.subscribe([&] { ++heard; });

    // Outside a turn (a view calling in): one posted notification for any number of changes.
    notifier.markChanged();
    notifier.markChanged();
    EXPECT_EQ(heard, 0);
    executor.runUntilIdle();
    EXPECT_EQ(heard, 1);

    // Inside the model's own turn: heard once, at its end, not deferred further.
    {
        ModelChangeNotifier::Turn turn(notifier);
        notifier.markChanged();
        notifier.markChanged();
        EXPECT_EQ(heard, 1);
    }
    EXPECT_EQ(heard, 2);
    executor.runUntilIdle();
    EXPECT_EQ(heard, 2);

    // A turn that changes nothing is silent.
    { ModelChangeNotifier::Turn turn(notifier); }
    executor.runUntilIdle();
    EXPECT_EQ(heard, 2);
}

TEST(ModelChangeNotifierTest, SubscriptionsEndAndMayOutliveTheNotifier) {
    host::ManualExecutor executor;
    std::optional<ModelChangeNotifier::Subscription> kept;
    int heard = 0;
    {
        ModelChangeNotifier notifier(executor);
        auto first = notifier.subscribe([&] { ++heard; });
        // An observer that unsubscribes another during the call.
        std::optional<ModelChangeNotifier::Subscription> second;
        auto remover = notifier.subscribe([&] { second.reset(); });
        second = notifier.subscribe([&] { heard += 100; });
        notifier.markChanged();
        executor.runUntilIdle();
        EXPECT_EQ(heard, 1);
        first.reset();
        notifier.markChanged();
        kept = notifier.subscribe([&] { heard += 10; });
    }
    executor.runUntilIdle();  // the posted notification finds the notifier gone
    EXPECT_EQ(heard, 1);
    kept->reset();
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
