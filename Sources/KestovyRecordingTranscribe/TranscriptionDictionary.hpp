#pragma once

// The user's transcription dictionary: its file, the store that owns it, the context
// terms it lends the recogniser and the review hints it gives.

#include "Host/Time/Clock.hpp"
#include "Host/Time/Date.hpp"
#include "KestovyCore/JSONFwd.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionaryEntry.hpp"

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestovy {

// The dictionary file and the export and import files: keys "entries",
// "schema_version", "updated_at".
struct TranscriptionDictionaryDocument {
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::int64_t schemaVersion = currentSchemaVersion;
    host::Date updatedAt{};
    std::vector<TranscriptionDictionaryEntry> entries{};

    static TranscriptionDictionaryDocument decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const TranscriptionDictionaryDocument&, const TranscriptionDictionaryDocument&) = default;
};

enum class TranscriptionDictionaryImportStrategy { merge, replace };

class TranscriptionDictionaryError : public std::exception {
public:
    enum class Kind { invalidEntry, unreadableDictionary, writeFailed, importFailed };

    TranscriptionDictionaryError(Kind kind, std::string text);

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const TranscriptionDictionaryError& a, const TranscriptionDictionaryError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_;
    }

private:
    Kind kind_;
    std::string text_;
    std::string description_;
};

class EmptyTranscriptionDictionaryProvider final : public TranscriptionDictionaryProviding {
public:
    std::vector<TranscriptionDictionaryEntry> dictionaryEntries() override { return {}; }
};

// Owns one dictionary file. Thread-safe: one operation at a time; nothing is cached,
// every operation reads the file afresh, and every write replaces it atomically, so
// several stores over one file see each other's changes. Every failing operation
// throws TranscriptionDictionaryError and has written nothing.
class TranscriptionDictionaryStore final : public TranscriptionDictionaryProviding {
public:
    explicit TranscriptionDictionaryStore(std::filesystem::path dictionaryURL,
                                          const host::Clock& clock = host::SystemClock::shared());

    // <data>/Kestovy/Dictionaries; nothing is created.
    static std::filesystem::path defaultDictionaryDirectory();
    // "transcription-dictionary.json" in that folder.
    static std::filesystem::path defaultDictionaryURL();

    const std::filesystem::path& dictionaryURL() const noexcept { return dictionaryURL_; }

    // The stored entries as stored; empty when the file is missing or unreadable
    // (a corrupt file is still quarantined and logged, as by load()).
    std::vector<TranscriptionDictionaryEntry> dictionaryEntries() override;

    // The stored document, unchanged. No file: an empty document stamped now. A file
    // that cannot be read fails with unreadableDictionary and stays; one that is not a
    // dictionary is moved aside to "<name>.broken-<unix seconds>.json" (never over an
    // existing file) and fails with unreadableDictionary, so the next load is empty.
    TranscriptionDictionaryDocument load();
    TranscriptionDictionaryDocument save(TranscriptionDictionaryDocument document, host::Date now);
    // Inserts or replaces by id; a blank id gets a new UUID. Keeps a stored createdAt.
    TranscriptionDictionaryDocument upsert(TranscriptionDictionaryEntry entry, host::Date now);
    // Removes every entry with exactly this id; rewrites the file even when none had it.
    TranscriptionDictionaryDocument remove(const std::string& id, host::Date now);
    // Writes the stored document to `destination`; the store's own file is untouched.
    TranscriptionDictionaryDocument exportDocument(const std::filesystem::path& destination, host::Date now);
    // Reads a document or a bare list of entries. merge: entries replace stored ones of
    // the same id whole, others are appended. replace: the current file is not read.
    TranscriptionDictionaryDocument importDocument(const std::filesystem::path& source,
                                                   TranscriptionDictionaryImportStrategy strategy, host::Date now);

    // The entry normalised for storing (trimmed, locale with "-", aliases folded, priority
    // 0-100, times ordered); throws invalidEntry "surface is required".
    static TranscriptionDictionaryEntry normalizedEntry(TranscriptionDictionaryEntry entry, host::Date now);
    // Every entry normalised, repeated ids renewed, in stored order.
    static std::vector<TranscriptionDictionaryEntry> normalizedEntries(std::vector<TranscriptionDictionaryEntry> entries,
                                                                       host::Date now);
    // Stored order: priority descending, updatedAt descending, surface in file-browser order.
    static void sortEntries(std::vector<TranscriptionDictionaryEntry>& entries);

private:
    TranscriptionDictionaryDocument loadUnlocked();
    TranscriptionDictionaryDocument write(TranscriptionDictionaryDocument document,
                                          const std::filesystem::path& destination, host::Date now) const;
    void quarantineUnreadableDictionary() const;

    std::filesystem::path dictionaryURL_;
    const host::Clock& clock_;
    std::mutex mutex_;
};

struct TranscriptionDictionaryContextPolicy {
    std::int64_t maximumTermCount = 100;
    std::int64_t maximumTermCharacterCount = 64;

    friend bool operator==(const TranscriptionDictionaryContextPolicy&,
                           const TranscriptionDictionaryContextPolicy&) = default;
};

struct TranscriptionDictionaryReviewCandidate {
    std::string id{};
    std::string surface{};
    std::vector<std::string> triggers{};

    friend bool operator==(const TranscriptionDictionaryReviewCandidate&,
                           const TranscriptionDictionaryReviewCandidate&) = default;
};

struct TranscriptionDictionaryContextSelection {
    std::string localeIdentifier{};
    std::vector<std::string> terms{};
    std::vector<std::string> entryIDs{};
    std::vector<TranscriptionDictionaryReviewCandidate> reviewCandidates{};
    std::int64_t omittedByLimit = 0;
    std::int64_t omittedByLocale = 0;
    std::int64_t omittedInvalid = 0;
    std::int64_t totalEnabledEntries = 0;

    bool isActive() const noexcept { return !terms.empty(); }
    std::string diagnosticMessage() const;

    friend bool operator==(const TranscriptionDictionaryContextSelection&,
                           const TranscriptionDictionaryContextSelection&) = default;
};

struct TranscriptionDictionaryContextBuilder {
    TranscriptionDictionaryContextPolicy policy{};

    // Pure; never fails.
    TranscriptionDictionaryContextSelection selectContextTerms(const std::vector<TranscriptionDictionaryEntry>& entries,
                                                               std::string_view localeIdentifier) const;
};

struct TranscriptionDictionaryReviewSuggestion {
    std::string segmentID{};
    std::string channelID{};
    std::string matchedText{};
    std::string surface{};

    // "辞書候補: 「…」は「…」の可能性があります。本文は変更していません。"
    std::string message() const;

    friend bool operator==(const TranscriptionDictionaryReviewSuggestion&,
                           const TranscriptionDictionaryReviewSuggestion&) = default;
};

struct TranscriptionDictionaryReviewSuggester {
    std::int64_t maximumSuggestionCount = 10;

    // Pure; never fails. At most one suggestion per segment and candidate.
    std::vector<TranscriptionDictionaryReviewSuggestion> suggestions(
        const std::vector<TranscriptSegment>& segments, const TranscriptionDictionaryContextSelection& selection) const;
};

}  // namespace kestovy
