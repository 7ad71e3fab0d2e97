#pragma once

#include "KestovyCore/Recording.hpp"

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

namespace kestovy {

// The library's records in list order, each shared with whoever else holds it (the
// store's memory of unchanged records), so a list of ten thousand sessions costs one
// record each however many lists and copies there are. Reads like a
// std::vector<Recording>; a record in it never changes (replace puts a new one in).
class RecordingList {
public:
    using Shared = std::shared_ptr<const Recording>;
    using value_type = Recording;
    using size_type = std::size_t;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Recording;
        using difference_type = std::ptrdiff_t;
        using pointer = const Recording*;
        using reference = const Recording&;

        const_iterator() = default;
        explicit const_iterator(std::vector<Shared>::const_iterator at) : at_(at) {}

        reference operator*() const { return **at_; }
        pointer operator->() const { return at_->get(); }
        reference operator[](difference_type n) const { return *at_[n]; }
        const_iterator& operator++() { ++at_; return *this; }
        const_iterator operator++(int) { return const_iterator(at_++); }
        const_iterator& operator--() { --at_; return *this; }
        const_iterator operator--(int) { return const_iterator(at_--); }
        const_iterator& operator+=(difference_type n) { at_ += n; return *this; }
        const_iterator& operator-=(difference_type n) { at_ -= n; return *this; }
        friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
        friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
        friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
        friend bool operator==(const const_iterator&, const const_iterator&) = default;
        friend auto operator<=>(const const_iterator&, const const_iterator&) = default;

    private:
        std::vector<Shared>::const_iterator at_{};
    };
    using iterator = const_iterator;

    RecordingList() = default;
    explicit RecordingList(std::vector<Shared> records) : records_(std::move(records)) {}
    // Each record copied once into a shared record of its own.
    RecordingList(const std::vector<Recording>& records);  // NOLINT(google-explicit-constructor): a vector's stand-in
    RecordingList(std::initializer_list<Recording> records) : RecordingList(std::vector<Recording>(records)) {}

    size_type size() const noexcept { return records_.size(); }
    bool empty() const noexcept { return records_.empty(); }
    const Recording& operator[](size_type index) const { return *records_[index]; }
    const Recording& front() const { return *records_.front(); }
    const Recording& back() const { return *records_.back(); }
    const_iterator begin() const noexcept { return const_iterator(records_.begin()); }
    const_iterator end() const noexcept { return const_iterator(records_.end()); }
    const std::vector<Shared>& shared() const noexcept { return records_; }

    void replace(size_type index, Recording recording) {
        records_[index] = std::make_shared<const Recording>(std::move(recording));
    }

    // Equal records in the same order; a record shared by both is not compared.
    friend bool operator==(const RecordingList& a, const RecordingList& b);

private:
    std::vector<Shared> records_;
};

}  // namespace kestovy
