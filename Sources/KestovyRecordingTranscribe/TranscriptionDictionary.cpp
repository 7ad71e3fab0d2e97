/*
 * Persists the transcription dictionary as one JSON document and turns its entries into
 * recognition context terms and review hints. The store runs every public file operation under its
 * mutex. upsert, remove, export and import load with loadUnlocked, edit, and hand the whole
 * document to write. write normalises entries, stamps the schema version and time, and replaces
 * the file atomically. A file that cannot be decoded is renamed aside, and the load that found it
 * fails. The context builder filters enabled entries by locale and limits, and the suggester
 * matches the resulting review triggers against transcript text without changing it.
 */
#include "KestovyRecordingTranscribe/TranscriptionDictionary.hpp"

#include "Host/Crypto/UUID.hpp"
#include "Host/FileSystem/AppFolders.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/Logger.hpp"
#include "Host/Text/Collation.hpp"
#include "Host/Text/Text.hpp"
#include "KestovyCore/JSON.hpp"
#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>
#include <system_error>
#include <unordered_set>

namespace kestovy {
namespace {

// Built once on first call; initialisation of a local static is thread-safe in C++.
const host::Logger& dictionaryLog() {
    static const host::Logger logger("Kestovy", "Dictionary");
    return logger;
}

std::string trimmed(std::string_view text) { return host::Text::trimmingWhitespaceAndNewlines(text); }

std::optional<std::string> trimmedNonEmpty(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string value = trimmed(*text);
    if (value.empty()) return std::nullopt;
    return value;
}

// Trims and turns underscores into hyphens, e.g. "ja_JP" becomes "ja-JP", so both spellings
// compare equal.
std::string hyphenatedLocale(std::string_view text) {
    std::string value = trimmed(text);
    std::replace(value.begin(), value.end(), '_', '-');
    return value;
}

std::string newIdentifier() { return host::UUID::random().uuidString(); }

// Tests the first scalar of each grapheme cluster, so a CR LF pair, which is a single cluster, is
// still caught.
bool containsLineBreak(std::string_view text) {
    for (const std::string& character : host::Text::graphemes(text)) {
        const std::optional<char32_t> first = host::Text::firstScalar(character);
        if (first && host::Text::isNewline(*first)) return true;
    }
    return false;
}

}  // namespace

// --- JSON --------------------------------------------------------------------------

TranscriptionDictionaryEntry TranscriptionDictionaryEntry::decode(const ObjectReader& reader) {
    // Keys are snake_case on disk. Locale, category, reading and pronunciation are read through
    // optional, the rest through required.
    return TranscriptionDictionaryEntry{
        .id = reader.required<std::string>("id"),
        .surface = reader.required<std::string>("surface"),
        .locale = reader.optional<std::string>("locale"),
        .enabled = reader.required<bool>("enabled"),
        .category = reader.optional<std::string>("category"),
        .aliases = reader.required<std::vector<std::string>>("aliases"),
        .reading = reader.optional<std::string>("reading"),
        .pronunciation = reader.optional<std::string>("pronunciation"),
        .priority = reader.required<std::int64_t>("priority"),
        .notes = reader.required<std::string>("notes"),
        .createdAt = reader.requiredDate("created_at"),
        .updatedAt = reader.requiredDate("updated_at"),
    };
}

void TranscriptionDictionaryEntry::encode(ObjectWriter& writer) const {
    // Keys are written in alphabetical order.
    writer.required("aliases", aliases);
    writer.optional("category", category);
    writer.required("created_at", createdAt);
    writer.required("enabled", enabled);
    writer.required("id", id);
    writer.optional("locale", locale);
    writer.required("notes", notes);
    writer.required("priority", priority);
    writer.optional("pronunciation", pronunciation);
    writer.optional("reading", reading);
    writer.required("surface", surface);
    writer.required("updated_at", updatedAt);
}

TranscriptionDictionaryDocument TranscriptionDictionaryDocument::decode(const ObjectReader& reader) {
    // schema_version is read as stored and is not compared with currentSchemaVersion here; write
    // restamps it.
    return TranscriptionDictionaryDocument{
        .schemaVersion = reader.required<std::int64_t>("schema_version"),
        .updatedAt = reader.requiredDate("updated_at"),
        .entries = reader.required<std::vector<TranscriptionDictionaryEntry>>("entries"),
    };
}

void TranscriptionDictionaryDocument::encode(ObjectWriter& writer) const {
    writer.required("entries", entries);
    writer.required("schema_version", schemaVersion);
    writer.required("updated_at", updatedAt);
}

// --- Reading -----------------------------------------------------------------------

namespace {

// Far beyond any real dictionary (tens of thousands of entries), well below memory.
constexpr std::uintmax_t maximumDictionaryFileSize = 16 * 1024 * 1024;

// The file a dictionary path names, a symlink followed as before (a dictionary kept
// in a synced folder), read without blocking on a FIFO or device and within the cap.
std::string readDictionaryFile(const std::filesystem::path& path) {
    // canonical resolves links and throws if the path, or a link's target, does not exist, so a
    // dangling link fails as a read error.
    return host::readRegularFile(std::filesystem::canonical(path), maximumDictionaryFileSize);
}

}  // namespace

// --- Errors ------------------------------------------------------------------------

TranscriptionDictionaryError::TranscriptionDictionaryError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)) {
    switch (kind_) {
        case Kind::invalidEntry: description_ = "Invalid transcription dictionary entry: "; break;
        case Kind::unreadableDictionary: description_ = "Transcription dictionary could not be read: "; break;
        case Kind::writeFailed: description_ = "Transcription dictionary could not be written: "; break;
        case Kind::importFailed: description_ = "Transcription dictionary could not be imported: "; break;
    }
    // The description is the kind's prefix followed by the caller's text.
    description_ += text_;
}

// --- Normalising -------------------------------------------------------------------

TranscriptionDictionaryEntry TranscriptionDictionaryStore::normalizedEntry(TranscriptionDictionaryEntry entry,
                                                                           host::Date now) {
    // Trims every text field, gives a blank id a fresh UUID and rejects a blank surface with
    // invalidEntry. Aliases are trimmed, blanks are dropped and duplicates are removed by their
    // case- and diacritic-folded form, keeping the first spelling: " Cafe", "café", "" become
    // "Cafe". Priority is clamped to 0–100, createdAt is pulled back to now, and updatedAt is
    // raised to createdAt.
    entry.id = trimmed(entry.id);
    if (entry.id.empty()) entry.id = newIdentifier();
    entry.surface = trimmed(entry.surface);
    if (entry.surface.empty()) {
        throw TranscriptionDictionaryError(TranscriptionDictionaryError::Kind::invalidEntry, "surface is required");
    }
    if (entry.locale) {
        entry.locale = hyphenatedLocale(*entry.locale);
        // A locale that is blank after trimming is removed rather than kept as an empty string.
        if (entry.locale->empty()) entry.locale.reset();
    }
    entry.category = trimmedNonEmpty(entry.category);
    entry.reading = trimmedNonEmpty(entry.reading);
    entry.pronunciation = trimmedNonEmpty(entry.pronunciation);
    std::vector<std::string> aliases;
    std::set<std::string> seen;
    for (const std::string& alias : entry.aliases) {
        std::string value = trimmed(alias);
        if (value.empty()) continue;
        if (!seen.insert(host::Text::foldedIgnoringCaseAndDiacritics(value)).second) continue;
        aliases.push_back(std::move(value));
    }
    entry.aliases = std::move(aliases);
    entry.priority = std::clamp<std::int64_t>(entry.priority, 0, 100);
    entry.notes = trimmed(entry.notes);
    if (entry.createdAt > now) entry.createdAt = now;
    if (entry.updatedAt < entry.createdAt) entry.updatedAt = entry.createdAt;
    return entry;
}

std::vector<TranscriptionDictionaryEntry> TranscriptionDictionaryStore::normalizedEntries(
    std::vector<TranscriptionDictionaryEntry> entries, host::Date now) {
    std::vector<TranscriptionDictionaryEntry> result;
    result.reserve(entries.size());
    std::unordered_set<std::string> ids;
    for (TranscriptionDictionaryEntry& entry : entries) {
        // A repeated id is replaced with fresh UUIDs until it is unique, so the later duplicates,
        // not the first, get new ids.
        TranscriptionDictionaryEntry normalized = normalizedEntry(std::move(entry), now);
        while (!ids.insert(normalized.id).second) normalized.id = newIdentifier();
        result.push_back(std::move(normalized));
    }
    sortEntries(result);
    return result;
}

// Orders by highest priority first, then most recently updated, then surface in localized standard
// order; stable_sort keeps input order for full ties.
void TranscriptionDictionaryStore::sortEntries(std::vector<TranscriptionDictionaryEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TranscriptionDictionaryEntry& a, const TranscriptionDictionaryEntry& b) {
                         if (a.priority != b.priority) return a.priority > b.priority;
                         if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
                         return host::Text::localizedStandardCompare(a.surface, b.surface) < 0;
                     });
}

// --- Store -------------------------------------------------------------------------

TranscriptionDictionaryStore::TranscriptionDictionaryStore(std::filesystem::path dictionaryURL,
                                                           const host::Clock& clock)
    : dictionaryURL_(std::move(dictionaryURL)), clock_(clock) {}

std::filesystem::path TranscriptionDictionaryStore::defaultDictionaryDirectory() {
    return host::AppFolders().dictionaries();
}

std::filesystem::path TranscriptionDictionaryStore::defaultDictionaryURL() {
    return defaultDictionaryDirectory() / "transcription-dictionary.json";
}

// Any failure yields an empty list, including a corrupt file that load has just quarantined.
std::vector<TranscriptionDictionaryEntry> TranscriptionDictionaryStore::dictionaryEntries() {
    try {
        return load().entries;
    } catch (const std::exception&) {
        return {};
    }
}

TranscriptionDictionaryDocument TranscriptionDictionaryStore::load() {
    const std::lock_guard lock(mutex_);
    return loadUnlocked();
}

TranscriptionDictionaryDocument TranscriptionDictionaryStore::loadUnlocked() {
    std::error_code existsError;
    // symlink_status does not follow links, so a dangling link counts as present and then fails in
    // readDictionaryFile. A status error also reports as not existing, which gives the empty
    // document stamped with the clock's time.
    if (!std::filesystem::exists(std::filesystem::symlink_status(dictionaryURL_, existsError))) {
        return TranscriptionDictionaryDocument{.updatedAt = clock_.now()};
    }
    std::string contents;
    try {
        contents = readDictionaryFile(dictionaryURL_);
    } catch (const std::exception& error) {
        dictionaryLog().error("Transcription dictionary read failed: %{public}s", {error.what()});
        throw TranscriptionDictionaryError(TranscriptionDictionaryError::Kind::unreadableDictionary, error.what());
    }
    // A decoding failure moves the file aside before throwing, so the next load starts from an
    // empty dictionary. A failed move is only logged, so the caller still gets the decode error.
    try {
        return KestovyJSON::makeDecoder().decode<TranscriptionDictionaryDocument>(contents);
    } catch (const std::exception& error) {
        dictionaryLog().error("Transcription dictionary is corrupt; quarantining it: %{public}s", {error.what()});
        try {
            quarantineUnreadableDictionary();
        } catch (const std::exception& quarantineError) {
            dictionaryLog().error("Dictionary quarantine failed: %{public}s", {quarantineError.what()});
        }
        throw TranscriptionDictionaryError(TranscriptionDictionaryError::Kind::unreadableDictionary, error.what());
    }
}

void TranscriptionDictionaryStore::quarantineUnreadableDictionary() const {
    // The suffix uses whole Unix seconds: transcription-dictionary.json becomes
    // transcription-dictionary.broken-<seconds>.json in the same folder.
    const auto seconds = static_cast<long long>(std::trunc(clock_.now().secondsSince1970));
    const std::filesystem::path target =
        dictionaryURL_.parent_path() /
        (dictionaryURL_.stem().string() + ".broken-" + std::to_string(seconds) + ".json");
    // Never over an earlier quarantined file: a second corrupt file in the same second
    // stays where it is rather than destroy the first.
    if (::renameat2(AT_FDCWD, dictionaryURL_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        throw host::FileSystemError("move aside", dictionaryURL_, errno);
    }
}

TranscriptionDictionaryDocument TranscriptionDictionaryStore::write(TranscriptionDictionaryDocument document,
                                                                    const std::filesystem::path& destination,
                                                                    host::Date now) const {
    // Entry normalisation runs before the try block, so an entry with a blank surface throws
    // invalidEntry rather than writeFailed, and nothing is written.
    document.schemaVersion = TranscriptionDictionaryDocument::currentSchemaVersion;
    document.updatedAt = now;
    document.entries = normalizedEntries(std::move(document.entries), now);
    try {
        const std::filesystem::path folder = destination.parent_path();
        // The store's own file gets a private folder. Any other destination gets ordinary
        // directories, and a bare file name with no folder creates none.
        if (destination == dictionaryURL_) {
            host::createPrivateDirectory(folder);
        } else if (!folder.empty()) {
            std::filesystem::create_directories(folder);
        }
        host::writeFileAtomically(destination, KestovyJSON::makeEncoder(true).encode(document));
    } catch (const std::exception& error) {
        throw TranscriptionDictionaryError(TranscriptionDictionaryError::Kind::writeFailed, error.what());
    }
    // Returns the document as encoded, with its entries normalised and sorted.
    return document;
}

TranscriptionDictionaryDocument TranscriptionDictionaryStore::save(TranscriptionDictionaryDocument document,
                                                                   host::Date now) {
    const std::lock_guard lock(mutex_);
    // Writes the given document as the whole dictionary without reading the file first.
    return write(std::move(document), dictionaryURL_, now);
}

TranscriptionDictionaryDocument TranscriptionDictionaryStore::upsert(TranscriptionDictionaryEntry entry,
                                                                     host::Date now) {
    const std::lock_guard lock(mutex_);
    TranscriptionDictionaryDocument document = loadUnlocked();
    TranscriptionDictionaryEntry normalized = normalizedEntry(std::move(entry), now);
    const auto existing = std::find_if(document.entries.begin(), document.entries.end(),
                                       [&](const auto& stored) { return stored.id == normalized.id; });
    // An existing id keeps its original createdAt, while a new entry's createdAt is set to now
    // whatever it carried. A blank id was replaced during normalisation, so such an entry is
    // always appended.
    if (existing != document.entries.end()) {
        normalized.createdAt = existing->createdAt;
        normalized.updatedAt = now;
        *existing = std::move(normalized);
    } else {
        normalized.createdAt = now;
        normalized.updatedAt = now;
        document.entries.push_back(std::move(normalized));
    }
    return write(std::move(document), dictionaryURL_, now);
}

TranscriptionDictionaryDocument TranscriptionDictionaryStore::remove(const std::string& id, host::Date now) {
    const std::lock_guard lock(mutex_);
    TranscriptionDictionaryDocument document = loadUnlocked();
    // An id that matches nothing still rewrites the file with a new updatedAt.
    std::erase_if(document.entries, [&](const auto& entry) { return entry.id == id; });
    return write(std::move(document), dictionaryURL_, now);
}

TranscriptionDictionaryDocument TranscriptionDictionaryStore::exportDocument(const std::filesystem::path& destination,
                                                                             host::Date now) {
    const std::lock_guard lock(mutex_);
    // The store's own file is rewritten only when destination is that file.
    return write(loadUnlocked(), destination, now);
}

namespace {

// Accepts a full dictionary document first, then a root that decodes as a bare list of entries,
// which gets updatedAt set to now. Anything else throws importFailed.
TranscriptionDictionaryDocument readImportDocument(const std::filesystem::path& source, host::Date now) {
    std::string contents;
    try {
        contents = readDictionaryFile(source);
    } catch (const std::exception& error) {
        throw TranscriptionDictionaryError(TranscriptionDictionaryError::Kind::importFailed, error.what());
    }
    try {
        return KestovyJSON::makeDecoder().decode<TranscriptionDictionaryDocument>(contents);
    } catch (const std::exception&) {
    }
    try {
        const JSONDocument parsed = JSONDocument::parse(contents);
        return TranscriptionDictionaryDocument{
            .updatedAt = now,
            .entries = fromJSON<std::vector<TranscriptionDictionaryEntry>>(parsed.root()),
        };
    } catch (const std::exception&) {
    }
    throw TranscriptionDictionaryError(TranscriptionDictionaryError::Kind::importFailed, "unsupported JSON format");
}

}  // namespace

TranscriptionDictionaryDocument TranscriptionDictionaryStore::importDocument(
    const std::filesystem::path& source, TranscriptionDictionaryImportStrategy strategy, host::Date now) {
    const std::lock_guard lock(mutex_);
    // The import's fallback timestamp comes from the clock, while normalisation and writing use
    // the now argument.
    TranscriptionDictionaryDocument imported = readImportDocument(source, clock_.now());
    std::vector<TranscriptionDictionaryEntry> importedEntries = normalizedEntries(std::move(imported.entries), now);
    TranscriptionDictionaryDocument result;
    // replace keeps only the imported entries. Otherwise the current entries are normalised, and
    // each imported entry either wholesale replaces a stored one with the same id, createdAt
    // included, or is appended. A failed load throws before anything is written.
    if (strategy == TranscriptionDictionaryImportStrategy::replace) {
        result.entries = std::move(importedEntries);
    } else {
        result = loadUnlocked();
        result.entries = normalizedEntries(std::move(result.entries), now);
        for (TranscriptionDictionaryEntry& entry : importedEntries) {
            const auto existing = std::find_if(result.entries.begin(), result.entries.end(),
                                               [&](const auto& stored) { return stored.id == entry.id; });
            if (existing != result.entries.end()) {
                *existing = std::move(entry);
            } else {
                result.entries.push_back(std::move(entry));
            }
        }
    }
    return write(std::move(result), dictionaryURL_, now);
}

// --- Context terms and review hints ------------------------------------------------

namespace {

// Triggers are the reading followed by the aliases, each trimmed and 2 to maximumCharacters
// grapheme clusters long. Each must be free of line breaks and, after case and diacritic folding,
// distinct from the surface and from every other trigger. Example: surface "Tokyo", reading
// "とうきょう", aliases "tokyo", "Tokio", "T" give triggers "とうきょう" and "Tokio". Returns nullopt when
// none remain.
std::optional<TranscriptionDictionaryReviewCandidate> reviewCandidate(const TranscriptionDictionaryEntry& entry,
                                                                      const std::string& surface,
                                                                      std::int64_t maximumCharacters) {
    std::vector<std::string> raw;
    if (entry.reading) raw.push_back(*entry.reading);
    raw.insert(raw.end(), entry.aliases.begin(), entry.aliases.end());
    const std::string foldedSurface = host::Text::foldedIgnoringCaseAndDiacritics(surface);
    std::set<std::string> seen;
    TranscriptionDictionaryReviewCandidate candidate{entry.id, surface, {}};
    for (const std::string& trigger : raw) {
        std::string value = trimmed(trigger);
        const auto length = static_cast<std::int64_t>(host::Text::graphemeCount(value));
        if (length < 2 || length > maximumCharacters || containsLineBreak(value)) continue;
        std::string folded = host::Text::foldedIgnoringCaseAndDiacritics(value);
        if (folded == foldedSurface || !seen.insert(std::move(folded)).second) continue;
        candidate.triggers.push_back(std::move(value));
    }
    if (candidate.triggers.empty()) return std::nullopt;
    return candidate;
}

}  // namespace

// Sorts enabled entries as the store does, then counts and skips entries whose locale neither
// equals the selection nor shares its language part. It also counts and skips entries with a
// blank, over-long or multi-line surface. Entries without a locale, or with a blank one, pass for
// every selection.
TranscriptionDictionaryContextSelection TranscriptionDictionaryContextBuilder::selectContextTerms(
    const std::vector<TranscriptionDictionaryEntry>& entries, std::string_view localeIdentifier) const {
    TranscriptionDictionaryContextSelection selection;
    selection.localeIdentifier = hyphenatedLocale(localeIdentifier);
    const std::string_view selectionLanguage = localeLanguagePart(selection.localeIdentifier);

    std::vector<TranscriptionDictionaryEntry> enabled;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(enabled),
                 [](const auto& entry) { return entry.enabled; });
    selection.totalEnabledEntries = static_cast<std::int64_t>(enabled.size());
    TranscriptionDictionaryStore::sortEntries(enabled);

    std::set<std::string> foldedTerms;
    for (const TranscriptionDictionaryEntry& entry : enabled) {
        if (entry.locale && !trimmed(*entry.locale).empty()) {
            const std::string locale = hyphenatedLocale(*entry.locale);
            if (locale != selection.localeIdentifier && localeLanguagePart(locale) != selectionLanguage) {
                ++selection.omittedByLocale;
                continue;
            }
        }
        std::string surface = trimmed(entry.surface);
        const auto length = static_cast<std::int64_t>(host::Text::graphemeCount(surface));
        if (surface.empty() || length > policy.maximumTermCharacterCount || containsLineBreak(surface)) {
            ++selection.omittedInvalid;
            continue;
        }
        // Review candidates are gathered before the duplicate and limit checks, so an entry whose
        // surface is a folded duplicate or beyond maximumTermCount still supplies review triggers.
        if (auto candidate = reviewCandidate(entry, surface, policy.maximumTermCharacterCount)) {
            selection.reviewCandidates.push_back(std::move(*candidate));
        }
        // A folded duplicate of an earlier, higher-ranked surface is skipped without adding to any
        // omission count.
        if (!foldedTerms.insert(host::Text::foldedIgnoringCaseAndDiacritics(surface)).second) continue;
        if (static_cast<std::int64_t>(selection.terms.size()) >= policy.maximumTermCount) {
            ++selection.omittedByLimit;
            continue;
        }
        // terms and entryIDs grow together, so index i of each refers to the same entry.
        selection.terms.push_back(std::move(surface));
        selection.entryIDs.push_back(entry.id);
    }
    return selection;
}

// Lists at most the first five terms, then only the nonzero omission counts. Example: 7 terms and
// 2 omitted by locale give "...: 7 term(s) for ja-JP: t1, t2, t3, t4, t5, 2 omitted by locale."
std::string TranscriptionDictionaryContextSelection::diagnosticMessage() const {
    if (terms.empty()) {
        return "Transcription dictionary enabled but no context terms matched locale " + localeIdentifier + ".";
    }
    std::string message = "Transcription dictionary context applied: " + std::to_string(terms.size()) +
                          " term(s) for " + localeIdentifier + ": ";
    for (std::size_t i = 0; i < std::min<std::size_t>(terms.size(), 5); ++i) {
        if (i > 0) message += ", ";
        message += terms[i];
    }
    const std::pair<std::int64_t, const char*> counts[] = {
        {omittedByLimit, " omitted by limit"},
        {omittedByLocale, " omitted by locale"},
        {omittedInvalid, " omitted as invalid"},
    };
    for (const auto& [count, label] : counts) {
        if (count > 0) message += ", " + std::to_string(count) + label;
    }
    return message + ".";
}

std::string TranscriptionDictionaryReviewSuggestion::message() const {
    // A Japanese notice that quotes the matched text and the dictionary surface and states that
    // the transcript text was left unchanged.
    return "辞書候補: 「" + matchedText + "」は「" + surface + "」の可能性があります。本文は変更していません。";
}

// For each segment, skips candidates whose surface already appears in its text. Otherwise the
// first trigger the text contains, compared case-insensitively for the current locale, yields one
// suggestion. Each (segment id, candidate id, trigger) triple is proposed once, so a repeated
// segment id cannot repeat a suggestion. A non-positive limit returns nothing.
std::vector<TranscriptionDictionaryReviewSuggestion> TranscriptionDictionaryReviewSuggester::suggestions(
    const std::vector<TranscriptSegment>& segments, const TranscriptionDictionaryContextSelection& selection) const {
    std::vector<TranscriptionDictionaryReviewSuggestion> result;
    if (maximumSuggestionCount <= 0 || selection.reviewCandidates.empty()) return result;
    std::set<std::tuple<std::string, std::string, std::string>> proposed;
    for (const TranscriptSegment& segment : segments) {
        for (const TranscriptionDictionaryReviewCandidate& candidate : selection.reviewCandidates) {
            if (host::Text::localizedCaseInsensitiveContains(segment.text, candidate.surface)) continue;
            for (const std::string& trigger : candidate.triggers) {
                if (!host::Text::localizedCaseInsensitiveContains(segment.text, trigger)) continue;
                if (!proposed.emplace(segment.id, candidate.id, trigger).second) continue;
                result.push_back({segment.id, segment.channelID, trigger, candidate.surface});
                break;
            }
            // The limit is checked after each candidate, which adds at most one suggestion, so the
            // result never exceeds maximumSuggestionCount.
            if (static_cast<std::int64_t>(result.size()) >= maximumSuggestionCount) return result;
        }
    }
    return result;
}

}  // namespace kestovy
