/*
 * Unit tests of the keychain-backed API key store, run over an in-memory keychain. That keychain
 * can store items, fail chosen operations per layout, hold searches until released, and count
 * searches. The fixture gives every store it builds the same keychain and cache, so a second store
 * sees the first one's cached keys. Tests cover trimming and checks on save, lookup across older
 * layouts by mode, how failure statuses become errors, fallback past a locked layout, one shared
 * search for concurrent reads, and reads overlapping a save or delete never caching a stale
 * answer. Defaults taken from the bundle and the plain in-memory store come last.
 */
#include "KestovyProofreading/KeychainAPIKeyStore.hpp"
#include "Host/Bundle/Bundle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using host::InMemoryKeychain;
using host::KeychainLayout;
namespace ks = host::keychainStatus;

// Both fields are replaced for each case at 399, and store() reads them at call time.
struct KeychainStoreTest : ::testing::Test {
    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
    std::shared_ptr<APIKeyMemoryCache> cache = std::make_shared<APIKeyMemoryCache>();

    KeychainAPIKeyStore store(KeychainAPIKeyStoreMode mode = KeychainAPIKeyStoreMode::automatic) {
        return KeychainAPIKeyStore("app.kestovy.test", mode, std::string(), keychain, cache);
    }
};

TEST_F(KeychainStoreTest, SavesTrimmedKeyAndAnswersLaterReadsFromTheCache) {
    auto keys = store();
    keys.saveKey(" sk-x \n", "p1");
    // itemData reads the stored item directly, with no search.
    EXPECT_EQ(keychain->itemData(keys.baseQuery("p1", KeychainBackend::dataProtection)), "sk-x");
    EXPECT_EQ(keys.readKey("p1"), "sk-x");
    EXPECT_TRUE(keys.hasKey("p1"));
    // The save filled the cache, so readKey and hasKey made no keychain search.
    EXPECT_EQ(keychain->searchCount(), 0);
    // Another store over the same settings shares the process cache.
    EXPECT_EQ(store().readKey("p1"), "sk-x");
    // A second store sharing the cache still needs no search.
    EXPECT_EQ(keychain->searchCount(), 0);
}

TEST_F(KeychainStoreTest, RefusesBlankKeysAndKeysWithControlCharacters) {
    auto keys = store();
    // A NUL cannot travel through a const char*: that key is a string of its own below.
    for (const char* key : {" \n\t", "", "sk-a\r\nX-Evil: 1", "sk\x7fx"}) {
        EXPECT_THROW(keys.saveKey(key, "p1"), APIKeyStoreError) << key;
    }
    // The explicit length of 4 keeps the NUL inside the string.
    EXPECT_THROW(keys.saveKey(std::string("sk\0x", 4), "p1"), APIKeyStoreError);
    try {
        keys.saveKey("  ", "p1");
    } catch (const APIKeyStoreError& error) {
        // A blank key is reported with its own message.
        EXPECT_STREQ(error.what(), "APIキーが空です。");
    }
    EXPECT_FALSE(keys.hasKey("p1"));
    // No refused key left any item behind.
    EXPECT_EQ(keychain->itemCount(), 0u);
}

TEST_F(KeychainStoreTest, OlderLayoutsAreFoundAndClearedByMode) {
    auto automatic = store();
    // Only the legacy V2 layout holds the item.
    keychain->putItem(automatic.baseQuery("p1", KeychainBackend::legacyFileBasedV2), "sk-old");
    EXPECT_TRUE(automatic.hasKey("p1"));
    EXPECT_EQ(automatic.readKey("p1"), "sk-old");

    auto legacy = store(KeychainAPIKeyStoreMode::legacyFileBasedOnly);
    EXPECT_FALSE(legacy.hasKey("p1"));  // only the first layout is searched
    // Reading in legacy mode still reaches the V2 item.
    EXPECT_EQ(legacy.readKey("p1"), "sk-old");
    // Data-protection-only mode does not look at older layouts.
    EXPECT_FALSE(store(KeychainAPIKeyStoreMode::dataProtectionOnly).hasKey("p1"));

    automatic.saveKey("sk-new", "p1");
    EXPECT_EQ(keychain->itemData(automatic.baseQuery("p1", KeychainBackend::dataProtection)), "sk-new");
    EXPECT_EQ(keychain->itemCount(), 2u);  // the old item stays until a delete
    keychain->putItem(automatic.baseQuery("p1", KeychainBackend::legacyFileBasedUnsuffixed), "sk-older");

    // The delete clears every layout, including the unsuffixed item added just before, so the
    // count drops to 0.
    automatic.deleteKey("p1");
    EXPECT_EQ(keychain->itemCount(), 0u);
    EXPECT_FALSE(automatic.hasKey("p1"));
    EXPECT_EQ(automatic.readKey("p1"), std::nullopt);
    automatic.deleteKey("p1");  // nothing left: still succeeds
}

TEST_F(KeychainStoreTest, ReadFailuresBecomeTheirErrors) {
    struct Case {
        const char* name;
        std::string data;
        // When set, the dataProtection search is scripted to return this status, and no item is
        // stored.
        std::optional<host::KeychainStatus> dataProtectionSearch;
        KeychainAPIKeyStoreMode mode;
        std::string expected;
    };
    // Empty and non-UTF-8 data fail with the same status. A locked keyring in automatic mode, with
    // nothing in other layouts, asks the user to save the key again. Another status in
    // data-protection-only mode is passed on as it is.
    const std::vector<Case> cases = {
        {"empty data", "", std::nullopt, KeychainAPIKeyStoreMode::automatic, "キーリング操作に失敗しました: -26275"},
        {"not UTF-8", "\xff\xfe", std::nullopt, KeychainAPIKeyStoreMode::automatic,
         "キーリング操作に失敗しました: -26275"},
        {"locked, nothing elsewhere", "", ks::interactionNotAllowed, KeychainAPIKeyStoreMode::automatic,
         "保存済みAPIキーを読み取れません。設定画面でAPIキーを再保存してください。（キーリング: -25308）"},
        {"other status without moving on", "", -50, KeychainAPIKeyStoreMode::dataProtectionOnly,
         "キーリング操作に失敗しました: -50"},
    };
    for (const Case& c : cases) {
        // A fresh keychain and cache for each case keep scripts and items from carrying over.
        keychain = std::make_shared<InMemoryKeychain>();
        cache = std::make_shared<APIKeyMemoryCache>();
        // The store must be built after the reassignment so it picks up the new keychain and
        // cache.
        auto keys = store(c.mode);
        if (c.dataProtectionSearch) {
            keychain->script(InMemoryKeychain::Operation::search, KeychainLayout::dataProtection,
                             *c.dataProtectionSearch);
        } else {
            keychain->putItem(keys.baseQuery("p1", KeychainBackend::dataProtection), c.data);
        }
        try {
            keys.readKey("p1");
            ADD_FAILURE() << c.name;
        } catch (const APIKeyStoreError& error) {
            EXPECT_EQ(std::string(error.what()), c.expected) << c.name;
        }
    }
}

TEST_F(KeychainStoreTest, LockedDataProtectionFallsBackToAnOlderLayout) {
    auto keys = store();
    keychain->putItem(keys.baseQuery("p1", KeychainBackend::legacyFileBased), "sk-v3");
    // The dataProtection search reports a locked keyring; automatic mode then goes on to the
    // legacy layout.
    keychain->script(InMemoryKeychain::Operation::search, KeychainLayout::dataProtection, ks::interactionNotAllowed);
    EXPECT_EQ(keys.readKey("p1"), "sk-v3");
}

TEST_F(KeychainStoreTest, SaveFailingInEveryLayoutReportsMissingEntitlement) {
    auto keys = store();
    // Saving goes through update; here each layout's update fails with a different status.
    keychain->script(InMemoryKeychain::Operation::update, KeychainLayout::dataProtection, ks::interactionNotAllowed);
    keychain->script(InMemoryKeychain::Operation::update, KeychainLayout::file, ks::notAvailable);
    try {
        keys.saveKey("sk-x", "p1");
        FAIL();
    } catch (const APIKeyStoreError& error) {
        // When every layout fails, the error carries one fixed status, not either of the scripted
        // ones.
        EXPECT_EQ(error, APIKeyStoreError::keychainFailure(-34018));
    }
    // Outside automatic mode a failing layout is final.
    auto only = store(KeychainAPIKeyStoreMode::dataProtectionOnly);
    EXPECT_THROW(only.saveKey("sk-x", "p2"), APIKeyStoreError);
    // The failed save stored nothing.
    EXPECT_FALSE(only.hasKey("p2"));
}

TEST_F(KeychainStoreTest, DeleteStopsAtAHardFailureAndKeepsTheCache) {
    auto keys = store();
    keys.saveKey("sk-x", "p1");
    // The remove in the file layout is scripted to fail with a hard status.
    keychain->script(InMemoryKeychain::Operation::remove, KeychainLayout::file, -61);
    EXPECT_THROW(keys.deleteKey("p1"), APIKeyStoreError);
    // The failed delete left the cache in place, so the read still answers with the key.
    EXPECT_EQ(keys.readKey("p1"), "sk-x");
}

TEST_F(KeychainStoreTest, ConcurrentReadsShareOneSearch) {
    auto keys = store();
    keychain->putItem(keys.baseQuery("p1", KeychainBackend::dataProtection), "sk-x");
    // Searches block until release(), so every reader waits behind the first search.
    keychain->holdSearches();
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    std::vector<std::optional<std::string>> results(8);
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&, i] {
            ++started;
            results[static_cast<std::size_t>(i)] = keys.readKey("p1");
        });
    }
    while (started < 8 || keychain->searchCount() < 1) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    keychain->release();
    for (auto& reader : readers) reader.join();
    for (const auto& result : results) EXPECT_EQ(result, "sk-x");
    // Exactly one search served all eight readers.
    EXPECT_EQ(keychain->searchCount(), 1);
}

TEST_F(KeychainStoreTest, AReadBegunBeforeASaveNeverCachesItsStaleAnswer) {
    auto keys = store();
    keychain->putItem(keys.baseQuery("p1", KeychainBackend::dataProtection), "sk-old");
    // Holding searches keeps the read in flight while the save runs.
    keychain->holdSearches();
    std::optional<std::string> early;
    std::thread reader([&] { early = keys.readKey("p1"); });
    while (keychain->searchCount() < 1) std::this_thread::yield();
    keys.saveKey("sk-new", "p1");
    keychain->release();
    reader.join();
    // The early read still returns the value it found before the save.
    EXPECT_EQ(early, "sk-old");
    // The later read sees the new key, so the early answer was never cached.
    EXPECT_EQ(keys.readKey("p1"), "sk-new");

    // The same for a delete.
    keychain->holdSearches();
    keychain->putItem(keys.baseQuery("p2", KeychainBackend::dataProtection), "sk-2");
    const int searchesBefore = keychain->searchCount();
    std::thread second([&] { early = keys.readKey("p2"); });
    while (keychain->searchCount() <= searchesBefore) std::this_thread::yield();
    keychain->clearScripts();
    keys.deleteKey("p2");
    keychain->release();
    second.join();
    // The stale answer from before the delete was not cached.
    EXPECT_EQ(keys.readKey("p2"), std::nullopt);
}

TEST(KeychainStoreDefaults, ModeAndAccessGroupComeFromTheBundle) {
    using D = host::Bundle::Dictionary;
    // Mode names must match exactly: "Legacy" and a missing key both give automatic. The service
    // falls back to a fixed name without CFBundleIdentifier, and the access group is trimmed, with
    // a blank one giving std::nullopt.
    EXPECT_EQ(KeychainAPIKeyStore::defaultMode(host::Bundle(D{{"KestovyKeychainMode", "legacy"}})),
              KeychainAPIKeyStoreMode::legacyFileBasedOnly);
    EXPECT_EQ(KeychainAPIKeyStore::defaultMode(host::Bundle(D{{"KestovyKeychainMode", "data-protection"}})),
              KeychainAPIKeyStoreMode::dataProtectionOnly);
    EXPECT_EQ(KeychainAPIKeyStore::defaultMode(host::Bundle(D{{"KestovyKeychainMode", "Legacy"}})),
              KeychainAPIKeyStoreMode::automatic);
    EXPECT_EQ(KeychainAPIKeyStore::defaultMode(host::Bundle()), KeychainAPIKeyStoreMode::automatic);
    EXPECT_EQ(KeychainAPIKeyStore::defaultService(host::Bundle()), "app.kestovy.Kestovy");
    EXPECT_EQ(KeychainAPIKeyStore::defaultService(host::Bundle(D{{"CFBundleIdentifier", "x.y"}})), "x.y");
    EXPECT_EQ(KeychainAPIKeyStore::defaultAccessGroup(host::Bundle(D{{"KestovyKeychainAccessGroup", "  "}})),
              std::nullopt);
    EXPECT_EQ(KeychainAPIKeyStore::defaultAccessGroup(host::Bundle(D{{"KestovyKeychainAccessGroup", " g.x "}})),
              "g.x");
}

// The plain in-memory store trims, refuses blank keys, and takes a second delete without an error.
TEST(InMemoryAPIKeyStoreTest, TrimsRefusesBlankAndDeletes) {
    InMemoryAPIKeyStore keys;
    keys.saveKey("\n sk-x ", "p");
    EXPECT_EQ(keys.readKey("p"), "sk-x");
    EXPECT_THROW(keys.saveKey(" ", "p"), APIKeyStoreError);
    keys.deleteKey("p");
    keys.deleteKey("p");
    EXPECT_FALSE(keys.hasKey("p"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
