#pragma once

// The channel from segmentation to embedding extraction: an unbounded queue of chunks
// that the producer finishes (normally or with an error) and the consumer may abandon.

#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>

namespace sonavera {

// What the embedding extractor reads windows from.
class SegmentationChunkSequence {
public:
    virtual ~SegmentationChunkSequence() = default;
    // The next chunk, or nullopt at the end. Throws the producer's error once the chunks
    // queued before it are taken, or host::CancellationError when stopped while waiting.
    virtual std::optional<SegmentationChunk> next(std::stop_token stopToken) = 0;
};

class SegmentationChunkQueue final : public SegmentationChunkSequence {
public:
    // Queues the chunk; false when the queue was finished or abandoned (the chunk is dropped).
    bool push(SegmentationChunk chunk);
    // End of the chunks; later calls of finish or fail change nothing.
    void finish();
    void fail(std::exception_ptr error);
    // The consumer is gone: queued chunks are dropped and later pushes refused.
    void abandon();

    std::optional<SegmentationChunk> next(std::stop_token stopToken) override;

private:
    enum class State { open, finished, failed, abandoned };
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<SegmentationChunk> chunks_;
    State state_ = State::open;
    std::exception_ptr error_;
};

}  // namespace sonavera
