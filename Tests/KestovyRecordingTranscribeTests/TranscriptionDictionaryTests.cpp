/*
 * Checks the store that keeps the transcription dictionary as a JSON file: normalizing entries on
 * write, quarantining corrupt files, refusing FIFOs and oversized files, and importing and
 * exporting. It also covers the context builder, which picks terms for a locale within limits, and
 * the review suggester, which finds likely misheard terms in segments without changing them. The
 * fixture points the store at a file under a folder that does not exist yet, and drives time from
 * a virtual clock.
 */
#include "KestovyRecordingTranscribe/TranscriptionDictionary.hpp"

#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>
#include <sys/stat.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using test::readFile;
using test::TempDirectory;
using test::writeFile;

host::Date at(double seconds) { return host::Date::fromSecondsSince1970(seconds); }

// createdAt and updatedAt start equal, so tests that need them to differ set them by hand.
TranscriptionDictionaryEntry entry(std::string id, std::string surface, std::int64_t priority = 0,
                                   double updated = 1'700'000'000) {
    TranscriptionDictionaryEntry e;
    e.id = std::move(id);
    e.surface = std::move(surface);
    e.priority = priority;
    e.createdAt = at(updated);
    e.updatedAt = at(updated);
    return e;
}

struct DictionaryFixture : ::testing::Test {
    TempDirectory temp;
    // The fractional .7 lets tests see that stored times are cut to whole seconds.
    host::VirtualClock clock{at(1'750'000'000.7)};
    std::filesystem::path file = temp / "Dictionaries" / "transcription-dictionary.json";
    TranscriptionDictionaryStore store{file, clock};
};

TEST_F(DictionaryFixture, MissingFileLoadsEmptyAndCreatesNothing) {
    const TranscriptionDictionaryDocument document = store.load();
    EXPECT_EQ(document.schemaVersion, 1);
    EXPECT_TRUE(document.entries.empty());
    EXPECT_EQ(document.updatedAt, clock.now());
    EXPECT_TRUE(store.dictionaryEntries().empty());
    // Loading a missing file must not create the folder as a side effect.
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
}

TEST_F(DictionaryFixture, WritesTheGoldenFile) {
    // An empty id is expected to be replaced by a 36-character generated id, and the surface is
    // trimmed.
    TranscriptionDictionaryEntry e = entry("", "  Kestovy ", 150);
    e.locale = " en_US ";
    e.category = "  ";
    e.reading = "けすとう゛ぃ";
    // Of "Foo", "foo" and "FÖO" only "Foo" survives, and the empty alias is dropped, while "バグ"
    // and "ハク" are both kept as distinct aliases.
    e.aliases = {" Foo", "foo", "FÖO", "", "バグ", "ハク"};
    e.notes = " product ";
    const auto written = store.upsert(e, at(1'750'000'000.9));
    ASSERT_EQ(written.entries.size(), 1u);
    const std::string id = written.entries[0].id;
    EXPECT_EQ(id.size(), 36u);
    // The golden text shows sorted keys, two-space indentation, the blank category left out, the
    // locale rewritten to "en-US", and priority 150 held to 100.
    EXPECT_EQ(readFile(file), "{\n"
                              "  \"entries\": [\n"
                              "    {\n"
                              "      \"aliases\": [\n"
                              "        \"Foo\",\n"
                              "        \"バグ\",\n"
                              "        \"ハク\"\n"
                              "      ],\n"
                              "      \"created_at\": \"2025-06-15T15:06:40Z\",\n"
                              "      \"enabled\": true,\n"
                              "      \"id\": \"" + id + "\",\n"
                              "      \"locale\": \"en-US\",\n"
                              "      \"notes\": \"product\",\n"
                              "      \"priority\": 100,\n"
                              "      \"reading\": \"けすとう゛ぃ\",\n"
                              "      \"surface\": \"Kestovy\",\n"
                              "      \"updated_at\": \"2025-06-15T15:06:40Z\"\n"
                              "    }\n"
                              "  ],\n"
                              "  \"schema_version\": 1,\n"
                              "  \"updated_at\": \"2025-06-15T15:06:40Z\"\n"
                              "}");
    // A second store over the same file sees it at once, truncated to whole seconds.
    TranscriptionDictionaryStore other(file, clock);
    // A second store reads the file fresh, so the upsert time of …000.9 comes back as whole second
    // 1'750'000'000.
    EXPECT_EQ(other.dictionaryEntries()[0].createdAt, at(1'750'000'000));
}

TEST_F(DictionaryFixture, UpsertKeepsCreationAndRejectsBlankSurface) {
    store.upsert(entry("A", "alpha"), at(100));
    auto updated = store.upsert(entry("A", "alpha2"), at(200));
    // Updating an existing id keeps its first createdAt and moves only updatedAt.
    EXPECT_EQ(updated.entries[0].createdAt, at(100));
    EXPECT_EQ(updated.entries[0].updatedAt, at(200));
    const std::string before = readFile(file);
    try {
        // A surface of ASCII space, ideographic space and newline counts as blank and is rejected
        // before anything is written.
        store.upsert(entry("B", " \u3000\n"), at(300));
        FAIL();
    } catch (const TranscriptionDictionaryError& error) {
        EXPECT_STREQ(error.what(), "Invalid transcription dictionary entry: surface is required");
    }
    EXPECT_EQ(readFile(file), before);
}

TEST(TranscriptionDictionaryNormalizingTests, OrderIdsAndTimes) {
    std::vector<TranscriptionDictionaryEntry> entries = {
        entry("1", "Item10", 1, 50), entry("2", "item2", 1, 50), entry("3", "new", 1, 60),
        entry("4", "top", 5, 10),    entry("2", "dup", -3, 10),
    };
    entries[4].createdAt = at(1000);  // later than now
    entries[4].updatedAt = at(5);
    const auto normalized = TranscriptionDictionaryStore::normalizedEntries(entries, at(500));
    std::vector<std::string> surfaces;
    for (const auto& e : normalized) surfaces.push_back(e.surface);
    // Order is higher priority first, then newer updatedAt, then surface with numbers compared by
    // value regardless of case (item2 before Item10). The duplicate-id entry comes last.
    EXPECT_EQ(surfaces, (std::vector<std::string>{"top", "new", "item2", "Item10", "dup"}));
    // The negative priority is raised to 0; the second id "2" gets a new id while the first keeps
    // "2".
    EXPECT_EQ(normalized[4].priority, 0);
    EXPECT_NE(normalized[4].id, "2");
    EXPECT_EQ(normalized[2].id, "2");
    EXPECT_EQ(normalized[4].createdAt, at(500));
    // The createdAt later than now and the updatedAt before it are both reset to the normalizing
    // time, 500.
    EXPECT_EQ(normalized[4].updatedAt, at(500));
}

TEST_F(DictionaryFixture, CorruptFileIsQuarantinedOnceAndNeverOverwritesEarlierOne) {
    std::filesystem::create_directories(file.parent_path());
    // The quarantine name uses the clock's whole seconds, so both failures in the loop aim at the
    // same name.
    const std::filesystem::path broken = file.parent_path() / "transcription-dictionary.broken-1750000000.json";
    for (const char* contents : {"{not json", "{\"entries\": []}"}) {
        writeFile(file, contents);
        try {
            store.load();
            FAIL() << contents;
        } catch (const TranscriptionDictionaryError& error) {
            EXPECT_EQ(std::string(error.what()).rfind("Transcription dictionary could not be read: ", 0), 0u);
        }
    }
    // The first corrupt file was moved aside; the second could not take its name and stayed.
    EXPECT_EQ(readFile(broken), "{not json");
    // The second corrupt file could not take the used name, so it stays in place instead of
    // overwriting the first.
    EXPECT_EQ(readFile(file), "{\"entries\": []}");
    std::filesystem::remove(file);
    EXPECT_TRUE(store.load().entries.empty());
}

// A FIFO or an oversized file in the dictionary's place (or given for import) fails
// at once with unreadableDictionary / importFailed and stays where it is.
TEST_F(DictionaryFixture, AFIFOOrAnOversizedFileFailsWithoutBlockingOrReading) {
    std::filesystem::create_directories(file.parent_path());
    const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>> cases = {
        {"FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"64 MiB",
         [](const std::filesystem::path& p) {
             writeFile(p, "{}");
             // resize_file makes a sparse file, so the test spends no disk space; load must still
             // refuse it by size.
             std::filesystem::resize_file(p, 64u << 20);  // sparse
         }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        make(file);
        try {
            store.load();
            ADD_FAILURE();
        } catch (const TranscriptionDictionaryError& error) {
            EXPECT_EQ(error.kind(), TranscriptionDictionaryError::Kind::unreadableDictionary);
        }
        EXPECT_TRUE(store.dictionaryEntries().empty());
        // symlink_status checks the FIFO exists without opening it, which could block.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file)));
        std::filesystem::remove(file);

        const auto source = temp / "import.json";
        make(source);
        try {
            store.importDocument(source, TranscriptionDictionaryImportStrategy::merge, at(1));
            ADD_FAILURE();
        } catch (const TranscriptionDictionaryError& error) {
            EXPECT_EQ(error.kind(), TranscriptionDictionaryError::Kind::importFailed);
        }
        std::filesystem::remove(source);
    }
}

TEST_F(DictionaryFixture, HandEditedBlankSurfaceLoadsButBlocksWritesUntilDeleted) {
    std::filesystem::create_directories(file.parent_path());
    writeFile(file, R"({"entries":[{"aliases":[],"created_at":"2024-01-01T00:00:00Z","enabled":true,"id":"X",
        "notes":"","priority":0,"surface":" ","updated_at":"2024-01-01T00:00:00Z"}],
        "schema_version":7,"updated_at":"2024-01-01T00:00:00Z"})");
    // The stored schema version 7 is reported as is on load.
    EXPECT_EQ(store.load().schemaVersion, 7);
    EXPECT_EQ(store.dictionaryEntries().size(), 1u);
    // The blank surface already on disk makes every write fail until that entry is gone.
    EXPECT_THROW(store.upsert(entry("Y", "ok"), at(10)), TranscriptionDictionaryError);
    const auto afterDelete = store.remove("X", at(2'000'000'000));
    EXPECT_TRUE(afterDelete.entries.empty());
    // Removing the entry rewrites the document, which brings the schema version back to 1.
    EXPECT_EQ(store.load().schemaVersion, 1);
}

TEST_F(DictionaryFixture, ImportFormatsAndStrategies) {
    store.upsert(entry("A", "alpha"), at(100));
    store.upsert(entry("B", "beta"), at(100));
    const auto list = temp / "list.json";
    // A bare JSON array is accepted for import; with merge it replaces entry A by id and keeps B.
    writeFile(list, R"([{"aliases":[],"created_at":"2024-01-01T00:00:00Z","enabled":false,"id":"A",
        "notes":"n","priority":3,"surface":"ALPHA","updated_at":"2024-01-01T00:00:00Z"}])");
    auto merged = store.importDocument(list, TranscriptionDictionaryImportStrategy::merge, at(200));
    ASSERT_EQ(merged.entries.size(), 2u);
    EXPECT_EQ(merged.entries[0].surface, "ALPHA");
    EXPECT_FALSE(merged.entries[0].enabled);

    // An object without entries, a plain number, and entries missing required fields are all
    // refused as unsupported formats.
    for (const char* bad : {"{\"x\":1}", "42", R"([{"id":"A","surface":"s","enabled":true}])"}) {
        writeFile(temp / "bad.json", bad);
        try {
            store.importDocument(temp / "bad.json", TranscriptionDictionaryImportStrategy::merge, at(300));
            FAIL() << bad;
        } catch (const TranscriptionDictionaryError& error) {
            EXPECT_STREQ(error.what(), "Transcription dictionary could not be imported: unsupported JSON format");
        }
    }

    writeFile(file, "corrupt");
    // Replace succeeds over a corrupt file without moving it to a quarantine name.
    auto replaced = store.importDocument(list, TranscriptionDictionaryImportStrategy::replace, at(400));
    EXPECT_EQ(replaced.entries.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(file.parent_path() / "transcription-dictionary.broken-1750000000.json"));
    EXPECT_EQ(store.load().entries.size(), 1u);

    const auto exported = temp / "out" / "export.json";
    store.exportDocument(exported, at(500));
    // Exporting into a folder that does not exist yet, then loading it back, must give the same
    // entries.
    EXPECT_EQ(TranscriptionDictionaryStore(exported, clock).load().entries, store.load().entries);
}

TEST(TranscriptionDictionaryContextTests, SelectionCountsAndMessage) {
    std::vector<TranscriptionDictionaryEntry> entries;
    for (const char* surface : {"A", "B", "C", "D", "E"}) entries.push_back(entry(surface, surface));
    // Priority -1 sorts D and E after A, B and C, so the limit of 3 omits them.
    entries[3].priority = -1;  // sorts after A, B, C: over the limit
    entries[4].priority = -1;
    TranscriptionDictionaryEntry english = entry("en", "English", 9);
    english.locale = "en-US";
    entries.push_back(english);
    TranscriptionDictionaryEntry disabled = entry("off", "Off");
    disabled.enabled = false;
    entries.push_back(disabled);
    const TranscriptionDictionaryContextBuilder builder{{3, 64}};
    const auto selection = builder.selectContextTerms(entries, " ja_JP ");
    EXPECT_EQ(selection.localeIdentifier, "ja-JP");
    EXPECT_EQ(selection.terms, (std::vector<std::string>{"A", "B", "C"}));
    // The disabled entry is left out of the enabled count: 5 letters plus English make 6.
    EXPECT_EQ(selection.totalEnabledEntries, 6);
    EXPECT_EQ(selection.diagnosticMessage(),
              "Transcription dictionary context applied: 3 term(s) for ja-JP: A, B, C, 2 omitted by limit, 1 omitted "
              "by locale.");
    EXPECT_EQ(TranscriptionDictionaryContextBuilder{}.selectContextTerms({}, "ja-JP").diagnosticMessage(),
              "Transcription dictionary enabled but no context terms matched locale ja-JP.");
}

TEST(TranscriptionDictionaryContextTests, LocaleValidityAndDuplicates) {
    struct Case {
        std::optional<std::string> entryLocale;
        std::string surface;
        std::string locale;
        bool taken;
    };
    const Case cases[] = {
        {"en-US", "word", "en-GB", true}, {"en-US", "word", "ja-JP", false}, {"ja", "word", "ja-JP", true},
        {"JA", "word", "ja-JP", false},   {std::nullopt, std::string(64, 'x'), "ja-JP", true},
        {std::nullopt, std::string(65, 'x'), "ja-JP", false}, {std::nullopt, "a\nb", "ja-JP", false},
    };
    for (const Case& c : cases) {
        TranscriptionDictionaryEntry e = entry("id", c.surface);
        e.locale = c.entryLocale;
        const auto selection = TranscriptionDictionaryContextBuilder{}.selectContextTerms({e}, c.locale);
        EXPECT_EQ(selection.isActive(), c.taken) << c.surface << " " << c.locale;
    }
    TranscriptionDictionaryEntry first = entry("1", "Meeting", 2);
    first.aliases = {"m", "MEETING", "みーてぃんぐ", "ミーティング"};
    TranscriptionDictionaryEntry second = entry("2", "meeting", 1);
    second.reading = "めいてぃんぐ";
    // "meeting" duplicates "Meeting" regardless of case; the higher-priority surface wins, and the
    // duplicate is not counted among the omissions.
    const auto selection = TranscriptionDictionaryContextBuilder{}.selectContextTerms({second, first}, "ja-JP");
    EXPECT_EQ(selection.terms, (std::vector<std::string>{"Meeting"}));
    EXPECT_EQ(selection.omittedByLimit + selection.omittedByLocale + selection.omittedInvalid, 0);
    ASSERT_EQ(selection.reviewCandidates.size(), 2u);
    // Only the kana aliases become review triggers; "m" and "MEETING" do not.
    EXPECT_EQ(selection.reviewCandidates[0].triggers, (std::vector<std::string>{"みーてぃんぐ", "ミーティング"}));
}

TEST(TranscriptionDictionaryReviewTests, SuggestionsAndNotice) {
    TranscriptionDictionaryContextSelection selection;
    selection.reviewCandidates = {{"1", "ミーティング", {"みーてぃんぐ", "めーてぃんぐ"}}, {"2", "Kestovy", {"kestobi"}}};
    const std::vector<TranscriptSegment> segments = {
        {.id = "s1", .channelID = "mic", .text = "めーてぃんぐ と みーてぃんぐ KESTOBI"},
        {.id = "s2", .channelID = "speaker", .text = "ミーティング と みーてぃんぐ"},
        {.id = "s3", .channelID = "mic", .text = "kestobi"},
    };
    // s1 gives one suggestion for ミーティング even though two triggers appear in it. "KESTOBI" matches
    // regardless of case, and s2, which already has the correct surface, gives none.
    const auto found = TranscriptionDictionaryReviewSuggester{10}.suggestions(segments, selection);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], (TranscriptionDictionaryReviewSuggestion{"s1", "mic", "みーてぃんぐ", "ミーティング"}));
    EXPECT_EQ(found[1].matchedText, "kestobi");
    EXPECT_EQ(found[2].segmentID, "s3");
    EXPECT_EQ(found[0].message(), "辞書候補: 「みーてぃんぐ」は「ミーティング」の可能性があります。本文は変更していません。");
    // The constructor argument caps how many suggestions are returned; 0 returns none.
    EXPECT_EQ(TranscriptionDictionaryReviewSuggester{1}.suggestions(segments, selection).size(), 1u);
    EXPECT_TRUE(TranscriptionDictionaryReviewSuggester{0}.suggestions(segments, selection).empty());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
