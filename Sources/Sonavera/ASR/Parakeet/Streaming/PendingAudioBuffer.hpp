#pragma once

// The converted samples a streaming recogniser has not decoded yet. Windows are taken
// from the front and dropped from it in steps; dropping moves a read position and the
// storage is compacted now and then, so a long backlog costs linear time, not quadratic.
// Not thread-safe: the owner guards it.

#include <cstddef>
#include <span>
#include <vector>

namespace sonavera {

class PendingAudioBuffer {
public:
    std::size_t size() const { return samples_.size() - head_; }
    bool empty() const { return size() == 0; }
    // The first `count` samples (at most size()); valid until the buffer next changes.
    std::span<const float> front(std::size_t count) const {
        return {samples_.data() + head_, count < size() ? count : size()};
    }

    void append(std::span<const float> samples) { samples_.insert(samples_.end(), samples.begin(), samples.end()); }
    void appendZeros(std::size_t count) { samples_.insert(samples_.end(), count, 0.0f); }
    // Zeros up to `count` samples when shorter.
    void padTo(std::size_t count) {
        if (size() < count) appendZeros(count - size());
    }
    // Drops the first `count` samples (all, when fewer).
    void drop(std::size_t count) {
        head_ += count < size() ? count : size();
        if (head_ == samples_.size()) {
            clear();
        } else if (head_ >= compactAfter && head_ * 2 >= samples_.size()) {
            samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() {
        samples_.clear();
        head_ = 0;
    }

private:
    static constexpr std::size_t compactAfter = 1 << 16;
    std::vector<float> samples_;
    std::size_t head_ = 0;
};

}  // namespace sonavera
