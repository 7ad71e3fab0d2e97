#pragma once

// Where the API key of a proofreading profile lives. The key never enters the
// settings document, a log or an error text.

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestovy {

class APIKeyStoreError : public std::exception {
public:
    enum class Code { keychainItemUnavailable, keychainFailure, invalidKey };

    static APIKeyStoreError keychainItemUnavailable(std::int32_t status) {
        return APIKeyStoreError(Code::keychainItemUnavailable, status);
    }
    static APIKeyStoreError keychainFailure(std::int32_t status) { return APIKeyStoreError(Code::keychainFailure, status); }
    static APIKeyStoreError invalidKey() { return APIKeyStoreError(Code::invalidKey, 0); }

    Code code() const noexcept { return code_; }
    std::int32_t status() const noexcept { return status_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const APIKeyStoreError& a, const APIKeyStoreError& b) {
        return a.code_ == b.code_ && a.status_ == b.status_;
    }

private:
    APIKeyStoreError(Code code, std::int32_t status);

    Code code_;
    std::int32_t status_;
    std::string message_;
};

// Keyed by a profile's id. Implementations are safe to call from any thread; calls
// may block on the keychain.
class APIKeyStore {
public:
    virtual ~APIKeyStore() = default;
    // False for every failure.
    virtual bool hasKey(std::string_view profileID) = 0;
    // Absent when no key is stored. Throws APIKeyStoreError.
    virtual std::optional<std::string> readKey(std::string_view profileID) = 0;
    // Stores the key trimmed of white space and line breaks. Throws invalidKey for a key
    // that is blank or holds a control character, else APIKeyStoreError.
    virtual void saveKey(std::string_view key, std::string_view profileID) = 0;
    // Deleting a key that does not exist succeeds. Throws APIKeyStoreError.
    virtual void deleteKey(std::string_view profileID) = 0;

    // The key as it is stored: trimmed; nullopt when blank or holding a control
    // character (which could end an HTTP header early).
    static std::optional<std::string> storableKey(std::string_view key);
};

// Keys in memory only.
class InMemoryAPIKeyStore final : public APIKeyStore {
public:
    explicit InMemoryAPIKeyStore(std::map<std::string, std::string, std::less<>> keys = {}) : keys_(std::move(keys)) {}

    bool hasKey(std::string_view profileID) override;
    std::optional<std::string> readKey(std::string_view profileID) override;
    void saveKey(std::string_view key, std::string_view profileID) override;
    void deleteKey(std::string_view profileID) override;

private:
    std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> keys_;
};

}  // namespace kestovy
