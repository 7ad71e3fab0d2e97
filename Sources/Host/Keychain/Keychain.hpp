#pragma once

// Generic-password items in the user's keychain, answered with the keychain's own
// status codes so callers can keep their status-driven rules. Nothing here ever asks
// the user anything: a locked collection or one that would need a prompt answers
// interactionNotAllowed, and there is no plaintext fallback of any kind.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace host {

using KeychainStatus = std::int32_t;

namespace keychainStatus {
inline constexpr KeychainStatus success = 0;
inline constexpr KeychainStatus userCanceled = -128;
inline constexpr KeychainStatus notAvailable = -25291;          // no Secret Service
inline constexpr KeychainStatus authFailed = -25293;
inline constexpr KeychainStatus itemNotFound = -25300;
inline constexpr KeychainStatus interactionNotAllowed = -25308;  // locked, or a prompt would be needed
inline constexpr KeychainStatus decode = -26275;
inline constexpr KeychainStatus missingEntitlement = -34018;
inline constexpr KeychainStatus internalError = -2070;
}  // namespace keychainStatus

// Which of the two item layouts an item lives in: the current one, which may carry
// an access group, or the older file-based one.
enum class KeychainLayout { dataProtection, file };

// Identifies one item: layout, service, account and (data-protection only) access
// group. An item matches only when all four are equal, an absent group included.
struct KeychainItemQuery {
    std::string service;
    std::string account;
    KeychainLayout layout = KeychainLayout::dataProtection;
    std::optional<std::string> accessGroup;

    friend bool operator==(const KeychainItemQuery&, const KeychainItemQuery&) = default;
};

struct KeychainSearchResult {
    KeychainStatus status = keychainStatus::itemNotFound;
    std::optional<std::string> data;  // only on success and when data was asked for
};

// The four item operations. Implementations are safe to call from any thread.
class Keychain {
public:
    virtual ~Keychain() = default;

    // success, itemNotFound, interactionNotAllowed, notAvailable or another failure.
    virtual KeychainSearchResult search(const KeychainItemQuery& query, bool returnData) = 0;
    // Replaces the data and label of an existing item; itemNotFound when none.
    virtual KeychainStatus update(const KeychainItemQuery& query, const std::string& data,
                                  const std::string& label) = 0;
    // Adds an item (replacing one with the same query).
    virtual KeychainStatus add(const KeychainItemQuery& query, const std::string& data, const std::string& label) = 0;
    // Removes every item of the query; itemNotFound when there was none.
    virtual KeychainStatus remove(const KeychainItemQuery& query) = 0;
};

// The user's Secret Service (gnome-keyring, KeePassXC, ...) through libsecret, in
// the default collection. Items carry the attributes "service", "account", "layout"
// ("data-protection" or "file") and, when given, "access-group". Calls are
// serialised inside the object.
std::shared_ptr<Keychain> makeSecretServiceKeychain();

// Items in memory, with statuses a test can script per operation and layout, and a
// count of the searches made.
class InMemoryKeychain final : public Keychain {
public:
    enum class Operation { search, update, add, remove };

    KeychainSearchResult search(const KeychainItemQuery& query, bool returnData) override;
    KeychainStatus update(const KeychainItemQuery& query, const std::string& data, const std::string& label) override;
    KeychainStatus add(const KeychainItemQuery& query, const std::string& data, const std::string& label) override;
    KeychainStatus remove(const KeychainItemQuery& query) override;

    // Every later `operation` on `layout` answers `status` without touching the items.
    void script(Operation operation, KeychainLayout layout, KeychainStatus status);
    void clearScripts();
    // Puts an item in place directly, bypassing scripts.
    void putItem(const KeychainItemQuery& query, std::string data, std::string label = {});
    std::optional<std::string> itemData(const KeychainItemQuery& query) const;
    std::size_t itemCount() const;
    int searchCount() const;
    // Holds every search until release() (for tests of concurrent reads).
    void holdSearches();
    void release();

private:
    struct Item {
        KeychainItemQuery query;
        std::string data;
        std::string label;
    };
    std::optional<KeychainStatus> scripted(Operation operation, KeychainLayout layout) const;

    mutable std::mutex mutex_;
    std::vector<Item> items_;
    std::map<std::pair<Operation, KeychainLayout>, KeychainStatus> scripts_;
    int searchCount_ = 0;
    bool held_ = false;
    std::condition_variable released_;
};

}  // namespace host
