/*
 * Permission providers for tests that answer from state fixed at construction and record what was
 * asked of them, so a test can read the records back. The templated provider and the app-wide
 * provider lock one mutex in every member, so a test thread can inspect them while the code under
 * test calls in from another thread. The readiness provider holds one value that never changes
 * after construction.
 */
#pragma once

#include "KestovyPlatform/AppPermissionProvider.hpp"

#include <mutex>
#include <vector>

namespace kestovy::test {

// Scripted permission providers: status() answers `current`; request() records the
// call, then answers (and becomes) `answer`. Safe to use from any thread.
template <class Interface, class Status>
class FakePermissionProvider final : public Interface {
public:
    explicit FakePermissionProvider(Status current, Status answer) : current_(current), answer_(answer) {}

    Status status() const override {
        std::lock_guard lock(mutex_);
        return current_;
    }
    Status request() override {
        std::lock_guard lock(mutex_);
        ++requestCount_;
        // From the first request on, status() answers `answer`; later requests return the same
        // value again and only raise the count.
        current_ = answer_;
        return current_;
    }
    int requestCount() const {
        std::lock_guard lock(mutex_);
        return requestCount_;
    }
    // Replaces the current status without counting a request; a later request() still overwrites
    // it with `answer`.
    void setStatus(Status status) {
        std::lock_guard lock(mutex_);
        current_ = status;
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    Status current_;
    Status answer_;
    int requestCount_ = 0;
};

using FakeMicrophonePermissionProvider =
    FakePermissionProvider<MicrophonePermissionProviding, MicrophonePermissionStatus>;
using FakeSpeechRecognitionPermissionProvider =
    FakePermissionProvider<SpeechRecognitionPermissionProviding, SpeechRecognitionPermissionStatus>;

class FakeSystemAudioCaptureReadinessProvider final : public SystemAudioCaptureReadinessProviding {
public:
    explicit FakeSystemAudioCaptureReadinessProvider(SystemAudioCaptureReadiness value) : value_(value) {}
    SystemAudioCaptureReadiness readiness() const override { return value_; }

private:
    SystemAudioCaptureReadiness value_;
};

// A whole provider answering a fixed snapshot, recording what was asked of it.
class FakeAppPermissionProvider final : public AppPermissionProviding {
public:
    explicit FakeAppPermissionProvider(AppPermissionSnapshot current, AppPermissionSnapshot afterRequest)
        : current_(current), afterRequest_(afterRequest) {}

    using AppPermissionProviding::openPermissionSettings;
    using AppPermissionProviding::requestPermissions;
    using AppPermissionProviding::snapshot;

    // Both arguments are ignored; the same snapshot comes back until requestPermissions moves to
    // afterRequest.
    AppPermissionSnapshot snapshot(bool, AppPermissionRequirements) const override {
        std::lock_guard lock(mutex_);
        return current_;
    }
    // Records each call's requirements in call order, duplicates included, then stays on
    // afterRequest for every later snapshot.
    AppPermissionSnapshot requestPermissions(bool, AppPermissionRequirements requirements) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(requirements);
        current_ = afterRequest_;
        return current_;
    }
    // Records the pane that SystemPermissionSettingsOpener::settingsPane picks for this snapshot
    // and these requirements; nothing else is done with them.
    void openPermissionSettings(const AppPermissionSnapshot& snapshot, AppPermissionRequirements requirements) override {
        std::lock_guard lock(mutex_);
        openedPanes_.push_back(SystemPermissionSettingsOpener::settingsPane(snapshot, requirements));
    }

    // Returns a copy taken under the lock, so the test can keep it while more calls arrive.
    std::vector<AppPermissionRequirements> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<PermissionSettingsPane> openedPanes() const {
        std::lock_guard lock(mutex_);
        return openedPanes_;
    }

private:
    mutable std::mutex mutex_;
    AppPermissionSnapshot current_;
    AppPermissionSnapshot afterRequest_;
    std::vector<AppPermissionRequirements> requests_;
    std::vector<PermissionSettingsPane> openedPanes_;
};

}  // namespace kestovy::test
