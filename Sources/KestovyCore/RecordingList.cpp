/*
 * Wraps each given record in a shared const copy of its own and compares lists record by record.
 */
#include "KestovyCore/RecordingList.hpp"

namespace kestovy {

RecordingList::RecordingList(const std::vector<Recording>& records) {
    records_.reserve(records.size());
    for (const Recording& recording : records) records_.push_back(std::make_shared<const Recording>(recording));
}

bool operator==(const RecordingList& a, const RecordingList& b) {
    if (a.records_.size() != b.records_.size()) return false;
    for (std::size_t i = 0; i < a.records_.size(); ++i) {
        // Equal pointers count as equal records without a deep compare; otherwise Recording's own
        // equality decides.
        if (a.records_[i] != b.records_[i] && !(*a.records_[i] == *b.records_[i])) return false;
    }
    return true;
}

}  // namespace kestovy
