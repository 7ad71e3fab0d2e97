/*
 * Builds the three kinds of list. An owning list moves the values into one shared vector and
 * points at its elements. A borrowing list points into the caller's span and has no owner. A slice
 * copies a run of pointers and shares the same owner, which keeps the pointed-to segments alive.
 */
#include "KestovyCore/TranscriptSegmentList.hpp"

#include <algorithm>

namespace kestovy {

TranscriptSegmentList::TranscriptSegmentList(std::vector<TranscriptSegment> segments) {
    // Pointers are taken only after the vector sits in its shared allocation, where its elements
    // no longer move, so they stay valid while any copy or slice holds owner_.
    auto owned = std::make_shared<const std::vector<TranscriptSegment>>(std::move(segments));
    items_.reserve(owned->size());
    for (const TranscriptSegment& segment : *owned) items_.push_back(&segment);
    owner_ = std::move(owned);
}

TranscriptSegmentList::TranscriptSegmentList(std::initializer_list<TranscriptSegment> segments)
    : TranscriptSegmentList(std::vector<TranscriptSegment>(segments)) {}

TranscriptSegmentList TranscriptSegmentList::borrowing(std::span<const TranscriptSegment> segments) {
    std::vector<const TranscriptSegment*> items;
    items.reserve(segments.size());
    for (const TranscriptSegment& segment : segments) items.push_back(&segment);
    return {std::move(items), nullptr};
}

TranscriptSegmentList TranscriptSegmentList::slice(std::size_t from, std::size_t to) const {
    // Out-of-range bounds are clamped, never rejected: slice(5, 3) on ten items yields an empty
    // list, and slice(4, 99) yields items 4 to 9.
    to = std::min(to, items_.size());
    from = std::min(from, to);
    return {std::vector<const TranscriptSegment*>(items_.begin() + static_cast<std::ptrdiff_t>(from),
                                                  items_.begin() + static_cast<std::ptrdiff_t>(to)),
            owner_};
}

bool operator==(const TranscriptSegmentList& a, const TranscriptSegmentList& b) {
    // Compares segment values, not pointers, so an owning and a borrowing list of equal segments
    // are equal.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace kestovy
