/*
 * Tests the dictionary editor's value logic and the management flow built on the model. The first
 * group checks pure helpers: how TranscriptionDictionaryDraft splits aliases, trims fields and
 * becomes an entry, and how dictionaryEditorState builds titles and locale options. It also covers
 * the filter, summary, status and row helpers over the five fixture entries. DictionaryFixture
 * saves those entries to a real dictionary store before the model is made, and makeLoaded waits
 * until all five appear. The management tests then drive import, export, save, toggle, delete and
 * edit through the model, waiting each time for the status line to change.
 */
#include "AppModelFixture.hpp"

#include "KestovyUI/Model/TranscriptionDictionaryManagement.hpp"
#include "KestovyUI/Model/TranscriptionDictionaryViewState.hpp"
#include "UIFixture/UIDictionaryFixture.hpp"

#include "Host/Crypto/UUID.hpp"

#include <fstream>

namespace kestovy::test {
namespace {
namespace KESTOVY_UNITY_ID {

using Entries = std::vector<TranscriptionDictionaryEntry>;

// Reduces entries to their surfaces so filter results compare as plain ordered string lists.
std::vector<std::string> surfaces(const Entries& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.surface);
    return out;
}

TEST(DictionaryDraft, AliasesSplitOnlyAtBarsAndTrim) {
    const struct {
        const char* text;
        std::vector<std::string> aliases;
    } cases[] = {
        {"a|b", {"a", "b"}},
        {" a | | b |", {"a", "b"}},
        {"a,b", {"a,b"}},
        {"a、b", {"a、b"}},
        {"a\nb", {"a\nb"}},
        {"\u3000 ", {}},
        {"", {}},
        {"x|x", {"x", "x"}},  // repeats are the store's to drop
    };
    // Only "|" separates aliases; each piece is trimmed and empty pieces are dropped, so " a | | b
    // |" gives two aliases. Commas, the ideographic comma and newlines stay inside a single alias.
    for (const auto& c : cases) EXPECT_EQ(TranscriptionDictionaryDraft::aliases(c.text), c.aliases) << c.text;
}

TEST(DictionaryDraft, MakesEntriesTrimmedAndAbsentWhenBlank) {
    const host::Date now{1'800'000'000};
    TranscriptionDictionaryDraft draft("en-US");
    // Ideographic spaces, ASCII spaces and the newline around the surface are trimmed, leaving
    // "東京".
    draft.surface = "\u3000 東京  \n";
    // A category of only a space and a tab, and a reading of only a no-break space, become absent
    // rather than empty strings.
    draft.category = " \t";
    draft.reading = "\u00a0";
    draft.notes = "\n memo \n";
    const auto entry = draft.makeEntry(now);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->surface, "東京");
    EXPECT_EQ(entry->locale, "en-US");
    EXPECT_EQ(entry->category, std::nullopt);
    EXPECT_EQ(entry->reading, std::nullopt);
    EXPECT_EQ(entry->notes, "\n memo \n");  // the store trims notes
    // The entry keeps the draft's ID and stamps both its creation and update times with the moment
    // passed in.
    EXPECT_EQ(entry->id, draft.id);
    EXPECT_EQ(entry->createdAt, now);
    EXPECT_EQ(entry->updatedAt, now);

    // Any surface that trims to nothing yields no entry and disables saving.
    for (const char* blank : {"", "  ", "\u3000\n"}) {
        draft.surface = blank;
        EXPECT_FALSE(draft.makeEntry(now)) << blank;
        EXPECT_FALSE(dictionaryEditorState(draft).saveEnabled) << blank;
    }
}

TEST(DictionaryDraft, NewDraftAndEntryRoundTrip) {
    const TranscriptionDictionaryDraft fresh("ja-JP");
    // A fresh draft's ID parses as a UUID and already equals that UUID's own string form.
    const auto freshID = host::UUID::fromString(fresh.id);
    ASSERT_TRUE(freshID) << fresh.id;
    EXPECT_EQ(fresh.id, freshID->uuidString());
    EXPECT_NE(fresh.id, TranscriptionDictionaryDraft("ja-JP").id);
    // Defaults: priority 50, enabled and not editing, with the add title on both the sheet and its
    // button; saving stays off while the surface is empty.
    EXPECT_EQ(fresh.priority, 50);
    EXPECT_TRUE(fresh.enabled);
    EXPECT_FALSE(fresh.isEditing);
    const auto freshState = dictionaryEditorState(fresh);
    EXPECT_EQ(freshState.title, "追加");
    EXPECT_EQ(freshState.saveTitle, "追加");
    EXPECT_FALSE(freshState.saveEnabled);

    // Every field survives an edit that changes nothing, the pronunciation included.
    TranscriptionDictionaryEntry entry = fixture::uiDictionaryEntries()[2];
    // Aliases are joined with " | " for the text field, the inverse of the split tested above.
    entry.aliases = {"x", "y"};
    entry.locale = "fr-FR";
    const TranscriptionDictionaryDraft draft(entry);
    EXPECT_EQ(draft.aliasesText, "x | y");
    EXPECT_TRUE(draft.isEditing);
    const auto state = dictionaryEditorState(draft);
    EXPECT_EQ(state.title, "編集");
    EXPECT_EQ(state.saveTitle, "保存");
    // A locale outside the two built-in options is appended as a third option, labelled with its
    // own identifier, and is selected.
    ASSERT_EQ(state.localeOptions.size(), 3u);
    EXPECT_EQ(state.localeOptions[0], (DictionaryLocaleOption{"日本語", "ja-JP"}));
    EXPECT_EQ(state.localeOptions[1], (DictionaryLocaleOption{"English", "en-US"}));
    EXPECT_EQ(state.localeOptions[2], (DictionaryLocaleOption{"fr-FR", "fr-FR"}));
    EXPECT_EQ(state.selectedLocale, 2u);
    auto back = draft.makeEntry(entry.updatedAt);
    ASSERT_TRUE(back);
    // makeEntry stamps createdAt with the moment given, so the original creation time is restored
    // before the whole entry is compared.
    back->createdAt = entry.createdAt;
    EXPECT_EQ(*back, entry);

    // With no locale, the draft falls back to ja-JP; only the two built-in options remain, and the
    // first is selected.
    entry.locale.reset();
    const TranscriptionDictionaryDraft noLocale(entry);
    EXPECT_EQ(noLocale.locale, "ja-JP");
    EXPECT_EQ(dictionaryEditorState(noLocale).localeOptions.size(), 2u);
    EXPECT_EQ(dictionaryEditorState(noLocale).selectedLocale, 0u);
}

TEST(DictionaryFilter, SearchesTheShownFieldsIgnoringCaseInModelOrder) {
    const Entries entries = fixture::uiDictionaryEntries();
    const struct {
        const char* query;
        std::vector<std::string> found;
    } cases[] = {
        {"TOKYO", {"Tokyo"}},
        {"地名", {"東京"}},                   // category
        {"おおさか", {"大阪"}},               // reading
        {"ケストビー", {"Kestovy"}},          // alias
        {"EN-us", {"Tokyo"}},                 // locale
        {"京 ja", {"東京"}},                  // across surface and locale
        {"k", {"Tokyo", "Kestovy"}},          // order kept
        {"kes-toh", {}},                      // pronunciation is not searched
        {"会議", {}},                         // nor are the notes
        {"<B>", {"<b>x</b>"}},
        {" \n\u3000", {"東京", "Tokyo", "Kestovy", "大阪", "<b>x</b>"}},
    };
    // Every whitespace-separated word must match one of the searched fields, ignoring case, and
    // results keep model order. A query of only whitespace returns all five entries. "<B>" finds
    // "<b>x</b>", so surfaces are searched as raw text.
    for (const auto& c : cases) EXPECT_EQ(surfaces(filteredDictionaryEntries(entries, c.query)), c.found) << c.query;

    // Three of the five fixture entries are enabled; an empty list gives zero for both counts.
    EXPECT_EQ(dictionarySummaryText(entries), "有効 3 / 全体 5");
    EXPECT_EQ(dictionaryEntryCountText(filteredDictionaryEntries(entries, "k").size()), "2件");
    EXPECT_EQ(dictionarySummaryText({}), "有効 0 / 全体 0");
}

TEST(DictionaryTexts, StatusLineEmptyListAndRows) {
    const struct {
        const char* message;
        bool shown;
    } statuses[] = {
        {"辞書を更新しました", true},
        {"辞書候補を適用しました", true},
        {"Transcription dictionary could not be written: disk full", true},
        {"Invalid transcription dictionary entry: surface is required", true},
        {"Ready", false},
        {"録音を保存しました", false},
    };
    // Only dictionary messages reach the dictionary status line, including the store's English
    // errors. General messages such as "Ready" or a recording notice do not.
    for (const auto& s : statuses) EXPECT_EQ(dictionaryStatusText(s.message).has_value(), s.shown) << s.message;

    // A blank search gives the empty-dictionary text; any other search gives the no-match text.
    EXPECT_EQ(dictionaryEmptyListText(" \n"), "登録語がありません");
    EXPECT_EQ(dictionaryEmptyListText("x"), "一致する登録語がありません");
    EXPECT_EQ(dictionaryEntryCountText(0), "0件");

    const Entries entries = fixture::uiDictionaryEntries();
    // The third fixture entry has no locale, so it gets no badge. Its labels come in a fixed
    // order, each with a symbol name: reading, then aliases joined by " / ", then category.
    const auto product = dictionaryEntryRowState(entries[2]);
    EXPECT_EQ(product.localeBadge, std::nullopt);
    EXPECT_EQ(product.labels, (std::vector<DictionaryRowLabel>{{"けすとゔぃ", "textformat"},
                                                               {"kesto / ケストビー", "arrow.triangle.2.circlepath"},
                                                               {"製品", "tag"}}));
    // toggleHelp names what the switch would do: this entry is enabled, so it offers disabling,
    // while the fifth offers enabling.
    EXPECT_EQ(product.toggleHelp, "無効にする");
    const auto markup = dictionaryEntryRowState(entries[4]);
    EXPECT_EQ(markup.localeBadge, std::nullopt);  // "" shows no badge
    EXPECT_TRUE(markup.labels.empty());
    EXPECT_EQ(markup.toggleHelp, "有効にする");
    EXPECT_EQ(dictionaryEntryRowState(entries[0]).localeBadge, "ja-JP");
}

// The management steps over a real model and dictionary store.
struct DictionaryFixture : AppModelFixture {
    // Saves the five fixture entries before the model exists, so the model loads them from disk.
    DictionaryFixture() {
        TranscriptionDictionaryDocument document;
        document.entries = fixture::uiDictionaryEntries();
        dictionary->save(document, host::Date{1'741'510'800});
    }
    AppModel& makeLoaded() {
        AppModel& m = make();
        // Loading is asynchronous, so this waits until all five entries are visible.
        settle([&] { return m.transcriptionDictionaryEntries().size() == 5; });
        return m;
    }
    // Runs `operation` and waits until the status line is a final dictionary message.
    void awaitStatus(const std::function<void()>& operation, const std::string& interim = "") {
        model->setStatusMessage("-");
        operation();
        // interim lets a caller skip a progress message, such as the importing notice, so the wait
        // ends only on the final result.
        settle([&] { return model->statusMessage() != "-" && model->statusMessage() != interim; });
    }
    // Looks an entry up by ID in the model's current list, returning null when no entry has that
    // ID.
    const TranscriptionDictionaryEntry* stored(const std::string& id) {
        for (const auto& entry : model->transcriptionDictionaryEntries()) {
            if (entry.id == id) return &entry;
        }
        return nullptr;
    }
};

TEST(DictionaryManagement, ImportsMergeAndExportWritesTheDocument) {
    DictionaryFixture f;
    AppModel& model = f.makeLoaded();

    // Two new entries whose IDs are not in the fixture; merging them into the five gives seven.
    std::ofstream(f.temp / "two.json") << R"([
      {"id": "N1", "surface": "新語", "enabled": true, "aliases": [], "priority": 10, "notes": "",
       "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z"},
      {"id": "N2", "surface": "造語", "enabled": false, "aliases": ["ぞうご"], "priority": 20, "notes": "",
       "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z"}])";
    f.awaitStatus([&] { model.importTranscriptionDictionary(f.temp / "two.json", TranscriptionDictionaryImportStrategy::merge); },
                  "辞書を読み込んでいます");
    EXPECT_EQ(model.statusMessage(), "辞書を読み込みました（7件）");
    EXPECT_EQ(model.transcriptionDictionaryEntries().size(), 7u);

    // A JSON object that is not a dictionary document is rejected, and the status wraps the
    // store's English error after the Japanese prefix.
    std::ofstream(f.temp / "other.json") << R"({"words": ["a"]})";
    f.awaitStatus([&] { model.importTranscriptionDictionary(f.temp / "other.json", TranscriptionDictionaryImportStrategy::merge); },
                  "辞書を読み込んでいます");
    EXPECT_EQ(model.statusMessage(),
              "辞書を読み込めませんでした: Transcription dictionary could not be imported: unsupported JSON format");
    // Drains pending work, then checks that the failed import left the seven entries in place.
    f.executor.runUntilIdle();
    f.settle([&] { return model.transcriptionDictionaryEntries().size() == 7; });
    // The failure message still counts as a dictionary status, so the dictionary header would show
    // it.
    EXPECT_TRUE(dictionaryStatusText(model.statusMessage()));

    // The "out" directory is not created beforehand, so export must create it.
    f.awaitStatus([&] { model.exportTranscriptionDictionary(f.temp / "out" / "dictionary.json"); }, "辞書を書き出しています");
    EXPECT_EQ(model.statusMessage(), "辞書を書き出しました（7件）");
    auto written = TranscriptionDictionaryStore(f.temp / "out" / "dictionary.json").load();
    EXPECT_EQ(written.entries, model.transcriptionDictionaryEntries());
    EXPECT_EQ(written.entries.front().surface, "東京");  // sorted by priority
}

TEST(DictionaryManagement, SaveResetsOnlyOnceStoredAndKeepsTheDraftOnFailure) {
    DictionaryFixture f;
    AppModel& model = f.makeLoaded();
    // The management works over the model; the handler counts how often the draft is replaced by a
    // new one.
    TranscriptionDictionaryManagement management(model);
    int replaced = 0;
    management.setDraftReplacedHandler([&] { ++replaced; });

    // Blank surface: nothing happens.
    auto draft = management.draft();
    draft.surface = "  ";
    management.setDraft(draft);
    // A blank surface makes saveDraft do nothing: after pending work runs, the draft and the five
    // entries are unchanged.
    management.saveDraft();
    f.executor.runUntilIdle();
    EXPECT_EQ(management.draft(), draft);
    EXPECT_EQ(model.transcriptionDictionaryEntries().size(), 5u);

    // The draft stays until the store has the entry, then a new one starts.
    draft.surface = "  名古屋 ";
    management.setDraft(draft);
    f.awaitStatus([&] {
        management.saveDraft();
        // Checked right after saveDraft returns: the draft still holds what was typed, because the
        // store has not yet reported the entry.
        EXPECT_EQ(management.draft(), draft);
    });
    EXPECT_EQ(model.statusMessage(), "辞書を更新しました");
    ASSERT_NE(f.stored(draft.id), nullptr);
    EXPECT_EQ(f.stored(draft.id)->surface, "名古屋");
    // Once the entry is stored, the draft is replaced by an empty one with a new ID, and the
    // handler fires exactly once.
    EXPECT_NE(management.draft().id, draft.id);
    EXPECT_TRUE(management.draft().surface.empty());
    EXPECT_EQ(replaced, 1);

    // A failing write keeps what was typed, and the header shows why.
    std::filesystem::remove(f.temp / "dictionary.json");
    std::filesystem::create_directory(f.temp / "dictionary.json");
    auto failing = management.draft();
    failing.surface = "札幌";
    management.setDraft(failing);
    f.awaitStatus([&] { management.saveDraft(); });
    f.executor.runUntilIdle();
    // The typed draft survives the failed write, and statusText carries the store's English error.
    EXPECT_EQ(management.draft(), failing);
    const auto status = management.statusText();
    ASSERT_TRUE(status) << model.statusMessage();
    EXPECT_TRUE(status->starts_with("Transcription dictionary could not be ")) << *status;
}

TEST(DictionaryManagement, RowActionsToggleDeleteAndEdit) {
    DictionaryFixture f;
    AppModel& model = f.makeLoaded();
    TranscriptionDictionaryManagement management(model);
    const Entries entries = model.transcriptionDictionaryEntries();

    // A switch stores the entry with only `enabled` changed (and a new update time).
    f.awaitStatus([&] { management.toggle(entries[3], true); });
    ASSERT_NE(f.stored("E4"), nullptr);
    TranscriptionDictionaryEntry expected = entries[3];
    expected.enabled = true;
    expected.updatedAt = f.stored("E4")->updatedAt;
    EXPECT_EQ(*f.stored("E4"), expected);
    // The update time moves forward, so the expected entry takes its time from the store rather
    // than predicting it.
    EXPECT_GT(expected.updatedAt, entries[3].updatedAt);
    EXPECT_EQ(dictionarySummaryText(model.transcriptionDictionaryEntries()), "有効 4 / 全体 5");

    // Deleting another entry leaves the draft; deleting the edited one resets it.
    management.edit(entries[0]);
    EXPECT_EQ(management.draft().surface, "東京");
    // Removing a different entry leaves the draft on E1.
    f.awaitStatus([&] { management.remove(entries[1]); });
    EXPECT_EQ(management.draft().id, "E1");
    EXPECT_EQ(f.stored("E2"), nullptr);
    // Removing the edited entry resets the draft as soon as remove returns; only afterwards does
    // the test wait for the store to drop E1.
    management.remove(entries[0]);
    EXPECT_NE(management.draft().id, "E1");
    EXPECT_FALSE(management.draft().isEditing);
    f.settle([&] { return f.stored("E1") == nullptr; });

    // A new draft takes the transcription locale of its moment.
    f.settings->setTranscriptionLocale(TranscribeLocale::english());
    management.resetDraft();
    EXPECT_EQ(management.draft().locale, "en-US");

    // With E1 and E2 gone, a blank search lists the remaining three. The summary reflects the
    // toggle and both removals: two enabled out of three.
    management.setSearchText("  ");
    EXPECT_EQ(management.filteredEntries().size(), 3u);
    management.setSearchText("おおさか");
    EXPECT_EQ(surfaces(management.filteredEntries()), std::vector<std::string>{"大阪"});
    EXPECT_EQ(management.summaryText(), "有効 2 / 全体 3");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::test
