#pragma once

// The two queues of a sliding-window recogniser: audio buffers in (from any thread, never
// waiting beyond a short lock) and transcription updates out. Both buffer without limit.

#include "Sonavera/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace sonavera {

// Many writers, one reader, in the order buffers were put in.
class AudioBufferQueue {
public:
    // False, dropping the buffer, once the queue is finished.
    bool push(AudioPCMBuffer buffer);
    // Buffers put in before this stay readable.
    void finish();
    // The next buffer; none once the queue is finished and empty, or a stop is requested.
    std::optional<AudioPCMBuffer> pop(std::stop_token stopToken);

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<AudioPCMBuffer> buffers_;
    bool finished_ = false;
};

// The reading end of a recogniser's update stream. The recogniser feeds only the newest
// stream it handed out and holds it weakly: dropping a stream unsubscribes it.
class SlidingWindowUpdateStream {
public:
    // Waits for the next update; none once the stream is finished and drained, or when a
    // stop is requested.
    std::optional<SlidingWindowTranscriptionUpdate> next(std::stop_token stopToken = {});
    // The next update when one is waiting, without waiting.
    std::optional<SlidingWindowTranscriptionUpdate> tryNext();
    bool isFinished() const;

    // The writing end. Yields to a finished stream are dropped.
    void yield(SlidingWindowTranscriptionUpdate update);
    void finish();

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<SlidingWindowTranscriptionUpdate> updates_;
    bool finished_ = false;
};

}  // namespace sonavera
