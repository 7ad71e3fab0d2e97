/*
 * Holds the checks shared by API key stores and a mutex-guarded in-memory store keyed by profile
 * id. The error texts are composed once, in the constructor, from the code and status.
 */
#include "KestovyProofreading/APIKeyStore.hpp"

#include "KestovyProofreading/ProofreadingText.hpp"

#include <algorithm>

namespace kestovy {

// Only the two keychain codes put the numeric status into the message; invalidKey always carries
// status 0.
APIKeyStoreError::APIKeyStoreError(Code code, std::int32_t status) : code_(code), status_(status) {
    switch (code) {
        case Code::keychainItemUnavailable:
            message_ = "保存済みAPIキーを読み取れません。設定画面でAPIキーを再保存してください。（キーリング: " +
                       std::to_string(status) + "）";
            break;
        case Code::keychainFailure:
            message_ = "キーリング操作に失敗しました: " + std::to_string(status);
            break;
        case Code::invalidKey:
            message_ = "APIキーが空です。";
            break;
    }
}

std::optional<std::string> APIKeyStore::storableKey(std::string_view key) {
    std::string trimmed = proofreading_text::trimmed(key);
    if (trimmed.empty()) return std::nullopt;
    // The unsigned char parameter keeps UTF-8 bytes at 0x80 and above out of the check. Interior
    // controls survive trimming: "ab\tcd" holds 0x09 and yields nullopt.
    const bool hasControl = std::any_of(trimmed.begin(), trimmed.end(), [](unsigned char c) {
        return c < 0x20 || c == 0x7f;
    });
    if (hasControl) return std::nullopt;
    return trimmed;
}

// The transparent std::less<> lets find take the string_view without building a std::string.
bool InMemoryAPIKeyStore::hasKey(std::string_view profileID) {
    std::lock_guard lock(mutex_);
    return keys_.find(profileID) != keys_.end();
}

std::optional<std::string> InMemoryAPIKeyStore::readKey(std::string_view profileID) {
    std::lock_guard lock(mutex_);
    const auto found = keys_.find(profileID);
    if (found == keys_.end()) return std::nullopt;
    return found->second;
}

void InMemoryAPIKeyStore::saveKey(std::string_view key, std::string_view profileID) {
    // Validation runs before locking, so a rejected key throws and leaves the map untouched.
    auto storable = storableKey(key);
    if (!storable) throw APIKeyStoreError::invalidKey();
    std::lock_guard lock(mutex_);
    // An existing key for the profile is replaced.
    keys_[std::string(profileID)] = std::move(*storable);
}

void InMemoryAPIKeyStore::deleteKey(std::string_view profileID) {
    std::lock_guard lock(mutex_);
    if (const auto found = keys_.find(profileID); found != keys_.end()) keys_.erase(found);
}

}  // namespace kestovy
