/*
 * Carries progress fractions from an emitter to readers through a shared stream. The emitter
 * forwards values under its own lock. The stream queues them under a second lock, and next() waits
 * on a condition variable for a value or the end. Once finished, a stream ignores further values
 * and any second finish.
 */
#include "Sonavera/Shared/ProgressEmitter.hpp"

#include <algorithm>

namespace sonavera {

std::optional<double> ProgressStream::next() {
    std::unique_lock lock(mutex_);
    // The queue is drained before the end is reported, so values yielded before finish are never
    // lost.
    changed_.wait(lock, [&] { return !values_.empty() || finished_; });
    if (!values_.empty()) {
        const double value = values_.front();
        values_.pop_front();
        return value;
    }
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
}

void ProgressStream::yield(double value) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        values_.push_back(value);
    }
    // Notifying after the lock is released spares woken readers from blocking on it at once.
    changed_.notify_all();
}

void ProgressStream::finish(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        error_ = std::move(error);
    }
    changed_.notify_all();
}

ProgressEmitter::~ProgressEmitter() {
    if (stream_) stream_->finish(nullptr);
}

std::shared_ptr<ProgressStream> ProgressEmitter::ensureSession() {
    std::lock_guard lock(mutex_);
    // Repeated calls share one stream, so 0.0 is emitted once per session.
    if (stream_) return stream_;
    stream_ = std::make_shared<ProgressStream>();
    isActive_ = true;
    stream_->yield(0.0);
    return stream_;
}

void ProgressEmitter::report(double progress) {
    std::lock_guard lock(mutex_);
    if (!isActive_ || !stream_) return;
    // E.g. -0.3 gives 0, 1.7 gives 1, and NaN fails progress > 0 and gives 0.
    stream_->yield(!(progress > 0) ? 0.0 : std::min(progress, 1.0));  // NaN counts as 0
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(mutex_);
    if (!isActive_) return;
    if (stream_) {
        stream_->yield(1.0);
        stream_->finish(nullptr);
    }
    // Readers keep the old stream through their shared_ptr; the next ensureSession makes a new
    // one.
    stream_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    // Unlike finishSession, this acts even without an active session and emits no final 1.0.
    if (stream_) stream_->finish(std::move(error));
    stream_.reset();
    isActive_ = false;
}

bool ProgressEmitter::isActive() const {
    std::lock_guard lock(mutex_);
    return isActive_;
}

}  // namespace sonavera
