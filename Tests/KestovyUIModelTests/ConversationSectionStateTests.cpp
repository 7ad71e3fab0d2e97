/*
 * Tests the conversation section's model-side state. ConversationLayerTracker chooses between the
 * original and proofread layers as previews, proofreading requests and user picks arrive. Other
 * tests cover the header's counts, copy text and menus, CopyMark's timed flag driven by a
 * ManualExecutor, and row formatting for confidence, change titles and review notes. Further tests
 * cover speaker badges, merge candidates, and SpeakerEditState's rename and merge flow. In the
 * transition test each step calls update, then an optional pick, and checks both the stored
 * selection and the layer shownConversationLayer derives from it; the two differ while a preview
 * is loading.
 */
#include "KestovyUI/Model/ConversationSectionState.hpp"

#include "Host/Concurrency/ManualExecutor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using Layer = ConversationLayer;

// time serves as both the row's id and its time range. The speaker ID defaults to absent and the
// channel to "mic".
RecordingTranscriptPreviewSegment row(std::string time, std::string label, std::string text,
                                      std::optional<std::string> speakerID = std::nullopt,
                                      std::string channel = "mic") {
    RecordingTranscriptPreviewSegment segment;
    segment.id = time;
    segment.timeRange = std::move(time);
    segment.speakerLabel = std::move(label);
    segment.text = std::move(text);
    segment.speakerID = std::move(speakerID);
    segment.channelID = std::move(channel);
    return segment;
}

// One transcript row with a count of 1, and an optional revision. utterances adds a single
// proofreading utterance, which is how the cases tell a revision with utterances from one without.
RecordingContentPreview preview(std::string session, std::optional<std::string> revision, bool utterances) {
    RecordingContentPreview p;
    p.sessionID = std::move(session);
    p.transcriptSegments = {row("0:00-0:02", "", "a")};
    p.transcriptSegmentCount = 1;
    p.proofreadingRevisionID = std::move(revision);
    if (utterances) p.proofreadingUtterances.push_back({.segmentID = "u1", .text = "A"});
    return p;
}

// A loading preview carries only its session and the loading flag, with no rows and no revision.
RecordingContentPreview loading(std::string session) {
    RecordingContentPreview p;
    p.sessionID = std::move(session);
    p.isLoading = true;
    return p;
}

// Arguments are in the order layer, init, pending, handled, matching ConversationLayerSelection's
// initializer.
ConversationLayerSelection sel(Layer layer, bool init, bool pending, int handled) {
    return {layer, init, pending, handled};
}

// The transition table, replayed as the inputs the pane hands the section.
TEST(ConversationLayerRules, EventSequences) {
    // From the cases: raising focus together with isProofreading sets pending and records that
    // focus value in handled. shown is checked separately, because a loading preview shows the
    // original layer while the selection keeps proofread.
    struct Step {
        RecordingContentPreview preview;
        int focus = 0;
        std::optional<Layer> pick{};
        bool isProofreading = false;
        ConversationLayerSelection expected;
        Layer shown;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // Example from the loading-move case: at loading("C") the selection keeps proofread with
    // pending set and handled 1, but the original layer is shown. When "C" arrives with r3, the
    // proofread layer shows again while pending stays set.
    const std::vector<Case> cases{
        {"user picks original, a new revision with utterances brings proofread back",
         {{preview("A", "r1", true), 0, {}, false, sel(Layer::proofread, true, false, 0), Layer::proofread},
          {preview("A", "r1", true), 0, Layer::original, false, sel(Layer::original, true, false, 0),
           Layer::original},
          {preview("A", "r2", true), 0, {}, false, sel(Layer::proofread, true, false, 0), Layer::proofread}}},
        {"a revision without utterances opens on the original layer",
         {{preview("A", "r1", false), 0, {}, false, sel(Layer::original, true, false, 0), Layer::original}}},
        {"a request without revision waits; a revision without utterances keeps proofread",
         {{preview("A", std::nullopt, false), 0, {}, false, sel(Layer::original, true, false, 0), Layer::original},
          {preview("A", std::nullopt, false), 1, {}, true, sel(Layer::proofread, true, true, 1), Layer::proofread},
          {preview("A", "r1", false), 1, {}, false, sel(Layer::proofread, true, false, 1), Layer::proofread}}},
        {"a request while a revision is shown, then a removal together with a new request",
         {{preview("A", "r1", true), 0, {}, false, sel(Layer::proofread, true, false, 0), Layer::proofread},
          {preview("A", "r1", true), 1, {}, true, sel(Layer::proofread, true, false, 1), Layer::proofread},
          {preview("A", std::nullopt, false), 2, {}, true, sel(Layer::proofread, true, true, 2), Layer::proofread},
          {preview("A", std::nullopt, false), 2, {}, true, sel(Layer::proofread, true, true, 2), Layer::proofread},
          {preview("A", "r1", true), 2, {}, true, sel(Layer::proofread, true, false, 2), Layer::proofread}}},
        {"pending and the revision removed: original, still pending",
         {{preview("A", std::nullopt, false), 0, {}, false, sel(Layer::original, true, false, 0), Layer::original},
          {preview("A", std::nullopt, false), 1, {}, true, sel(Layer::proofread, true, true, 1), Layer::proofread},
          {loading("A"), 1, {}, true, sel(Layer::proofread, true, true, 1), Layer::proofread},
          // The revision arrived while the card was away: not a change, still pending.
          {preview("A", "r1", true), 1, {}, false, sel(Layer::proofread, true, true, 1), Layer::proofread},
          {preview("A", std::nullopt, false), 1, {}, true, sel(Layer::original, true, true, 1), Layer::original},
          {preview("A", "r2", false), 1, {}, false, sel(Layer::proofread, true, false, 1), Layer::proofread}}},
        {"a session change on screen drops the request; a new request then works",
         {{preview("A", std::nullopt, false), 1, {}, true, sel(Layer::proofread, true, true, 1), Layer::proofread},
          {preview("B", "r9", false), 1, {}, false, sel(Layer::original, true, false, 1), Layer::original},
          {preview("B", "r9", false), 2, {}, false, sel(Layer::proofread, true, false, 2), Layer::proofread}}},
        {"a move through a loading preview carries the layer and a pending request",
         {{preview("A", "r1", true), 0, {}, false, sel(Layer::proofread, true, false, 0), Layer::proofread},
          {loading("B"), 0, {}, false, sel(Layer::proofread, true, false, 0), Layer::original},
          {preview("B", std::nullopt, false), 0, {}, false, sel(Layer::proofread, true, false, 0), Layer::original},
          {preview("B", std::nullopt, false), 1, {}, true, sel(Layer::proofread, true, true, 1), Layer::proofread},
          {loading("C"), 1, {}, false, sel(Layer::proofread, true, true, 1), Layer::original},
          {preview("C", "r3", false), 1, {}, false, sel(Layer::proofread, true, true, 1), Layer::proofread}}},
        {"a request made while the card is away acts when it comes back",
         {{loading("A"), 1, {}, false, sel(Layer::original, false, false, 0), Layer::original},
          {preview("A", "r1", false), 1, {}, false, sel(Layer::proofread, true, false, 1), Layer::proofread}}},
    };
    // A fresh tracker for each case keeps state from leaking between cases. SCOPED_TRACE tags any
    // failure with the case name and step index.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConversationLayerTracker tracker;
        int index = 0;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(index++);
            // update runs before pick, so a pick overrides the selection the update just produced.
            tracker.update({step.preview, step.isProofreading, step.focus});
            if (step.pick) tracker.pick(*step.pick);
            EXPECT_EQ(tracker.selection(), step.expected);
            // The shown layer is derived from the step's own preview and proofreading flag, not
            // from a stored one.
            EXPECT_EQ(shownConversationLayer(tracker.selection(), step.preview, step.isProofreading), step.shown);
        }
    }
}

TEST(ConversationHeader, CountsBadgesAndCopyText) {
    RecordingContentPreview p;
    p.transcriptSegments = {row("0:05-0:12", "話者1", "はい"), row("0:12-0:20", "話者2", ""),
                            row("0:20-0:21", "", "ええ")};
    // There are 3 rows, but the count text reads 7 from transcriptSegmentCount.
    p.transcriptSegmentCount = 7;  // the count shown is the document's, not the rows'
    EXPECT_TRUE(showsSpeakerBadges(p));
    // Rows are written as the time, two spaces, then "label: text" and joined with newlines. An
    // empty label drops the prefix, while empty text keeps the "label: " part.
    EXPECT_EQ(transcriptCopyText(p), "0:05-0:12  話者1: はい\n0:12-0:20  話者2: \n0:20-0:21  ええ");
    EXPECT_EQ(conversationCountText(p, Layer::original), "7件");
    // The proofread count reads proofreadingSegments: a no-change text when empty, and 12 changes
    // after the resize.
    EXPECT_EQ(conversationCountText(p, Layer::proofread), "変更なし");
    p.proofreadingSegments.resize(12);
    EXPECT_EQ(conversationCountText(p, Layer::proofread), "変更12件");

    // Only "自分": one label is no reason to write labels.
    RecordingContentPreview self;
    // When every label is "自分", badges are hidden and the copy text omits labels. Setting
    // hasDiarizedSpeakers brings the labels back.
    self.transcriptSegments = {row("0:00-0:01", "自分", "a"), row("0:01-0:02", "自分", "")};
    EXPECT_FALSE(showsSpeakerBadges(self));
    EXPECT_EQ(transcriptCopyText(self), "0:00-0:01  a\n0:01-0:02  ");
    self.hasDiarizedSpeakers = true;
    EXPECT_EQ(transcriptCopyText(self), "0:00-0:01  自分: a\n0:01-0:02  自分: ");
}

TEST(ConversationHeader, CopyAndExportMenus) {
    RecordingContentPreview p;
    // An empty preview yields one disabled copy item and no export menu.
    auto items = conversationCopyItems(p);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].enabled);
    EXPECT_FALSE(conversationExportMenuShown(p));

    p.transcriptSegments = {row("0:00-0:01", "", "a")};
    p.proofreadingRevisionID = "r";
    // The proofreading text is only white space, so its copy item is disabled with empty text. The
    // speaker text loses its surrounding newlines.
    p.proofreadingText = " \n\u3000";
    p.proofreadingSpeakerText = "\n自分: 校正\n";
    items = conversationCopyItems(p);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], (ConversationCopyItem{"原文（タイムスタンプ付き）", "0:00-0:01  a", true}));
    EXPECT_EQ(items[1], (ConversationCopyItem{"校正済みテキスト", "", false}));
    EXPECT_EQ(items[2], (ConversationCopyItem{"校正済みテキスト（話者付き）", "自分: 校正", true}));
    // The revision makes the export menu shown, but it stays disabled until the proofreading text
    // is non-blank.
    EXPECT_TRUE(conversationExportMenuShown(p));
    EXPECT_FALSE(conversationExportMenuEnabled(p));
    p.proofreadingText = "校正";
    EXPECT_TRUE(conversationExportMenuEnabled(p));
}

TEST(ConversationHeader, CopyMarkClearsWhenTheFirstWaitEnds) {
    host::ManualExecutor executor;
    int changes = 0;
    {
        CopyMark mark(executor);
        mark.setOnChange([&] { ++changes; });
        mark.mark();
        // Worked timing: the first mark is at 0 ms and the second at 1000 ms. The flag clears at
        // 1400 ms, so the second mark did not restart the wait.
        executor.advance(std::chrono::milliseconds(1000));
        mark.mark();  // a second copy does not extend the first
        EXPECT_TRUE(mark.isMarked());
        executor.advance(std::chrono::milliseconds(399));
        EXPECT_TRUE(mark.isMarked());
        executor.advance(std::chrono::milliseconds(1));
        EXPECT_FALSE(mark.isMarked());
        // Two changes: the first mark set the flag and the first wait cleared it.
        EXPECT_EQ(changes, 2);
        executor.advance(std::chrono::milliseconds(1000));  // the second wait ends: no change
        EXPECT_EQ(changes, 2);
        // A third mark counts as a change. Its clearing never fires, because the mark is destroyed
        // at the closing brace.
        mark.mark();
    }
    // A mark gone before its wait ends is never touched again.
    executor.advance(std::chrono::seconds(2));
    EXPECT_EQ(changes, 3);
}

TEST(ConversationRows, ChangeTextsConfidenceAndNotes) {
    // Values round to whole percents: 0.875 gives 88% and 0.125 gives 13%. NaN, infinity and 1e300
    // give no text at all.
    const std::vector<std::pair<double, std::optional<std::string>>> confidences{
        {0.875, "88%"}, {0.125, "13%"}, {0.5, "50%"}, {0.0, "0%"}, {-0.005, "-1%"},
        {std::nan(""), std::nullopt}, {std::numeric_limits<double>::infinity(), std::nullopt}, {1e300, std::nullopt},
    };
    for (const auto& [value, text] : confidences) EXPECT_EQ(confidenceText(value), text) << value;
    EXPECT_EQ(proofreadingChangeTitle(ProofreadingChangeType::properNoun), "固有名詞");
    EXPECT_EQ(proofreadingChangeTitle(ProofreadingChangeType::none), "変更なし");

    RecordingProofreadingPreviewSegment change;
    // Empty notes are skipped and the rest are joined with " / ". The reason is used only when
    // there are no notes.
    change.reviewNotes = {"a", "", "c"};
    EXPECT_EQ(reviewNotesText(change), "a / c");
    change.reason = "理由";
    change.reviewNotes = {};
    EXPECT_EQ(reviewNotesText(change), "理由");
    change.originalText = change.correctedText = "同じ";
    // The original is struck only when the corrected text differs from it.
    EXPECT_FALSE(strikesOriginal(change));
    change.correctedText = "違う";
    EXPECT_TRUE(strikesOriginal(change));
    EXPECT_EQ(changesDisclosureTitle(3), "変更点 3件");
    EXPECT_EQ(dictionarySuggestionText({"s1", "けすとび", "Kestovy"}), "辞書候補: けすとび → Kestovy");
}

TEST(ConversationRows, SpeakerParts) {
    RecordingProofreadingUtterancePreview u;
    u.straddlesSpeakers = true;
    // A badge for straddled speakers appears only when the second argument is true.
    EXPECT_EQ(speakerBadge(u, false), std::nullopt);
    EXPECT_EQ(speakerBadge(u, true),
              (SpeakerBadgeState{"複数話者", true, mixedSpeakersHelp, std::nullopt}));
    u.straddlesSpeakers = false;
    EXPECT_EQ(speakerBadge(u, true)->label, "話者未確定");
    EXPECT_EQ(speakerBadge(u, true)->help, undeterminedSpeakerHelp);
    u.speakerLabel = "話者1";
    u.speakerID = "spk:mic:1";
    // Once a label and an ID are set, the labelled badge carries the ID even though
    // straddlesSpeakers is true.
    u.straddlesSpeakers = true;
    EXPECT_EQ(speakerBadge(u, true), (SpeakerBadgeState{"話者1", false, {}, "spk:mic:1"}));
    // A channel role: a plain badge without a menu.
    EXPECT_EQ(speakerBadge(row("t", "自分", "x"), true), (SpeakerBadgeState{"自分", false, {}, std::nullopt}));
    // A row with an empty label falls back to the undetermined-speaker badge.
    EXPECT_EQ(speakerBadge(row("t", "", "x"), true)->label, "話者未確定");
}

TEST(ConversationSpeakers, MergeCandidatesOverChannels) {
    // Row 4 reuses spk:mic:2 under another label, and the expected option keeps 話者2. Candidates on
    // the same channel exclude the current speaker. The row without an ID is not a candidate, and
    // the sys channel has no other speaker.
    const std::vector<RecordingTranscriptPreviewSegment> rows{
        row("1", "話者1", "", "spk:mic:1"),     row("2", "話者2", "", "spk:mic:2"),
        row("3", "相手", "", "spk:sys:1", "sys"), row("4", "名前2", "", "spk:mic:2"),
        row("5", "自分", "", std::nullopt),     row("6", "話者3", "", "spk:mic:3"),
        row("7", "話者1", "", "spk:mic:1"),
    };
    EXPECT_EQ(otherDiarizedSpeakers(rows, "mic", "spk:mic:1"),
              (std::vector<DiarizedSpeakerOption>{{"spk:mic:2", "話者2"}, {"spk:mic:3", "話者3"}}));
    EXPECT_TRUE(otherDiarizedSpeakers(rows, "sys", "spk:sys:1").empty());

    // Utterances are matched by their optional channel: a nullopt channel matches only other
    // nullopt channels.
    auto utterance = [](std::string id, std::optional<std::string> channel) {
        RecordingProofreadingUtterancePreview u;
        u.speakerID = id;
        u.speakerLabel = "L" + id;
        u.channelID = std::move(channel);
        return u;
    };
    const std::vector<RecordingProofreadingUtterancePreview> utterances{
        utterance("a", std::nullopt), utterance("b", "mic"), utterance("c", std::nullopt), utterance("d", "mic")};
    EXPECT_EQ(otherDiarizedUtteranceSpeakers(utterances, std::nullopt, "a"),
              (std::vector<DiarizedSpeakerOption>{{"c", "Lc"}}));
    EXPECT_EQ(otherDiarizedUtteranceSpeakers(utterances, "mic", "b"),
              (std::vector<DiarizedSpeakerOption>{{"d", "Ld"}}));
}

TEST(ConversationSpeakers, RenameAndMergeRequests) {
    std::vector<std::pair<std::string, std::string>> renames, merges;
    SpeakerEditActions actions;
    actions.rename = [&](const std::string& id, const std::string& name) { renames.emplace_back(id, name); };
    actions.merge = [&](const std::string& s, const std::string& t) { merges.emplace_back(s, t); };

    SpeakerEditState state;
    state.beginRename("spk:mic:1", "話者1");
    EXPECT_EQ(state.renameDraft, "話者1");
    state.renameDraft = "  山田 ";
    // The draft is sent untrimmed. The second save sends nothing because the first one closed the
    // dialog.
    state.saveRename(actions);
    state.saveRename(actions);  // closed: nothing more is sent
    EXPECT_EQ(renames, (std::vector<std::pair<std::string, std::string>>{{"spk:mic:1", "  山田 "}}));
    EXPECT_FALSE(state.renamePresented());
    EXPECT_EQ(state.renameDraft, "  山田 ");  // kept after saving

    state.beginRename("spk:mic:1", "話者1");
    // Presentation can be toggled directly after beginRename.
    state.setRenamePresented(true);
    EXPECT_TRUE(state.renamePresented());
    state.setRenamePresented(false);
    EXPECT_FALSE(state.renamePresented());

    state.beginMerge("spk:mic:2", "話者2", {"spk:mic:1", "話者1"});
    ASSERT_TRUE(state.mergeRequest);
    EXPECT_EQ(mergeDialogMessage(*state.mergeRequest),
              "話者2の発話をすべて話者1にまとめます。元に戻すには再度話者分離を実行してください。");
    // The request id is the source ID and the target ID joined by "->".
    EXPECT_EQ(state.mergeRequest->id(), "spk:mic:2->spk:mic:1");
    state.confirmMerge(actions);
    EXPECT_EQ(merges, (std::vector<std::pair<std::string, std::string>>{{"spk:mic:2", "spk:mic:1"}}));
    EXPECT_FALSE(state.mergePresented());

    // The id uses only the two speaker IDs, in order, so a and b share an id while equality still
    // compares their labels. Reversing the direction changes the id.
    const SpeakerMergeRequest a{"x", "X", "y", "Y"}, b{"x", "other", "y", "Y"}, reverse{"y", "Y", "x", "X"};
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a, b);
    EXPECT_NE(a.id(), reverse.id());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
