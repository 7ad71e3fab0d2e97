#pragma once

#include "Host/Concurrency/MainExecutor.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace kestovy {

// A permission request started from the library window: it waits 150 ms (a second
// request meanwhile replaces it), hands over to the model unless the model is already
// asking, and brings the window back afterwards: 150 ms after the model's answer, or,
// when the answer sent the user to the system's permission settings, at the
// application's next activation, once. Main executor only; every delayed step holds
// the flow weakly and does nothing once it or the model has gone.
class LibraryPermissionRequestFlow {
public:
    static constexpr std::chrono::milliseconds delay{150};

    // What the flow needs of the model, read at each step.
    struct Target {
        std::function<bool()> exists;  // the model is still alive
        std::function<bool()> isRequesting;
        // Asks; the completion runs on the main executor with whether the permission
        // settings were opened.
        std::function<void(std::function<void(bool openedSettings)>)> request;
    };

    LibraryPermissionRequestFlow(host::MainExecutor& executor, std::function<void()> bringForward);
    ~LibraryPermissionRequestFlow();
    LibraryPermissionRequestFlow(const LibraryPermissionRequestFlow&) = delete;
    LibraryPermissionRequestFlow& operator=(const LibraryPermissionRequestFlow&) = delete;

    void requestPermissions(const Target& target);
    // The application became active (the host's activation signal).
    void applicationDidBecomeActive();

    // A delayed request not yet answered by the model.
    bool hasPendingRequest() const;
    // Waiting for the user to come back from the permission settings.
    bool isWaitingForActivation() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kestovy
