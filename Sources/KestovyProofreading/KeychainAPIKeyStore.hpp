#pragma once

// API keys as keychain items, one per profile, in the layouts older versions used as
// well, with a process-wide memory cache in front.

#include "KestovyProofreading/APIKeyStore.hpp"
#include "Host/Keychain/Keychain.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace host {
class Bundle;
}

namespace kestovy {

enum class KeychainAPIKeyStoreMode { automatic, dataProtectionOnly, legacyFileBasedOnly };

// "automatic", "data-protection", "legacy".
std::string_view keychainModeRawValue(KeychainAPIKeyStoreMode mode);

enum class KeychainBackend { dataProtection, legacyFileBased, legacyFileBasedV2, legacyFileBasedUnsuffixed };

struct APIKeyMemoryCacheKey {
    std::string nameSpace;  // mode's raw text, ":" and the access group
    std::string service;
    std::string profileID;

    friend auto operator<=>(const APIKeyMemoryCacheKey&, const APIKeyMemoryCacheKey&) = default;
};

// Keys read or saved in this process, shared by every keychain store, and the reads
// under way so that concurrent reads of one key share one keychain search.
class APIKeyMemoryCache {
public:
    using ReadResult = std::shared_future<std::optional<std::string>>;

    static const std::shared_ptr<APIKeyMemoryCache>& shared();

    std::optional<std::string> key(const APIKeyMemoryCacheKey& cacheKey) const;
    // Joins the read under way, or runs `read` (on the calling thread) as the new one.
    // A result is cached only when no save or delete of the key came after the read
    // began, so a stale answer never outlives the change.
    std::optional<std::string> read(const APIKeyMemoryCacheKey& cacheKey,
                                     const std::function<std::optional<std::string>()>& read);
    void store(const APIKeyMemoryCacheKey& cacheKey, std::string key);
    void remove(const APIKeyMemoryCacheKey& cacheKey);

private:
    struct Entry {
        std::optional<std::string> key;
        std::uint64_t generation = 0;  // raised by every save and delete
        std::optional<ReadResult> reading;
        std::uint64_t readingGeneration = 0;
    };

    mutable std::mutex mutex_;
    std::map<APIKeyMemoryCacheKey, Entry> entries_;
};

class KeychainAPIKeyStore final : public APIKeyStore {
public:
    static constexpr const char* itemLabel = "Kestovy API Proofreading Key";

    // An absent mode or access group comes from the bundle (defaultMode,
    // defaultAccessGroup); a given access group is used unchanged.
    KeychainAPIKeyStore(std::string service, std::optional<KeychainAPIKeyStoreMode> mode,
                        std::optional<std::string> accessGroup, std::shared_ptr<host::Keychain> keychain,
                        std::shared_ptr<APIKeyMemoryCache> cache = APIKeyMemoryCache::shared());

    static KeychainAPIKeyStoreMode defaultMode(const host::Bundle& bundle);
    static std::optional<std::string> defaultAccessGroup(const host::Bundle& bundle);

    const std::string& service() const { return service_; }
    KeychainAPIKeyStoreMode mode() const { return mode_; }
    const std::optional<std::string>& accessGroup() const { return accessGroup_; }

    bool hasKey(std::string_view profileID) override;
    std::optional<std::string> readKey(std::string_view profileID) override;
    void saveKey(std::string_view key, std::string_view profileID) override;
    void deleteKey(std::string_view profileID) override;

    host::KeychainItemQuery baseQuery(std::string_view profileID, KeychainBackend backend) const;
    APIKeyMemoryCacheKey memoryCacheKey(std::string_view profileID) const;

private:
    std::vector<KeychainBackend> readBackends() const;
    std::vector<KeychainBackend> saveBackends() const;
    bool shouldTryNextBackend(std::int32_t status) const;
    std::optional<std::string> copyKeyFromKeychain(std::string_view profileID);

    std::string service_;
    KeychainAPIKeyStoreMode mode_;
    std::optional<std::string> accessGroup_;
    std::shared_ptr<host::Keychain> keychain_;
    std::shared_ptr<APIKeyMemoryCache> cache_;
};

}  // namespace kestovy
