/*
 * Runs the API key store against a real Secret Service keyring, which the fixture requires through
 * KESTOVY_TEST_KEYRING. Results are read back from a separate process through the read tool, so
 * what a test checks is the keyring item and not this process's cache. Each fixture gets a fresh
 * service name, so tests sharing the one keyring never see each other's items. Tests cover
 * trimming and replacement on save, reading and clearing items in older layouts, non-UTF-8 data
 * read as a failure, and access groups keeping items apart.
 */
#include "KestovyProofreading/KeychainAPIKeyStore.hpp"
#include "Host/Crypto/UUID.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// Runs the read tool with service and profile in single quotes and returns all it printed to
// stdout. The tool's exit status is not looked at. Returns "popen failed" if the pipe could not be
// opened.
std::string runReadTool(const std::string& service, const std::string& profile) {
    std::string command = KESTOVY_KEYCHAIN_READ_TOOL;
    command += " '" + service + "' '" + profile + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return "popen failed";
    std::string output;
    std::array<char, 256> buffer{};
    while (const std::size_t count = fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), count);
    return output;
}

struct SecretServiceTest : ::testing::Test {
    void SetUp() override {
        // An ASSERT in SetUp stops the test before any keyring call is made.
        ASSERT_NE(std::getenv("KESTOVY_TEST_KEYRING"), nullptr)
            << "no Secret Service: run through scripts/test, which starts gnome-keyring";
    }
    std::shared_ptr<host::Keychain> keychain = host::makeSecretServiceKeychain();
    // A fresh service per test keeps runs apart in the one keyring.
    std::string service = "app.kestovy.test." + host::UUID::random().uuidString();

    // Each call builds a new memory cache, so a store made later starts empty and must ask the
    // keyring.
    KeychainAPIKeyStore store(KeychainAPIKeyStoreMode mode) {
        return KeychainAPIKeyStore(service, mode, std::string(), keychain, std::make_shared<APIKeyMemoryCache>());
    }
};

TEST_F(SecretServiceTest, ASavedKeyIsReadTrimmedByAnotherProcessAndDeleted) {
    auto keys = store(KeychainAPIKeyStoreMode::automatic);
    keys.saveKey(" sk-x \n", "p1");
    // The tool reads in its own process, so this confirms that the stored item holds the trimmed
    // key.
    EXPECT_EQ(runReadTool(service, "p1"), "sk-x");
    // Saving again replaces the one item.
    keys.saveKey("sk-y", "p1");
    EXPECT_EQ(runReadTool(service, "p1"), "sk-y");
    keys.deleteKey("p1");
    // "absent" is what the tool prints when readKey finds no key.
    EXPECT_EQ(runReadTool(service, "p1"), "absent");
    // A new store means a new cache, so this answer comes from the keyring itself.
    EXPECT_FALSE(store(KeychainAPIKeyStoreMode::automatic).hasKey("p1"));
}

TEST_F(SecretServiceTest, OlderLayoutItemsAreReadAndDeletedInEveryLayout) {
    auto automatic = store(KeychainAPIKeyStoreMode::automatic);
    // Items are placed straight into two older layouts for the same profile; add returns 0 on
    // success.
    ASSERT_EQ(keychain->add(automatic.baseQuery("p1", KeychainBackend::legacyFileBasedV2), "sk-v2", "old"), 0);
    ASSERT_EQ(keychain->add(automatic.baseQuery("p1", KeychainBackend::legacyFileBasedUnsuffixed), "sk-u", "old"), 0);
    EXPECT_TRUE(automatic.hasKey("p1"));
    // With both older layouts filled, the V2 item is the one returned.
    EXPECT_EQ(automatic.readKey("p1"), "sk-v2");
    auto legacy = store(KeychainAPIKeyStoreMode::legacyFileBasedOnly);
    // In legacy-only mode hasKey misses the item, yet readKey still finds it, so reads look
    // further than hasKey does.
    EXPECT_FALSE(legacy.hasKey("p1"));
    EXPECT_EQ(legacy.readKey("p1"), "sk-v2");

    automatic.saveKey("sk-new", "p1");
    // The save wrote the dataProtection layout; passing true to search asks for the item's data.
    EXPECT_EQ(keychain->search(automatic.baseQuery("p1", KeychainBackend::dataProtection), true).data, "sk-new");
    automatic.deleteKey("p1");
    for (const auto backend : {KeychainBackend::dataProtection, KeychainBackend::legacyFileBased,
                               KeychainBackend::legacyFileBasedV2, KeychainBackend::legacyFileBasedUnsuffixed}) {
        // After the delete, not one of the four layouts still holds an item.
        EXPECT_EQ(keychain->search(automatic.baseQuery("p1", backend), false).status, host::keychainStatus::itemNotFound);
    }
}

TEST_F(SecretServiceTest, DataThatIsNotUTF8IsAFailureNotAKey) {
    auto keys = store(KeychainAPIKeyStoreMode::automatic);
    // These raw bytes are not valid UTF-8.
    ASSERT_EQ(keychain->add(keys.baseQuery("p1", KeychainBackend::dataProtection), "\xff\xfe", "bad"), 0);
    try {
        keys.readKey("p1");
        FAIL();
    } catch (const APIKeyStoreError& error) {
        // The read raises a keyring failure instead of returning the bytes as a key.
        EXPECT_STREQ(error.what(), "キーリング操作に失敗しました: -26275");
    }
    // The delete removes the bad item from the shared keyring.
    keys.deleteKey("p1");
}

// Works on the keychain directly, with no store in between.
TEST_F(SecretServiceTest, AccessGroupsKeepItemsApart) {
    const auto grouped = keychain;
    host::KeychainItemQuery withGroup{service, "p1", host::KeychainLayout::dataProtection, std::string("g1")};
    host::KeychainItemQuery without{service, "p1", host::KeychainLayout::dataProtection, std::nullopt};
    ASSERT_EQ(grouped->add(withGroup, "sk-g", "x"), 0);
    EXPECT_EQ(grouped->search(without, true).status, host::keychainStatus::itemNotFound);
    EXPECT_EQ(grouped->search(withGroup, true).data, "sk-g");
    // A query without the group neither finds nor removes the grouped item.
    EXPECT_EQ(grouped->remove(without), host::keychainStatus::itemNotFound);
    // Removing with the group succeeds and also cleans up the keyring.
    EXPECT_EQ(grouped->remove(withGroup), 0);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
