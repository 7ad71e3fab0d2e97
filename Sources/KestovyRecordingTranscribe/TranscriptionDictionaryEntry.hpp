#pragma once

#include "Host/Time/Date.hpp"
#include "KestovyCore/JSONFwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestovy {

// One term of the user's transcription dictionary: the written form to prefer and
// the other spellings a recogniser may produce instead.
struct TranscriptionDictionaryEntry {
    std::string id{};
    std::string surface{};
    std::optional<std::string> locale{};  // absent: every locale
    bool enabled = true;
    std::optional<std::string> category{};
    std::vector<std::string> aliases{};
    std::optional<std::string> reading{};
    std::optional<std::string> pronunciation{};
    std::int64_t priority = 0;  // 0 to 100, higher first
    std::string notes{};
    host::Date createdAt{};
    host::Date updatedAt{};

    // JSON keys: "aliases", "category", "created_at", "enabled", "id", "locale", "notes",
    // "priority", "pronunciation", "reading", "surface", "updated_at".
    static TranscriptionDictionaryEntry decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;

    friend bool operator==(const TranscriptionDictionaryEntry&, const TranscriptionDictionaryEntry&) = default;
};

// The one way transcription and proofreading read the dictionary. Never fails: an
// unreadable dictionary reads as no entries. May be called from any thread.
class TranscriptionDictionaryProviding {
public:
    virtual ~TranscriptionDictionaryProviding() = default;
    // The entries to use, in stored order.
    virtual std::vector<TranscriptionDictionaryEntry> dictionaryEntries() = 0;
};

}  // namespace kestovy
