/*
 * Implements the coalescing change signal: markChanged sets a dirty flag and either leaves
 * delivery to the open Turn or posts one flush to the main executor, and notify calls each
 * observer once and clears the flag. All state lives in a ModelChangeNotifierState that the
 * notifier owns through a shared_ptr, while subscriptions and posted flushes hold it weakly, so
 * either can outlive the notifier and then does nothing.
 */
#include "KestovyUI/Model/ModelChangeNotifier.hpp"

#include "Host/Concurrency/MainExecutor.hpp"

#include <utility>
#include <vector>

namespace kestovy {

struct ModelChangeNotifierState {
    explicit ModelChangeNotifierState(host::MainExecutor& executor) : executor(executor) {}

    host::MainExecutor& executor;
    // Observers sit behind shared_ptr so a slot can be set to null during a notification without
    // shifting the indices the loop uses; ids start at 1 because 0 marks an empty Subscription.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<ModelChangeNotifier::Observer>>> observers;
    std::uint64_t nextID = 1;
    // Counts nested Turns; only the outermost Turn's end delivers the notification.
    int turnDepth = 0;
    bool dirty = false;
    // Keeps at most one posted flush pending, however many changes arrive before it runs.
    bool flushPosted = false;
    std::uint64_t notifications = 0;
    // A depth count rather than a flag, so a notify reached from inside an observer cannot erase
    // entries the outer loop still indexes.
    int notifying = 0;
    bool blanked = false;

    void notify() {
        if (!dirty) {
            return;
        }
        dirty = false;
        ++notifications;
        // Observers may subscribe or unsubscribe while we call them: those added now
        // are not called this time, those removed are blanked and erased afterwards.
        // Nothing is copied, so a steady notification allocates nothing.
        ++notifying;
        // The size is taken once and the loop indexes instead of iterating, so observers appended
        // during the calls are skipped and a reallocation by emplace_back does not invalidate the
        // loop.
        const std::size_t count = observers.size();
        for (std::size_t i = 0; i < count; ++i) {
            // Copying the shared_ptr keeps the observer alive through its own call even if it
            // unsubscribes itself meanwhile.
            if (const auto observer = observers[i].second) {
                (*observer)();
            }
        }
        // Blanked slots are erased only when the outermost notification ends.
        if (--notifying == 0 && blanked) {
            blanked = false;
            std::erase_if(observers, [](const auto& entry) { return entry.second == nullptr; });
        }
    }

    void remove(std::uint64_t id) {
        for (auto& entry : observers) {
            if (entry.first == id) {
                // Erasing now would shift entries under the running loop, so the slot is nulled
                // and erased after it.
                if (notifying > 0) {
                    entry.second = nullptr;
                    blanked = true;
                } else {
                    std::erase_if(observers, [id](const auto& e) { return e.first == id; });
                }
                return;
            }
        }
    }
};

ModelChangeNotifier::Subscription::Subscription(std::weak_ptr<ModelChangeNotifierState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

ModelChangeNotifier::Subscription& ModelChangeNotifier::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // The current observation ends before the other one is taken over, so assigning over a
        // live Subscription does not leak its observer.
        reset();
        state_ = std::move(other.state_);
        // The moved-from Subscription is left with an empty state and id 0, so its own reset or
        // destructor removes nothing.
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

ModelChangeNotifier::Subscription::~Subscription() { reset(); }

void ModelChangeNotifier::Subscription::reset() {
    // Once the notifier is gone the lock fails and there is nothing to remove.
    if (const auto state = state_.lock()) {
        state->remove(id_);
    }
    state_.reset();
    id_ = 0;
}

ModelChangeNotifier::Turn::Turn(ModelChangeNotifier& notifier) : notifier_(notifier) { ++notifier_.state_->turnDepth; }

ModelChangeNotifier::Turn::~Turn() {
    if (--notifier_.state_->turnDepth == 0) {
        notifier_.state_->notify();
    }
}

ModelChangeNotifier::ModelChangeNotifier(host::MainExecutor& executor)
    : state_(std::make_shared<ModelChangeNotifierState>(executor)) {}

ModelChangeNotifier::~ModelChangeNotifier() = default;

ModelChangeNotifier::Subscription ModelChangeNotifier::subscribe(Observer observer) {
    const auto id = state_->nextID++;
    state_->observers.emplace_back(id, std::make_shared<Observer>(std::move(observer)));
    return Subscription(state_, id);
}

void ModelChangeNotifier::markChanged() {
    state_->dirty = true;
    // Inside a Turn the Turn's end delivers; if a flush is already posted it will see this change
    // too.
    if (state_->turnDepth > 0 || state_->flushPosted) {
        return;
    }
    state_->flushPosted = true;
    // The weak capture makes a flush that runs after the notifier's destruction a no-op.
    state_->executor.post([weak = std::weak_ptr(state_)] {
        if (const auto state = weak.lock()) {
            state->flushPosted = false;
            // flushPosted is cleared first so later changes can post again; if a Turn is open,
            // dirty stays set and that Turn's end notifies instead.
            if (state->turnDepth == 0) {
                state->notify();
            }
        }
    });
}

std::uint64_t ModelChangeNotifier::notificationCount() const { return state_->notifications; }

}  // namespace kestovy
