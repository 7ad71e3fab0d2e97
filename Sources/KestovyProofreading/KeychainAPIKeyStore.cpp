/*
 * Keeps each profile's API key as a host keychain item in up to four layouts, chosen by the
 * store's mode, behind a process-wide memory cache. Reads go through APIKeyMemoryCache::read,
 * which lets concurrent reads of one key share one search and caches hits. Saves write to the
 * first layout that accepts and then refresh the cache. Deletes sweep every readable layout before
 * dropping the cache entry. In automatic mode certain statuses fall through to the next layout; in
 * the single-layout modes, any status other than success or not-found is final. Per-entry
 * generation counters stop a read that raced a save or delete from caching its answer.
 */
#include "KestovyProofreading/KeychainAPIKeyStore.hpp"

#include "KestovyProofreading/ProofreadingText.hpp"
#include "Host/Bundle/Bundle.hpp"
#include "Host/Text/Text.hpp"

namespace kestovy {
namespace ks = host::keychainStatus;

// These texts are matched against the bundle setting and also form the cache namespace. The
// trailing return covers an out-of-range enum value.
std::string_view keychainModeRawValue(KeychainAPIKeyStoreMode mode) {
    switch (mode) {
        case KeychainAPIKeyStoreMode::automatic: return "automatic";
        case KeychainAPIKeyStoreMode::dataProtectionOnly: return "data-protection";
        case KeychainAPIKeyStoreMode::legacyFileBasedOnly: return "legacy";
    }
    return "automatic";
}

// A function-local static, created once and thread-safely; it is the constructor's default cache.
const std::shared_ptr<APIKeyMemoryCache>& APIKeyMemoryCache::shared() {
    static const std::shared_ptr<APIKeyMemoryCache> cache = std::make_shared<APIKeyMemoryCache>();
    return cache;
}

// Only peeks at the cached value: it never starts or joins a keychain read.
std::optional<std::string> APIKeyMemoryCache::key(const APIKeyMemoryCacheKey& cacheKey) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(cacheKey);
    if (found == entries_.end()) return std::nullopt;
    return found->second.key;
}

std::optional<std::string> APIKeyMemoryCache::read(const APIKeyMemoryCacheKey& cacheKey,
                                                   const std::function<std::optional<std::string>()>& read) {
    std::promise<std::optional<std::string>> promise;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // operator[] creates an empty entry on first use. Nothing here erases entries, so the map
        // holds one entry per key ever touched.
        Entry& entry = entries_[cacheKey];
        if (entry.key) return entry.key;
        // This thread joins the read under way. The mutex is released while waiting so the reading
        // thread can take it to publish. Relock takes it again before lock_guard unlocks, which
        // keeps lock and unlock balanced even when get() rethrows the reader's exception.
        if (entry.reading) {
            ReadResult running = *entry.reading;
            mutex_.unlock();
            struct Relock {
                std::mutex& mutex;
                ~Relock() { mutex.lock(); }
            } relock{mutex_};
            return running.get();
        }
        // This thread becomes the reader. The entry's generation is remembered under the lock so
        // later changes can be detected.
        entry.reading = promise.get_future().share();
        entry.readingGeneration = generation = entry.generation;
    }
    std::optional<std::string> result;
    std::exception_ptr failure;
    // read() runs without the lock, so a blocking keychain call stalls no other key. Its exception
    // is captured so the promise can be fulfilled before rethrowing; otherwise joiners would get a
    // broken promise.
    try {
        result = read();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[cacheKey];
        // If a save or delete ran meanwhile, both steps are skipped, since that change already set
        // the entry and cleared reading. Example: a read starts at generation 0, saveKey raises it
        // to 1, and the old answer is returned but not cached. A nullopt result is never cached
        // either.
        const bool current = entry.generation == generation;
        if (current && result && !failure) entry.key = result;
        if (current) entry.reading.reset();
    }
    // Joiners receive the same exception or value as this caller, even when the value was not
    // cached.
    if (failure) {
        promise.set_exception(failure);
        std::rethrow_exception(failure);
    }
    promise.set_value(result);
    return result;
}

// Raising the generation and dropping reading keeps any read already in flight from overwriting
// this key.
void APIKeyMemoryCache::store(const APIKeyMemoryCacheKey& cacheKey, std::string key) {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[cacheKey];
    entry.key = std::move(key);
    ++entry.generation;
    entry.reading.reset();
}

// The entry stays but its key is cleared, so the next read searches the keychain again.
void APIKeyMemoryCache::remove(const APIKeyMemoryCacheKey& cacheKey) {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[cacheKey];
    entry.key.reset();
    ++entry.generation;
    entry.reading.reset();
}

// Mode and access group are taken from the main bundle only when not given, and fixed for the
// store's life.
KeychainAPIKeyStore::KeychainAPIKeyStore(std::string service, std::optional<KeychainAPIKeyStoreMode> mode,
                                         std::optional<std::string> accessGroup,
                                         std::shared_ptr<host::Keychain> keychain,
                                         std::shared_ptr<APIKeyMemoryCache> cache)
    : service_(std::move(service)),
      mode_(mode ? *mode : defaultMode(host::Bundle::main())),
      accessGroup_(accessGroup ? std::move(accessGroup) : defaultAccessGroup(host::Bundle::main())),
      keychain_(std::move(keychain)),
      cache_(std::move(cache)) {}

// The match is exact; a missing or unknown value gives automatic.
KeychainAPIKeyStoreMode KeychainAPIKeyStore::defaultMode(const host::Bundle& bundle) {
    const auto value = bundle.string("KestovyKeychainMode");
    for (const auto mode : {KeychainAPIKeyStoreMode::automatic, KeychainAPIKeyStoreMode::dataProtectionOnly,
                            KeychainAPIKeyStoreMode::legacyFileBasedOnly}) {
        if (value && *value == keychainModeRawValue(mode)) return mode;
    }
    return KeychainAPIKeyStoreMode::automatic;
}

// A value that is blank after trimming counts as no access group.
std::optional<std::string> KeychainAPIKeyStore::defaultAccessGroup(const host::Bundle& bundle) {
    const auto value = bundle.string("KestovyKeychainAccessGroup");
    if (!value) return std::nullopt;
    std::string trimmed = proofreading_text::trimmed(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Every layout uses the profile id as the account; only data protection carries the access group.
// For service "svc", the legacy services are "svc.legacy-v3", "svc.legacy-v2" and "svc".
host::KeychainItemQuery KeychainAPIKeyStore::baseQuery(std::string_view profileID, KeychainBackend backend) const {
    host::KeychainItemQuery query;
    query.account = std::string(profileID);
    switch (backend) {
        case KeychainBackend::dataProtection:
            query.service = service_;
            query.layout = host::KeychainLayout::dataProtection;
            query.accessGroup = accessGroup_;
            break;
        case KeychainBackend::legacyFileBased:
            query.service = service_ + ".legacy-v3";
            query.layout = host::KeychainLayout::file;
            break;
        case KeychainBackend::legacyFileBasedV2:
            query.service = service_ + ".legacy-v2";
            query.layout = host::KeychainLayout::file;
            break;
        case KeychainBackend::legacyFileBasedUnsuffixed:
            query.service = service_;
            query.layout = host::KeychainLayout::file;
            break;
    }
    return query;
}

// Including mode and access group keeps stores configured differently from sharing cache entries;
// automatic with no group gives the namespace "automatic:".
APIKeyMemoryCacheKey KeychainAPIKeyStore::memoryCacheKey(std::string_view profileID) const {
    return {std::string(keychainModeRawValue(mode_)) + ":" + accessGroup_.value_or(""), service_,
            std::string(profileID)};
}

// Order matters: the first layout that returns success wins, starting with data protection.
std::vector<KeychainBackend> KeychainAPIKeyStore::readBackends() const {
    switch (mode_) {
        case KeychainAPIKeyStoreMode::automatic:
            return {KeychainBackend::dataProtection, KeychainBackend::legacyFileBased,
                    KeychainBackend::legacyFileBasedV2, KeychainBackend::legacyFileBasedUnsuffixed};
        case KeychainAPIKeyStoreMode::dataProtectionOnly: return {KeychainBackend::dataProtection};
        case KeychainAPIKeyStoreMode::legacyFileBasedOnly:
            return {KeychainBackend::legacyFileBased, KeychainBackend::legacyFileBasedV2,
                    KeychainBackend::legacyFileBasedUnsuffixed};
    }
    return {};
}

// Saves never target the v2 or unsuffixed layouts; automatic mode falls back to the v3 layout
// only.
std::vector<KeychainBackend> KeychainAPIKeyStore::saveBackends() const {
    switch (mode_) {
        case KeychainAPIKeyStoreMode::automatic: return {KeychainBackend::dataProtection, KeychainBackend::legacyFileBased};
        case KeychainAPIKeyStoreMode::dataProtectionOnly: return {KeychainBackend::dataProtection};
        case KeychainAPIKeyStoreMode::legacyFileBasedOnly: return {KeychainBackend::legacyFileBased};
    }
    return {};
}

// Outside automatic mode no status falls through.
bool KeychainAPIKeyStore::shouldTryNextBackend(std::int32_t status) const {
    if (mode_ != KeychainAPIKeyStoreMode::automatic) return false;
    return status == ks::interactionNotAllowed || status == ks::itemNotFound || status == ks::authFailed ||
           status == ks::notAvailable || status == ks::missingEntitlement || status == ks::userCanceled;
}

// A cache hit answers without the keychain. A status that does not fall through ends in false
// rather than a throw.
bool KeychainAPIKeyStore::hasKey(std::string_view profileID) {
    if (cache_->key(memoryCacheKey(profileID))) return true;
    for (const KeychainBackend backend : readBackends()) {
        const auto result = keychain_->search(baseQuery(profileID, backend), false);
        if (result.status == ks::success) return true;
        if (!shouldTryNextBackend(result.status)) return false;
    }
    return false;
}

std::optional<std::string> KeychainAPIKeyStore::readKey(std::string_view profileID) {
    // Capturing the string_view is sound because the cache runs the lambda on this thread before
    // read returns.
    return cache_->read(memoryCacheKey(profileID), [this, profileID] { return copyKeyFromKeychain(profileID); });
}

std::optional<std::string> KeychainAPIKeyStore::copyKeyFromKeychain(std::string_view profileID) {
    std::optional<std::int32_t> remembered;
    for (const KeychainBackend backend : readBackends()) {
        const auto result = keychain_->search(baseQuery(profileID, backend), true);
        if (result.status == ks::success) {
            // A found item with missing, empty or non-UTF-8 data throws a decode failure instead
            // of trying the next layout.
            if (!result.data || result.data->empty() || !host::Text::isValidUTF8(*result.data)) {
                throw APIKeyStoreError::keychainFailure(ks::decode);
            }
            return result.data;
        }
        // Not-found moves on in every mode and is never remembered, so when every layout is
        // missing the result is nullopt.
        if (result.status == ks::itemNotFound) continue;
        if (!shouldTryNextBackend(result.status)) throw APIKeyStoreError::keychainFailure(result.status);
        // Keeps the last fall-through status. Example: data protection reports
        // interactionNotAllowed and every legacy layout reports not-found, which ends in
        // keychainItemUnavailable(interactionNotAllowed).
        remembered = result.status;
    }
    if (!remembered) return std::nullopt;
    // These three statuses give keychainItemUnavailable, whose message asks the user to re-save;
    // other remembered statuses give keychainFailure.
    if (*remembered == ks::interactionNotAllowed || *remembered == ks::authFailed || *remembered == ks::userCanceled) {
        throw APIKeyStoreError::keychainItemUnavailable(*remembered);
    }
    throw APIKeyStoreError::keychainFailure(*remembered);
}

void KeychainAPIKeyStore::saveKey(std::string_view key, std::string_view profileID) {
    const auto storable = storableKey(key);
    if (!storable) throw APIKeyStoreError::invalidKey();
    for (const KeychainBackend backend : saveBackends()) {
        const host::KeychainItemQuery query = baseQuery(profileID, backend);
        // Update first, then add on not-found, so an existing item is rewritten rather than
        // duplicated.
        std::int32_t status = keychain_->update(query, *storable, itemLabel);
        if (status == ks::itemNotFound) status = keychain_->add(query, *storable, itemLabel);
        if (status == ks::success) {
            // The cache is refreshed only after a successful write, and store's generation bump
            // discards any read in flight.
            cache_->store(memoryCacheKey(profileID), *storable);
            return;
        }
        if (!shouldTryNextBackend(status)) throw APIKeyStoreError::keychainFailure(status);
    }
    // Reached only when every save layout returned a fall-through status; the error reports
    // missingEntitlement whatever those statuses were.
    throw APIKeyStoreError::keychainFailure(ks::missingEntitlement);
}

// Every readable layout is cleared so a legacy copy cannot resurface on the next read. A throw
// leaves the cache entry untouched, because removal happens only after the loop.
void KeychainAPIKeyStore::deleteKey(std::string_view profileID) {
    for (const KeychainBackend backend : readBackends()) {
        const std::int32_t status = keychain_->remove(baseQuery(profileID, backend));
        if (status == ks::success || status == ks::itemNotFound) continue;
        // These are the statuses shouldTryNextBackend accepts, apart from the not-found case
        // already handled above.
        if (mode_ == KeychainAPIKeyStoreMode::automatic &&
            (status == ks::interactionNotAllowed || status == ks::authFailed || status == ks::notAvailable ||
             status == ks::missingEntitlement || status == ks::userCanceled)) {
            continue;
        }
        throw APIKeyStoreError::keychainFailure(status);
    }
    cache_->remove(memoryCacheKey(profileID));
}

}  // namespace kestovy
