#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace sonavera {

// The reading end of one progress session: fractions 0...1 in the order they were
// emitted, then the end (next() gives nullopt) or the session's error (next()
// throws it). Buffers without limit; any thread may read.
class ProgressStream {
public:
    // Blocks until a value, the end or the error is there.
    std::optional<double> next();

private:
    friend class ProgressEmitter;
    void yield(double value);
    void finish(std::exception_ptr error);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<double> values_;
    bool finished_ = false;
    std::exception_ptr error_;
};

// The progress stream of one recogniser. A session starts on the first
// ensureSession() (emitting 0.0) and ends with finishSession() (1.0, then the end)
// or failSession() (the error). Thread-safe; one call at a time touches its state.
class ProgressEmitter {
public:
    ProgressEmitter() = default;
    // Ends a running session's stream, so a reader never waits on an emitter that is gone.
    ~ProgressEmitter();
    ProgressEmitter(const ProgressEmitter&) = delete;
    ProgressEmitter& operator=(const ProgressEmitter&) = delete;

    // The current session's stream, starting a session when there is none.
    std::shared_ptr<ProgressStream> ensureSession();
    // Emits the fraction clamped to 0...1 while a session runs; otherwise nothing.
    void report(double progress);
    void finishSession();
    void failSession(std::exception_ptr error);
    bool isActive() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ProgressStream> stream_;
    bool isActive_ = false;
};

}  // namespace sonavera
