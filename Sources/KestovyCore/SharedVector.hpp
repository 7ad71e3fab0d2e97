#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace kestovy {

// A list with the value semantics of std::vector whose copies share one buffer until
// one of them is changed, so copying a record that carries a long list (a level
// profile of thousands of buckets) costs a reference count, not the list. Reading
// never copies; a change through a copy that shares its buffer copies the buffer first.
// Copies may be read and changed on different threads, as separate vectors may.
template <class T>
class SharedVector {
public:
    using value_type = T;
    using size_type = std::size_t;
    using const_iterator = typename std::vector<T>::const_iterator;
    using iterator = const_iterator;  // changes go through the members below

    SharedVector() = default;
    SharedVector(std::vector<T> elements)  // NOLINT(google-explicit-constructor): a vector's stand-in
        : elements_(elements.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(elements))) {}
    SharedVector(std::initializer_list<T> elements) : SharedVector(std::vector<T>(elements)) {}

    const std::vector<T>& elements() const noexcept { return elements_ ? *elements_ : none(); }
    operator const std::vector<T>&() const noexcept { return elements(); }  // NOLINT(google-explicit-constructor)

    const_iterator begin() const noexcept { return elements().begin(); }
    const_iterator end() const noexcept { return elements().end(); }
    size_type size() const noexcept { return elements_ ? elements_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    const T& operator[](size_type index) const { return elements()[index]; }
    const T& front() const { return elements().front(); }
    const T& back() const { return elements().back(); }

    // The list to change in place; its buffer is this copy's own afterwards.
    std::vector<T>& mutableElements() {
        if (!elements_) {
            elements_ = std::make_shared<std::vector<T>>();
        } else if (elements_.use_count() != 1) {
            elements_ = std::make_shared<std::vector<T>>(*elements_);
        } else {
            // The last other copy let go of the buffer with a release; what it read
            // before then happens before the changes made from here on.
            std::atomic_thread_fence(std::memory_order_acquire);
        }
        return *elements_;
    }
    T& operator[](size_type index) { return mutableElements()[index]; }
    void push_back(const T& element) { mutableElements().push_back(element); }
    void push_back(T&& element) { mutableElements().push_back(std::move(element)); }
    template <class... Arguments>
    T& emplace_back(Arguments&&... arguments) {
        return mutableElements().emplace_back(std::forward<Arguments>(arguments)...);
    }
    void reserve(size_type count) { mutableElements().reserve(count); }
    void clear() noexcept { elements_.reset(); }

    friend bool operator==(const SharedVector& a, const SharedVector& b) {
        return a.elements_ == b.elements_ || a.elements() == b.elements();
    }

private:
    static const std::vector<T>& none() noexcept {
        static const std::vector<T> empty;
        return empty;
    }

    std::shared_ptr<std::vector<T>> elements_;
};

}  // namespace kestovy
