#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovy {

// A session folder's name as the store's listing keys it: one per session of the
// library, so a session identifier (24 bytes) is kept inline rather than in a heap block
// of its own as std::string keeps anything over 15 bytes. Longer names go to the heap.
class RecordingStoreFolderName {
public:
    RecordingStoreFolderName(std::string_view name) : size_(name.size()) {  // NOLINT(google-explicit-constructor)
        char* bytes = inline_;
        if (size_ > sizeof inline_) bytes = heap_ = new char[size_];
        if (size_ != 0) std::memcpy(bytes, name.data(), size_);
    }
    RecordingStoreFolderName(const std::string& name)  // NOLINT(google-explicit-constructor): a map key from a name
        : RecordingStoreFolderName(std::string_view(name)) {}
    RecordingStoreFolderName(const RecordingStoreFolderName& other) : RecordingStoreFolderName(other.view()) {}
    RecordingStoreFolderName(RecordingStoreFolderName&& other) noexcept : size_(other.size_) {
        if (size_ > sizeof inline_) {
            heap_ = std::exchange(other.heap_, nullptr);
            other.size_ = 0;
        } else {
            std::memcpy(inline_, other.inline_, sizeof inline_);
        }
    }
    RecordingStoreFolderName& operator=(RecordingStoreFolderName other) noexcept {
        swap(other);
        return *this;
    }
    ~RecordingStoreFolderName() {
        if (size_ > sizeof inline_) delete[] heap_;
    }

    std::string_view view() const noexcept { return {size_ > sizeof inline_ ? heap_ : inline_, size_}; }
    operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
    std::string string() const { return std::string(view()); }

    friend bool operator==(const RecordingStoreFolderName& a, std::string_view b) noexcept { return a.view() == b; }

private:
    void swap(RecordingStoreFolderName& other) noexcept {
        char bytes[sizeof inline_];
        std::memcpy(bytes, inline_, sizeof bytes);
        std::memcpy(inline_, other.inline_, sizeof inline_);
        std::memcpy(other.inline_, bytes, sizeof bytes);
        std::swap(size_, other.size_);
    }

    std::size_t size_;
    union {
        char inline_[24]{};
        char* heap_;
    };
};

// Orders names and looks them up by any string without making a key.
struct RecordingStoreFolderNameOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a < b; }
};

// The folder each watch handle reports on, as a vector sorted by handle: 16 bytes a
// watched session rather than a hash node and its bucket. The kernel hands out handles
// in rising order, so a new one is mostly added at the end.
class RecordingStoreWatchedFolders {
public:
    const RecordingStoreFolderName* find(int handle) const noexcept {
        const auto at = lowerBound(handle);
        return at != entries_.end() && at->first == handle ? at->second : nullptr;
    }
    void set(int handle, const RecordingStoreFolderName* name) {
        const auto at = lowerBound(handle);
        if (at != entries_.end() && at->first == handle) {
            at->second = name;
        } else {
            entries_.insert(at, {handle, name});
        }
    }
    void erase(int handle) noexcept {
        const auto at = lowerBound(handle);
        if (at != entries_.end() && at->first == handle) entries_.erase(at);
    }
    // Gives back the room a growing table keeps ahead (after a whole library was added).
    void shrinkToFit() { entries_.shrink_to_fit(); }
    // Calls unwatch(handle) for every handle, then forgets them all.
    template <class Unwatch>
    void clear(const Unwatch& unwatch) {
        for (const auto& [handle, name] : entries_) unwatch(handle);
        entries_.clear();
    }

private:
    using Entry = std::pair<int, const RecordingStoreFolderName*>;
    std::vector<Entry>::iterator lowerBound(int handle) noexcept {
        return std::lower_bound(entries_.begin(), entries_.end(), handle,
                                [](const Entry& entry, int wanted) { return entry.first < wanted; });
    }
    std::vector<Entry>::const_iterator lowerBound(int handle) const noexcept {
        return std::lower_bound(entries_.begin(), entries_.end(), handle,
                                [](const Entry& entry, int wanted) { return entry.first < wanted; });
    }

    std::vector<Entry> entries_;
};

}  // namespace kestovy
