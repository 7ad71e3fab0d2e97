/*
 * Keeps the items in a vector guarded by one mutex. Each of the four operations first looks up
 * scripts_ by its operation and the query's layout, and a scripted status is returned without
 * reading or changing any item. add and putItem erase any item with an equal query before
 * appending, so each query has at most one item. search counts the call, settles its answer, then
 * waits on released_ until held_ is false, so a test can stop searches with holdSearches and free
 * them all with release.
 */
#include "Host/Keychain/Keychain.hpp"

#include <algorithm>

namespace host {

std::optional<KeychainStatus> InMemoryKeychain::scripted(Operation operation, KeychainLayout layout) const {
    const auto found = scripts_.find({operation, layout});
    if (found == scripts_.end()) return std::nullopt;
    return found->second;
}

KeychainSearchResult InMemoryKeychain::search(const KeychainItemQuery& query, bool returnData) {
    std::unique_lock lock(mutex_);
    // The count rises before the script check, so scripted searches are counted too.
    ++searchCount_;
    // The answer is taken now and delivered after a hold, like a slow keychain.
    KeychainSearchResult result{keychainStatus::itemNotFound, std::nullopt};
    // A scripted status only replaces the status; data stays nullopt, even for a scripted success.
    if (const auto status = scripted(Operation::search, query.layout)) {
        result.status = *status;
    } else {
        for (const Item& item : items_) {
            if (item.query == query) {
                result = {keychainStatus::success, returnData ? std::optional<std::string>(item.data) : std::nullopt};
                break;
            }
        }
    }
    // The wait gives up the mutex, so other operations and release() can run meanwhile; the answer
    // was fixed earlier, so a change made during the hold is not seen by this search.
    released_.wait(lock, [this] { return !held_; });
    return result;
}

KeychainStatus InMemoryKeychain::update(const KeychainItemQuery& query, const std::string& data,
                                        const std::string& label) {
    std::lock_guard lock(mutex_);
    if (const auto status = scripted(Operation::update, query.layout)) return *status;
    for (Item& item : items_) {
        if (item.query == query) {
            item.data = data;
            item.label = label;
            return keychainStatus::success;
        }
    }
    return keychainStatus::itemNotFound;
}

KeychainStatus InMemoryKeychain::add(const KeychainItemQuery& query, const std::string& data,
                                     const std::string& label) {
    std::lock_guard lock(mutex_);
    if (const auto status = scripted(Operation::add, query.layout)) return *status;
    // Erasing before the push keeps a single item per query, so a second add with the same query
    // leaves the count unchanged.
    std::erase_if(items_, [&](const Item& item) { return item.query == query; });
    items_.push_back({query, data, label});
    return keychainStatus::success;
}

KeychainStatus InMemoryKeychain::remove(const KeychainItemQuery& query) {
    std::lock_guard lock(mutex_);
    if (const auto status = scripted(Operation::remove, query.layout)) return *status;
    const auto removed = std::erase_if(items_, [&](const Item& item) { return item.query == query; });
    // erase_if returns how many items went; zero means nothing matched the query.
    return removed == 0 ? keychainStatus::itemNotFound : keychainStatus::success;
}

void InMemoryKeychain::script(Operation operation, KeychainLayout layout, KeychainStatus status) {
    std::lock_guard lock(mutex_);
    scripts_[{operation, layout}] = status;
}

void InMemoryKeychain::clearScripts() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
}

// Skips the script check, so a test can seed items while failures are scripted.
void InMemoryKeychain::putItem(const KeychainItemQuery& query, std::string data, std::string label) {
    std::lock_guard lock(mutex_);
    std::erase_if(items_, [&](const Item& item) { return item.query == query; });
    items_.push_back({query, std::move(data), std::move(label)});
}

std::optional<std::string> InMemoryKeychain::itemData(const KeychainItemQuery& query) const {
    std::lock_guard lock(mutex_);
    for (const Item& item : items_) {
        if (item.query == query) return item.data;
    }
    return std::nullopt;
}

std::size_t InMemoryKeychain::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

int InMemoryKeychain::searchCount() const {
    std::lock_guard lock(mutex_);
    return searchCount_;
}

void InMemoryKeychain::holdSearches() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void InMemoryKeychain::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    // Notifying after the lock is dropped lets woken searches take the mutex at once; every held
    // search returns its earlier answer.
    released_.notify_all();
}

}  // namespace host
