/*
 * Runs a permission request from the library window as a chain of steps on the main executor. The
 * steps are a delayed start, the model's request and a delayed or activation-driven return of the
 * window. The mutable State lives in a shared_ptr that only the flow owns; every posted closure
 * captures a weak_ptr, so after the flow is destroyed each later step finds nothing to lock and
 * returns. `pendingRequest` covers the span from scheduling until the model answers.
 * `restoreTarget` and the flag carry a settings round trip over to applicationDidBecomeActive.
 */
#include "KestovyUI/Model/LibraryPermissionRequestFlow.hpp"

#include <optional>
#include <utility>

namespace kestovy {

struct LibraryPermissionRequestFlow::State {
    host::MainExecutor& executor;
    std::function<void()> bringForward;
    std::optional<host::TimerHandle> pendingRequest;
    std::optional<Target> restoreTarget;  // its model is held only through `exists`
    bool shouldRestoreAfterPermissionSettings = false;
};

LibraryPermissionRequestFlow::LibraryPermissionRequestFlow(host::MainExecutor& executor,
                                                           std::function<void()> bringForward)
    : state_(std::make_shared<State>(State{executor, std::move(bringForward), {}, {}, false})) {}

LibraryPermissionRequestFlow::~LibraryPermissionRequestFlow() {
    // Only the delayed start can be cancelled; a completion or the second delayed bringForward
    // that is already under way is stopped by the weak_ptr lock failing instead.
    if (state_->pendingRequest) state_->pendingRequest->cancel();
}

void LibraryPermissionRequestFlow::requestPermissions(const Target& target) {
    State& state = *state_;
    // The window comes forward on every call, even when the model is already asking and nothing is
    // scheduled.
    state.bringForward();
    if (target.isRequesting()) return;  // the running request ends by itself
    // Cancelling the earlier timer and overwriting its handle means that, of several calls inside
    // the delay, only the last target is ever asked.
    if (state.pendingRequest) state.pendingRequest->cancel();
    const std::weak_ptr<State> weak = state_;
    state.pendingRequest = state.executor.postAfter(delay, [weak, target] {
        const std::shared_ptr<State> self = weak.lock();
        if (!self || !target.exists()) return;
        if (target.isRequesting()) {
            // The model began asking on its own during the delay, so nothing is pending from this
            // flow any more.
            self->pendingRequest.reset();
            return;
        }
        target.request([weak, target](bool openedSettings) {
            const std::shared_ptr<State> self = weak.lock();
            if (!self || !target.exists()) return;
            self->pendingRequest.reset();
            if (openedSettings) {
                // The target is copied so activation can later check `exists` without holding the
                // model.
                self->restoreTarget = target;
                self->shouldRestoreAfterPermissionSettings = true;
                return;
            }
            self->executor.postAfter(delay, [weak, target] {
                const std::shared_ptr<State> self = weak.lock();
                if (self && target.exists()) self->bringForward();
            });
        });
    });
}

void LibraryPermissionRequestFlow::applicationDidBecomeActive() {
    const std::weak_ptr<State> weak = state_;
    // The check runs on a later executor turn, not inside the activation signal's own handler.
    state_->executor.post([weak] {
        const std::shared_ptr<State> self = weak.lock();
        if (!self || !self->shouldRestoreAfterPermissionSettings || !self->restoreTarget
            || !self->restoreTarget->exists()) {
            return;  // a flag whose model has gone stays set
        }
        // Both are cleared before bringForward, so a second activation finds no flag and does
        // nothing.
        self->shouldRestoreAfterPermissionSettings = false;
        self->restoreTarget.reset();
        self->bringForward();
    });
}

bool LibraryPermissionRequestFlow::hasPendingRequest() const { return state_->pendingRequest.has_value(); }

bool LibraryPermissionRequestFlow::isWaitingForActivation() const {
    return state_->shouldRestoreAfterPermissionSettings;
}

}  // namespace kestovy
