#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestovy {

// Carries the progress of one run from the threads that report it to the main
// executor, the latest value winning: at most one delivery waits in the executor's
// queue, however fast reports come, and a value sent after close() is dropped. A
// burst of reports therefore costs the main executor one turn.
//
// The delivery is queued under the relay's lock, so once close() has returned no
// delivery is queued any more: whatever the closing thread posts next lands after
// every value sent before. `Target` is what the deliveries run against (the model).
template <class Value, class Target>
class LatestValueRelay : public std::enable_shared_from_this<LatestValueRelay<Value, Target>> {
public:
    // Queues a function on the main executor; it may drop the function (model gone).
    using Post = std::function<void(std::function<void(Target&)>)>;
    using Apply = std::function<void(Target&, const Value&)>;

    static std::shared_ptr<LatestValueRelay> make(Post post, Apply apply) {
        return std::shared_ptr<LatestValueRelay>(new LatestValueRelay(std::move(post), std::move(apply)));
    }

    // Any thread.
    void send(Value value) {
        const std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        latest_ = std::move(value);
        if (pending_) {
            return;
        }
        pending_ = true;
        post_([self = this->shared_from_this()](Target& target) { self->deliver(target); });
    }

    // Any thread; later sends are dropped. A delivery already queued still runs.
    void close() {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }

    // Closes the relay as it leaves its scope, by return or by throw: the end of the
    // phase that reports.
    class CloseOnExit {
    public:
        explicit CloseOnExit(std::shared_ptr<LatestValueRelay> relay) : relay_(std::move(relay)) {}
        ~CloseOnExit() { relay_->close(); }
        CloseOnExit(const CloseOnExit&) = delete;
        CloseOnExit& operator=(const CloseOnExit&) = delete;

    private:
        std::shared_ptr<LatestValueRelay> relay_;
    };

private:
    LatestValueRelay(Post post, Apply apply) : post_(std::move(post)), apply_(std::move(apply)) {}

    void deliver(Target& target) {
        std::optional<Value> value;
        {
            const std::lock_guard lock(mutex_);
            value = std::move(latest_);
            latest_.reset();
            pending_ = false;
        }
        if (value) {
            apply_(target, *value);
        }
    }

    const Post post_;
    const Apply apply_;
    std::mutex mutex_;
    std::optional<Value> latest_;
    bool pending_ = false;
    bool closed_ = false;
};

}  // namespace kestovy
