/*
 * Implements the thread-safe result queue that a decoding worker fills and a reader drains, the
 * locked progress fraction, and the status names. A stream takes any number of pushes and one
 * effective close, and next hands results out first-in first-out.
 */
#include "Host/Speech/SpeechEngine.hpp"

namespace host {

void SpeechResultStream::push(SpeechResult result) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        pending_.push_back(std::move(result));
    }
    // Notifying after the lock is released lets a woken reader take the mutex at once.
    changed_.notify_all();
}

void SpeechResultStream::close(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        error_ = std::move(error);
    }
    changed_.notify_all();
}

std::optional<SpeechResult> SpeechResultStream::next(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Returns when a result is queued, the stream is closed, or stop is requested; a stop with
    // nothing queued and no close falls through to nullopt below.
    changed_.wait(lock, stop, [&] { return !pending_.empty() || closed_; });
    if (!pending_.empty()) {
        SpeechResult result = std::move(pending_.front());
        pending_.pop_front();
        return result;
    }
    if (closed_ && error_) std::rethrow_exception(error_);
    return std::nullopt;
}

void SpeechPreparationProgress::setFractionCompleted(double fraction) {
    std::lock_guard lock(mutex_);
    fraction_ = fraction;
}

double SpeechPreparationProgress::fractionCompleted() const {
    std::lock_guard lock(mutex_);
    return fraction_;
}

const char* speechAssetStatusName(SpeechAssetStatus status) noexcept {
    switch (status) {
        case SpeechAssetStatus::unsupported: return "unsupported";
        case SpeechAssetStatus::supported: return "supported";
        case SpeechAssetStatus::downloading: return "downloading";
        case SpeechAssetStatus::installed: return "installed";
        case SpeechAssetStatus::unknown: break;
    }
    // Reached for unknown and for any value outside the enumeration.
    return "unknown";
}

}  // namespace host
