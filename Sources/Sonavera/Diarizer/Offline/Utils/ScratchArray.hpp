#pragma once

// Zero-filled work arrays of plain values for the multi-megabyte buffers of clustering
// and reconstruction. Large ones are mapped on transparent huge pages where the kernel
// grants them: faulting such a buffer in 4 KiB pages costs more than the arithmetic
// done on it (tens of microseconds a page under virtualisation).

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace sonavera {

template <class T>
class ScratchArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    ScratchArray() = default;
    // Throws std::bad_alloc when the memory cannot be had.
    explicit ScratchArray(std::size_t count) : size_(count) {
        if (count == 0) return;
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = count * sizeof(T);
        if (bytes < mapThreshold) {
            data_ = static_cast<T*>(std::calloc(count, sizeof(T)));
            if (data_ == nullptr) throw std::bad_alloc();
            return;
        }
        if (bytes > SIZE_MAX - 2 * hugePage) throw std::bad_alloc();
        mapped_ = (bytes + hugePage - 1) & ~(hugePage - 1);
        // Over-map by one huge page so that an aligned run can be cut out of it.
        const std::size_t length = mapped_ + hugePage;
        void* raw = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        const auto base = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (base + hugePage - 1) & ~std::uintptr_t{hugePage - 1};
        if (aligned > base) ::munmap(raw, aligned - base);
        if (const std::size_t tail = base + length - (aligned + mapped_); tail > 0)
            ::munmap(reinterpret_cast<void*>(aligned + mapped_), tail);
        data_ = reinterpret_cast<T*>(aligned);
        ::madvise(data_, mapped_, MADV_HUGEPAGE);  // advice only: 4 KiB pages still work
    }
    ScratchArray(ScratchArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          mapped_(std::exchange(other.mapped_, 0)) {}
    ScratchArray& operator=(ScratchArray&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            mapped_ = std::exchange(other.mapped_, 0);
        }
        return *this;
    }
    ~ScratchArray() { release(); }

    T* data() { return data_; }
    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

private:
    static constexpr std::size_t hugePage = std::size_t{2} << 20;
    // Below this a buffer comes from the ordinary heap.
    static constexpr std::size_t mapThreshold = std::size_t{256} << 10;

    void release() {
        if (data_ == nullptr) return;
        if (mapped_ > 0) ::munmap(data_, mapped_);
        else std::free(data_);
        data_ = nullptr;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};

}  // namespace sonavera
