#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace host {
class MainExecutor;
}

namespace kestovy {

struct ModelChangeNotifierState;

// The one `changed` signal of a main-executor model, coalesced per executor turn:
// however many fields one turn changes, observers hear once, after the turn, and
// re-read the getters. Main executor only.
//
// A model runs its own posted work inside a Turn, which notifies at its end. A change
// made outside any Turn (a view calling an operation) posts one notification to the
// executor, so the caller's whole turn still ends before observers run.
class ModelChangeNotifier {
public:
    using Observer = std::function<void()>;

    // Ends the observation when destroyed or reset. Movable; may outlive the notifier.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription();
        void reset();

    private:
        friend class ModelChangeNotifier;
        Subscription(std::weak_ptr<ModelChangeNotifierState> state, std::uint64_t id);
        std::weak_ptr<ModelChangeNotifierState> state_;
        std::uint64_t id_ = 0;
    };

    // Marks the scope of one executor turn of the model.
    class Turn {
    public:
        explicit Turn(ModelChangeNotifier& notifier);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        ModelChangeNotifier& notifier_;
    };

    explicit ModelChangeNotifier(host::MainExecutor& executor);
    ~ModelChangeNotifier();
    ModelChangeNotifier(const ModelChangeNotifier&) = delete;
    ModelChangeNotifier& operator=(const ModelChangeNotifier&) = delete;

    [[nodiscard]] Subscription subscribe(Observer observer);
    void markChanged();
    // Notifications sent since construction (diagnostics and tests).
    std::uint64_t notificationCount() const;

private:
    std::shared_ptr<ModelChangeNotifierState> state_;
};

}  // namespace kestovy
