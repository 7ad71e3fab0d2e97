#pragma once

// An ordered list of transcript segments that shares them instead of copying: a long
// transcript cut into parts is read through these lists while the transcript itself
// stays the one copy of its text. Segments the list owns (merged ones, or a list built
// from values) are shared by its copies and slices; borrowed ones belong to whoever
// lent them, who keeps them alive and unchanged for as long as the list is used.

#include "KestovyCore/TranscriptDocument.hpp"

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace kestovy {

class TranscriptSegmentList {
public:
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = TranscriptSegment;
        using difference_type = std::ptrdiff_t;
        using pointer = const TranscriptSegment*;
        using reference = const TranscriptSegment&;

        const_iterator() = default;
        explicit const_iterator(const TranscriptSegment* const* at) : at_(at) {}

        reference operator*() const { return **at_; }
        pointer operator->() const { return *at_; }
        reference operator[](difference_type n) const { return *at_[n]; }
        const_iterator& operator++() { return ++at_, *this; }
        const_iterator operator++(int) { return const_iterator(at_++); }
        const_iterator& operator--() { return --at_, *this; }
        const_iterator operator--(int) { return const_iterator(at_--); }
        const_iterator& operator+=(difference_type n) { return at_ += n, *this; }
        const_iterator& operator-=(difference_type n) { return at_ -= n, *this; }
        friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
        friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
        friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
        friend difference_type operator-(const_iterator a, const_iterator b) { return a.at_ - b.at_; }
        friend auto operator<=>(const_iterator, const_iterator) = default;

    private:
        const TranscriptSegment* const* at_ = nullptr;
    };
    using iterator = const_iterator;
    using value_type = TranscriptSegment;
    using size_type = std::size_t;

    TranscriptSegmentList() = default;
    // Owning: the list keeps these segments.
    TranscriptSegmentList(std::vector<TranscriptSegment> segments);  // implicit: a list of values reads as one
    TranscriptSegmentList(std::initializer_list<TranscriptSegment> segments);
    // `segments` in order; `owner` keeps alive those not lent by the caller.
    TranscriptSegmentList(std::vector<const TranscriptSegment*> segments, std::shared_ptr<const void> owner)
        : items_(std::move(segments)), owner_(std::move(owner)) {}
    // Borrowing every segment of `segments`.
    static TranscriptSegmentList borrowing(std::span<const TranscriptSegment> segments);

    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    const TranscriptSegment& operator[](std::size_t i) const { return *items_[i]; }
    const TranscriptSegment& front() const { return *items_.front(); }
    const TranscriptSegment& back() const { return *items_.back(); }
    const_iterator begin() const noexcept { return const_iterator(items_.data()); }
    const_iterator end() const noexcept { return const_iterator(items_.data() + items_.size()); }

    // Segments [from, to), sharing what this list owns.
    TranscriptSegmentList slice(std::size_t from, std::size_t to) const;
    const std::shared_ptr<const void>& owner() const noexcept { return owner_; }
    // The segments as values.
    std::vector<TranscriptSegment> copied() const { return {begin(), end()}; }

    // Equal segments in equal order, wherever they are held.
    friend bool operator==(const TranscriptSegmentList& a, const TranscriptSegmentList& b);

private:
    std::vector<const TranscriptSegment*> items_;
    std::shared_ptr<const void> owner_;
};

}  // namespace kestovy
