/*
 * Widget tests for the library detail pane and the waveform and progress-bar widgets inside it,
 * driven by fixture recordings. The fixture builds one pane over a virtual clock, a manual
 * executor and a RecordingAudioPlayer whose fake sinks share one state. The action callbacks it
 * hands the pane only record what they receive. Each test shapes LibraryDetailInputs, passes them
 * through setInputs, then checks snapshots, texts, visibility, focus order and accessibility.
 * Playback, deferred scrolling and deferred content arrive on later turns, so tests alternate
 * executor runs with QApplication::processEvents before asserting.
 */
#include "Host/AudioDevice/FakeAudioPlaybackSink.hpp"
#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/Time/Clock.hpp"
#include "KestovyUI/Model/OperationRefusals.hpp"
#include "KestovyUI/Model/RecordingAudioPlayer.hpp"
#include "KestovyUI/Model/WaveformShaping.hpp"
#include "KestovyUI/Views/LibraryDetailPane.hpp"
#include "KestovyUI/Views/LevelStrip.hpp"
#include "KestovyUI/Views/LibraryDetailSections.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/PillButton.hpp"
#include "KestovyUI/Views/ReasonToolTip.hpp"
#include "KestovyUI/Views/ProcessingStatusBanner.hpp"
#include "KestovyUI/Views/RecordingDetailHeader.hpp"
#include "KestovyUI/Views/SignalOverview.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/TextStyle.hpp"
#include "Support/FloatWaveFile.hpp"
#include "DisabledReasonChecks.hpp"
#include "Support/ScopedTimeZone.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/UISnapshot.hpp"
#include "UIFixture/UILibraryFixture.hpp"

#include <QAccessible>
#include <QApplication>
#include <QHelpEvent>
#include <QScreen>
#include <QTextDocument>
#include <QToolTip>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

using Channel = RecordingArtifactChannel;

// Returns a copy of the first fixture recording with the given status, so a test may change it
// freely; a status the fixture lacks throws instead of yielding an empty recording.
Recording fixtureRecording(RecordingStatus status) {
    for (const auto& recording : fixture::UILibrary::recordings()) {
        if (recording.status == status) return recording;
    }
    throw std::logic_error("no such fixture recording");
}

std::vector<float> meetingLevels(std::size_t count) {
    std::vector<float> levels;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i);
        levels.push_back(static_cast<float>(0.25 + 0.2 * std::sin(t * 0.37) + 0.15 * std::sin(t * 1.3)));
    }
    return levels;
}

// Every status built here has session "s" and starts at date 1000, so its elapsed time depends
// only on the clock the test sets.
RecordingOperationStatus operation(RecordingOperationKind kind, std::optional<std::string> step,
                                   std::optional<double> progress, std::string detail) {
    RecordingOperationStatus status;
    status.sessionID = "s";
    status.kind = kind;
    status.stepText = std::move(step);
    status.progress = progress;
    status.detail = std::move(detail);
    status.startedAt = host::Date{1000};
    return status;
}

class LibraryDetailPaneTest : public ::testing::Test {
protected:
    LibraryDetailPaneTest() {
        // 754 seconds past the operations' start, which the first test reads as 経過 12:34.
        clock.setNow(host::Date{1000 + 754});
        // A fixed locale and UTC zone make the header's date text identical on every machine,
        // which the snapshots need.
        pane.header()->setDateLocale("en_US", host::TimeZone::utc());
        pane.setPalette(Palette::light());
        // A fixed size gives snapshots stable geometry; tests that study layout resize the pane
        // themselves.
        pane.setFixedSize(760, 1500);
        RecordingDetailActions actions;
        // Records the pane's proofread focus request ID as it stands when the action runs, so a
        // test can show the request was raised before the callback.
        actions.proofread = [this] { proofreadCalls.push_back(pane.proofreadLayerFocusRequestID()); };
        actions.updateTitle = [this](std::optional<std::string> title) { titles.push_back(std::move(title)); };
        actions.exportChannel = [this](Channel channel) { exported.push_back(channel); };
        actions.exportProofreading = [this](ProofreadingExportFormat format) { proofreadExports.push_back(format); };
        pane.setActions(std::move(actions));
    }

    // audioURL fails with a fixed message while failURL is set and otherwise hands back the
    // fixture wave; mixSources gives that wave for both sources, so every channel plays the same
    // file.
    AudioPlaybackControlsModel::Actions playbackActions() {
        AudioPlaybackControlsModel::Actions actions;
        actions.audioURL = [this](const Recording&, Channel, std::function<void(std::filesystem::path)> done,
                                  AudioPlaybackControlsModel::Failure failed) {
            if (failURL) {
                failed("Recording S does not have a mic artifact.");
            } else {
                done(wave);
            }
        };
        actions.mixSources = [this](const Recording&, std::function<void(std::filesystem::path, std::filesystem::path)> done,
                                    AudioPlaybackControlsModel::Failure) { done(wave, wave); };
        return actions;
    }

    // Turns on transcribe, summarize, diarize, delete, export and playback, so each test switches
    // off only what it studies; canProofread keeps its default.
    static LibraryDetailInputs inputsFor(const Recording& recording) {
        LibraryDetailInputs inputs;
        inputs.recording = recording;
        inputs.canTranscribe = inputs.canSummarize = inputs.canDiarize = inputs.canDelete = true;
        inputs.canExport = true;
        inputs.canPlayAudio = true;
        return inputs;
    }

    // Members are built in declaration order, so this zone is in force before the pane below is
    // constructed.
    test::ScopedTimeZone zone{"UTC"};  // the default titles name a local time
    test::TempDirectory folder;
    // folder is declared first, so it exists here. The lambda ignores frame and channel and writes
    // a constant 0.1; with these arguments this is the file the playback tests read as 0:30.
    std::filesystem::path wave = [this] {
        const auto path = folder / "mic.wav";
        test::writeFloatWave(path, 1000, 1, 30'000, [](std::int64_t, int) { return 0.1f; });
        return path;
    }();
    bool failURL = false;
    host::VirtualClock clock;
    host::ManualExecutor executor;
    // One state shared by every fake sink the player creates, so a test can fill it from outside
    // through FakeAudioPlaybackSink::fill.
    std::shared_ptr<host::FakeAudioPlaybackSink::Shared> sink = std::make_shared<host::FakeAudioPlaybackSink::Shared>();
    std::shared_ptr<RecordingAudioPlayer> player = RecordingAudioPlayer::make(
        executor, [this] { return std::make_unique<host::FakeAudioPlaybackSink>(sink); });
    // Declared after clock, player, wave and failURL, which the constructor and playbackActions
    // use; declaration order guarantees they already exist.
    LibraryDetailPane pane{clock, player, playbackActions()};
    // Each recorded callback appends here in call order, for the tests to compare.
    std::vector<int> proofreadCalls;
    std::vector<std::optional<std::string>> titles;
    std::vector<Channel> exported;
    std::vector<ProofreadingExportFormat> proofreadExports;
};

TEST_F(LibraryDetailPaneTest, SummarizedRecordingWithSectionsRunningBannerAndDiagnostics) {
    auto inputs = inputsFor(fixtureRecording(RecordingStatus::summarized));
    inputs.contentPreview.summaryTitle = "週次定例の要点";
    inputs.contentPreview.summarySections = {{"s1", "決定事項", "リリースは来週火曜日。\n告知文は佐藤さんが用意する。"},
                                             {"s2", "宿題", "QA 環境の <b>更新</b> を確認する。"}};
    inputs.contentPreview.summaryMarkdown = "# shown only without sections";
    inputs.contentPreview.waveformBuckets = meetingLevels(96);
    inputs.contentPreview.diagnostics = {
        {"要約は文字起こし更新前の内容です。再要約してください。", RecordingContentDiagnosticSeverity::warning,
         "summary-stale-transcript"},
        {"波形を読み込めませんでした。", RecordingContentDiagnosticSeverity::warning, "waveform-unreadable"},
        {"文字起こしを読み込めませんでした。", RecordingContentDiagnosticSeverity::error, "transcript-unreadable"}};
    // A transcription in progress: the pill is disabled, and the status carries step 3/6 and
    // progress 0.5, which drive the pill text and the half-full bar checked below.
    inputs.isTranscribing = true;
    inputs.canTranscribe = false;
    inputs.operationStatus = operation(RecordingOperationKind::transcribing, "3/6", 0.5, "文字起こししています");
    pane.setInputs(inputs);
    test::expectSnapshot(pane, "library-detail-summarized");

    EXPECT_FALSE(pane.placeholder()->isVisibleTo(&pane));
    EXPECT_EQ(pane.banner()->accessibleName().toStdString(), "文字起こし中。文字起こししています");
    EXPECT_EQ(pane.banner()->elapsedText()->label()->text().toStdString(), "経過 12:34");
    EXPECT_EQ(pane.diagnostics()->rows().size(), 2u);  // the waveform warning is not listed
    EXPECT_EQ(pane.header()->cluster()->pill(ActionPillID::transcribe)->text().toStdString(), "文字起こし中 3/6");
    // The playback chips come mix first, then mic, then speaker.
    EXPECT_EQ(pane.signalOverview()->controls()->channels(),
              (std::vector<Channel>{Channel::playbackMix, Channel::mic, Channel::speaker}));
    // The banner's bar is half full.
    EXPECT_NEAR(pane.banner()->progressBar()->indicatorRect().width(), pane.banner()->progressBar()->width() / 2.0, 1);

    // The banner's clock repaints its own label only, one second later.
    clock.advance(std::chrono::seconds(1));
    // The test calls tick itself because no timer drives the label here; 1755 - 1000 = 755 s reads
    // 12:35.
    pane.banner()->elapsedText()->tick();
    EXPECT_EQ(pane.banner()->elapsedText()->label()->text().toStdString(), "経過 12:35");
}

TEST_F(LibraryDetailPaneTest, MarkdownShownAsTypedAndTitlesStayPlain) {
    auto recording = fixtureRecording(RecordingStatus::transcribed);  // title "<b>採用面談</b> & 振り返り"
    recording.artifacts.summary = RecordingSummaryArtifacts{"summary.json", recording.createdAt};
    auto inputs = inputsFor(recording);
    inputs.canProofread = true;
    // The markdown holds ** and <i>, which the checks below expect to reach the label literally.
    inputs.contentPreview.summaryMarkdown = "## 結論\n- **採用** を進める\n- 次回 <i>面談</i> は来週";
    inputs.contentPreview.proofreadingRevisionID = "rev-1";
    pane.setPalette(Palette::dark());
    pane.setInputs(inputs);
    test::expectSnapshot(pane, "library-detail-markdown-proofread");

    EXPECT_EQ(pane.header()->titleLabel()->title().toStdString(), "<b>採用面談</b> & 振り返り");
    EXPECT_TRUE(pane.header()->revertButton()->isVisibleTo(&pane));
    const auto labels = pane.summary()->findChildren<QLabel*>();
    const auto markdown = std::find_if(labels.begin(), labels.end(), [](QLabel* label) {
        return label->text().startsWith(QStringLiteral("## 結論"));
    });
    ASSERT_NE(markdown, labels.end());
    // PlainText keeps the markup characters visible instead of rendering them.
    EXPECT_EQ((*markdown)->textFormat(), Qt::PlainText);
    EXPECT_TRUE((*markdown)->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(pane.artifactRail()->tiles()[6]->tile().isAvailable, true);

    // The text menu: the proofread variants, a divider, the three proofreading items.
    QMenu* menu = pane.header()->cluster()->textMenu();
    QStringList items;
    // Separators become an em dash, so the whole menu compares as one string.
    for (QAction* action : menu->actions()) items << (action->isSeparator() ? QStringLiteral("—") : action->text());
    EXPECT_EQ(items.join(QLatin1Char('|')).toStdString(),
              "文字起こしテキスト（校正前）|文字起こしテキスト（校正前・自分/PC音声付き）|要約テキスト|—|"
              "AI校正後テキスト|AI校正後テキスト（自分/PC音声付き）|AI校正JSON");
    // Index 0 is the first transcript item and index 6 the JSON item after the divider at 3; the
    // first goes through exportChannel, the second through exportProofreading.
    menu->actions()[0]->trigger();
    menu->actions()[6]->trigger();
    EXPECT_EQ(exported, std::vector<Channel>{Channel::transcript});
    EXPECT_EQ(proofreadExports, std::vector<ProofreadingExportFormat>{ProofreadingExportFormat::json});
    QMenu* audio = pane.header()->cluster()->audioMenu();
    ASSERT_EQ(audio->actions().size(), 1);
    EXPECT_EQ(audio->actions()[0]->objectName().toStdString(), "mic");

    // The conversation's place: filled after the saved files, told of every update.
    std::vector<int> requests;
    auto* conversation = new QLabel(QStringLiteral("conversation"));
    // The section callback fires at once with request 0 and again on later updates; it also checks
    // that the inputs it receives belong to this recording.
    pane.setConversationSection(conversation, [&](const LibraryDetailInputs& in, int request) {
        EXPECT_EQ(in.recording->sessionID, recording.sessionID);
        requests.push_back(request);
    });
    EXPECT_TRUE(pane.conversationSlot()->isVisibleTo(&pane));
    // Forces layout now, so the y positions compared next reflect real geometry.
    pane.scrollArea()->widget()->layout()->activate();
    EXPECT_GT(pane.conversationSlot()->y(), pane.artifactRail()->y());

    // The proofread pill raises the focus request before the action runs.
    pane.header()->cluster()->pill(ActionPillID::proofread)->click();
    // The click raised the request to 1 and told the conversation section before proofread ran, so
    // both vectors end with 1.
    EXPECT_EQ(proofreadCalls, std::vector<int>{1});
    EXPECT_EQ(requests, (std::vector<int>{0, 1}));
}

TEST_F(LibraryDetailPaneTest, UnreadableSummaryNoWaveformAndFailedOperation) {
    auto inputs = inputsFor(fixtureRecording(RecordingStatus::summarized));
    inputs.recording->sessionID = "20250306-100000-00000004";
    inputs.recording->artifacts.transcript.reset();
    inputs.contentPreview.diagnostics = {
        {"要約を読み込めませんでした。", RecordingContentDiagnosticSeverity::error, "summary-unreadable"}};
    // A failed diarization: step text 失敗 and no progress, so the banner drops both its bar and its
    // elapsed time.
    inputs.operationStatus = operation(RecordingOperationKind::diarizing, "失敗", std::nullopt, "この録音は別の処理中です");
    pane.setInputs(inputs);
    test::expectSnapshot(pane, "library-detail-unreadable-failed");
    EXPECT_EQ(pane.summary()->state(), SummarySectionState::unreadable);
    EXPECT_EQ(pane.banner()->accessibleName().toStdString(), "話者分離失敗。この録音は別の処理中です");
    EXPECT_FALSE(pane.banner()->progressBar()->isVisibleTo(&pane));
    EXPECT_FALSE(pane.banner()->elapsedText()->isVisibleTo(&pane));
    // With no waveform buckets and nothing loaded, the waveform keeps the plain name, without the
    // seek wording that appears once audio is loaded.
    EXPECT_EQ(pane.signalOverview()->waveform()->accessibleName().toStdString(), "音声レベル");
}

TEST_F(LibraryDetailPaneTest, LiveThenSavingThenNothingSelected) {
    auto inputs = inputsFor(fixtureRecording(RecordingStatus::recording));
    // The recording is the active capture session, which puts the live level strip in place of the
    // playback controls.
    inputs.activeSessionID = inputs.recording->sessionID;
    inputs.canPlayAudio = false;
    // Content still loading gives the summary section its loading state.
    inputs.contentPreview.isLoading = true;
    pane.setInputs(inputs);
    test::expectSnapshot(pane, "library-detail-live");
    EXPECT_TRUE(pane.signalOverview()->liveStrip()->isVisibleTo(&pane));
    EXPECT_FALSE(pane.signalOverview()->controls()->isVisibleTo(&pane));
    EXPECT_EQ(pane.summary()->state(), SummarySectionState::loading);

    // Stopping the capture swaps the live strip for the saving placeholder.
    inputs.isStoppingRecording = true;
    pane.setInputs(inputs);
    test::expectSnapshot(pane, "library-detail-saving");
    EXPECT_TRUE(pane.signalOverview()->savingPlaceholder()->isVisibleTo(&pane));
    EXPECT_FALSE(pane.signalOverview()->liveStrip()->isVisibleTo(&pane));

    // Empty inputs mean no selection: the placeholder shows and the scroll area hides.
    pane.setInputs(LibraryDetailInputs{});
    test::expectSnapshot(pane, "library-detail-empty");
    EXPECT_TRUE(pane.placeholder()->isVisibleTo(&pane));
    EXPECT_FALSE(pane.scrollArea()->isVisibleTo(&pane));
}

TEST_F(LibraryDetailPaneTest, AnotherSessionStopsPlaybackAndScrollsUp) {
    auto first = inputsFor(fixtureRecording(RecordingStatus::summarized));
    first.contentPreview.waveformBuckets = meetingLevels(96);
    pane.setInputs(first);
    pane.show();
    // Processing events lets the waveform lay out and shape its levels, counted once.
    QApplication::processEvents();
    EXPECT_EQ(pane.signalOverview()->waveform()->shapingCount(), 1u);

    pane.signalOverview()->controls()->chip(Channel::mic)->click();
    // The player keys playback by session ID and channel.
    ASSERT_EQ(player->playingKey(), first.recording->sessionID + ":mic");
    // Draining the executor and then the event loop lets the player's state reach the chip text,
    // the restart chip and the waveform's accessibility.
    executor.runUntilIdle();
    QApplication::processEvents();
    EXPECT_EQ(pane.signalOverview()->controls()->chip(Channel::mic)->text().toStdString(), "一時停止");
    EXPECT_TRUE(pane.signalOverview()->controls()->restartChip()->isVisibleTo(&pane));
    EXPECT_EQ(pane.signalOverview()->waveform()->accessibleName().toStdString(), "音声レベルとシーク");
    EXPECT_EQ(pane.signalOverview()->waveform()->accessibleValue().toStdString(), "0:00 / 0:30");
    // Progress ticks redraw; the levels are not shaped again.
    pane.setInputs(first);
    EXPECT_EQ(pane.signalOverview()->waveform()->shapingCount(), 1u);

    // Tab: header controls, the pills and menus, then the chips, then the waveform.
    std::vector<QWidget*> order;
    // Walks the focus chain from the edit button, keeping visible, enabled, tab-focusable widgets,
    // and stops at the waveform; the cap of 40 ends the walk if the chain never reaches it.
    for (QWidget* w = pane.header()->editButton(); order.size() < 40; w = w->nextInFocusChain()) {
        if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) order.push_back(w);
        if (w == pane.signalOverview()->waveform()) break;
    }
    // Index in the collected order; a widget absent from it maps to order.size(), so a comparison
    // with it fails.
    const auto at = [&](QWidget* w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
    auto* cluster = pane.header()->cluster();
    EXPECT_LT(at(pane.header()->editButton()), at(cluster->pill(ActionPillID::transcribe)));
    EXPECT_LT(at(cluster->pill(ActionPillID::transcribe)), at(cluster->pill(ActionPillID::textExport)));
    EXPECT_LT(at(cluster->pill(ActionPillID::textExport)), at(pane.signalOverview()->controls()->chip(Channel::playbackMix)));
    EXPECT_LT(at(pane.signalOverview()->controls()->chip(Channel::mic)), at(pane.signalOverview()->waveform()));
    EXPECT_EQ(order.back(), pane.signalOverview()->waveform());

    // Scroll to the bottom, shrink the pane so content stays scrollable, then park at 300 so the
    // scroll back to the top has distance to cover.
    pane.scrollArea()->verticalScrollBar()->setValue(pane.scrollArea()->verticalScrollBar()->maximum());
    pane.setFixedSize(760, 500);
    QApplication::processEvents();
    pane.scrollArea()->verticalScrollBar()->setValue(300);
    auto second = inputsFor(fixtureRecording(RecordingStatus::transcribed));
    pane.setInputs(second);
    EXPECT_EQ(player->playingKey(), std::nullopt);  // stopped
    QApplication::processEvents();                    // the scroll starts one turn later
    ASSERT_NE(pane.scrollAnimation(), nullptr);
    EXPECT_EQ(pane.scrollAnimation()->duration(), 120);
    EXPECT_EQ(pane.scrollAnimation()->easingCurve().type(), QEasingCurve::OutCubic);
    // The animation targets the widget named library-detail-top.
    const int anchor = pane.scrollArea()->widget()->findChild<QWidget*>("library-detail-top")->y();
    EXPECT_EQ(pane.scrollAnimation()->endValue().toInt(), anchor);
    // Jumping to the end of the 120 ms animation must leave the scroll bar exactly at the anchor.
    pane.scrollAnimation()->setCurrentTime(120);
    EXPECT_EQ(pane.scrollArea()->verticalScrollBar()->value(), anchor);
}

// Clicks in the waveform's last pixel and past its end while paused: the sound server
// fills the corked stream with what is left, and the player still stays paused there.
TEST_F(LibraryDetailPaneTest, APausedClickAtTheWaveformsEndStaysPausedThere) {
    using namespace std::chrono_literals;
    auto inputs = inputsFor(fixtureRecording(RecordingStatus::summarized));
    inputs.contentPreview.waveformBuckets = meetingLevels(96);
    pane.setInputs(inputs);
    pane.show();
    QApplication::processEvents();
    PillButton* chip = pane.signalOverview()->controls()->chip(Channel::mic);
    chip->click();
    // Wait until the player has buffered audio, so the second click pauses a stream that is
    // actually running.
    ASSERT_TRUE(executor.runUntil([&] { return player->bufferedVoiceCount() > 0; }));
    chip->click();
    ASSERT_TRUE(player->isPlaybackPaused());
    WaveformBars* bars = pane.signalOverview()->waveform();
    // Click positions are taken from the drawn canvas, not from the widget's edges.
    const QRect canvas = bars->canvasRect();
    const struct {
        int x;
        const char* time;
    } clicks[] = {{canvas.right(), "0:29 / 0:30"}, {canvas.right() + 6, "0:30 / 0:30"}};
    for (const auto& click : clicks) {
        SCOPED_TRACE(click.x);
        // Counted before each click, so the wait below needs a fresh end notice caused by this
        // seek.
        const auto notices = player->endNoticeCount();
        QTest::mouseClick(bars, Qt::LeftButton, {}, QPoint(click.x, 50));
        // Plays the sound server's part described above, filling the paused stream through the
        // shared sink state.
        host::FakeAudioPlaybackSink::fill(*sink, 1000);
        ASSERT_TRUE(executor.runUntil([&] { return player->endNoticeCount() > notices; }));
        // Advancing 400 ms gives any delayed reaction to the end notice time to run before the
        // checks.
        executor.advance(400ms);
        QApplication::processEvents();
        EXPECT_EQ(player->playingKey(), inputs.recording->sessionID + ":mic");
        EXPECT_TRUE(player->isPlaybackPaused());
        EXPECT_EQ(chip->text().toStdString(), "再開");
        EXPECT_EQ(bars->accessibleValue().toStdString(), click.time);
        // Either click leaves the position at the very end of the file.
        EXPECT_GT(bars->playbackFraction(), 0.99);
    }
}

TEST_F(LibraryDetailPaneTest, PlaybackStopsWhenItBecomesImpossibleAndAFailedFetchShowsItsError) {
    auto inputs = inputsFor(fixtureRecording(RecordingStatus::summarized));
    pane.setInputs(inputs);
    pane.signalOverview()->controls()->chip(Channel::mic)->click();
    ASSERT_TRUE(player->playingKey());
    inputs.canPlayAudio = false;
    // Losing canPlayAudio stops whatever is playing at this setInputs.
    pane.setInputs(inputs);
    EXPECT_FALSE(player->playingKey());

    inputs.canPlayAudio = true;
    pane.setInputs(inputs);
    // From here every audio fetch fails; the speaker chip shows the failure's own text and returns
    // to its play label.
    failURL = true;
    pane.signalOverview()->controls()->chip(Channel::speaker)->click();
    executor.runUntilIdle();
    QApplication::processEvents();
    EXPECT_EQ(pane.signalOverview()->controls()->errorLabel()->text().toStdString(),
              "Recording S does not have a mic artifact.");
    EXPECT_TRUE(pane.signalOverview()->controls()->errorLabel()->isVisibleTo(&pane));
    EXPECT_EQ(pane.signalOverview()->controls()->chip(Channel::speaker)->text().toStdString(), "PC音声を再生");
}

TEST_F(LibraryDetailPaneTest, TitleEditingCommitsAsTypedCancelsAndDropsOnAnotherSession) {
    auto inputs = inputsFor(fixtureRecording(RecordingStatus::summarized));  // generated title only
    pane.setInputs(inputs);
    pane.show();
    RecordingDetailHeader* header = pane.header();
    EXPECT_FALSE(header->revertButton()->isVisible());
    header->editButton()->click();
    ASSERT_TRUE(header->isEditingTitle());
    EXPECT_EQ(header->titleField()->text().toStdString(), "週次定例ミーティング");
    EXPECT_EQ(header->commitButton()->toolTip().toStdString(), "保存");
    // Replacing the whole field with two spaces and pressing Return commits and closes the editor.
    header->titleField()->selectAll();
    QTest::keyClicks(header->titleField(), QStringLiteral("  "));
    QTest::keyClick(header->titleField(), Qt::Key_Return);
    EXPECT_FALSE(header->isEditingTitle());
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0], std::optional<std::string>("  "));  // sent untrimmed

    header->editButton()->click();
    // A draft discarded with Escape sends nothing, and the draft returns to the shown title.
    header->titleField()->insert(QStringLiteral("捨てる"));
    QTest::keyClick(header->titleField(), Qt::Key_Escape);
    EXPECT_FALSE(header->isEditingTitle());
    EXPECT_EQ(titles.size(), 1u);
    EXPECT_EQ(header->draftTitle(), "週次定例ミーティング");

    // A new session arriving while editing ends the edit without a commit.
    header->editButton()->click();
    pane.setInputs(inputsFor(fixtureRecording(RecordingStatus::transcribed)));
    EXPECT_FALSE(header->isEditingTitle());
    EXPECT_EQ(titles.size(), 1u);
    ASSERT_TRUE(header->revertButton()->isVisible());
    EXPECT_EQ(header->revertButton()->toolTip().toStdString(), "AIタイトルに戻す");
    // Revert sends nullopt, which clears the custom title.
    header->revertButton()->click();
    EXPECT_EQ(titles.back(), std::nullopt);

    // An imported file's name came from no AI: there is nothing to go back to.
    const auto imported = fixture::UILibrary::recordings()[3];
    ASSERT_TRUE(imported.hasCustomTitle());
    pane.setInputs(inputsFor(imported));
    EXPECT_EQ(header->titleLabel()->title().toStdString(), "Imported call");
    EXPECT_FALSE(header->revertButton()->isVisible());
}

TEST_F(LibraryDetailPaneTest, NarrowPaneSplitsTheClusterAndTheRailIntoColumns) {
    // At 420 wide the cluster breaks into two rows and the rail takes the column count
    // artifactRailColumns gives for its width.
    pane.setFixedSize(420, 1600);
    pane.setInputs(inputsFor(fixtureRecording(RecordingStatus::summarized)));
    test::expectSnapshot(pane, "library-detail-narrow");
    EXPECT_TRUE(pane.header()->cluster()->isTwoRows());
    EXPECT_EQ(pane.artifactRail()->columns(), artifactRailColumns(pane.artifactRail()->width()));
    pane.show();
    // Growing to 1000 after show lets the layout react: one row of pills and at least five rail
    // columns.
    pane.setFixedSize(1000, 1500);
    QApplication::processEvents();
    EXPECT_FALSE(pane.header()->cluster()->isTwoRows());
    EXPECT_GE(pane.artifactRail()->columns(), 5);
}

// What this system lacks disables an action: its pill says why to the pointer and to
// assistive tools, and the line under the pills says it to everyone.
TEST_F(LibraryDetailPaneTest, ActionsDisabledBySetUpSayWhyOnThePillAndUnderIt) {
    // Two long reasons, one per disabled pill; the summary one is long enough that the hover check
    // below expects at least three wrapped lines.
    const std::string noEndpoint = summaryEndpointMissingMessage.data();
    const std::string noLanguage = "この環境の音声認識が文字起こしできる言語はEnglishだけです（日本語は文字起こしできません）。";
    auto inputs = inputsFor(fixtureRecording(RecordingStatus::summarized));
    inputs.canTranscribe = inputs.canSummarize = false;
    inputs.transcriptionUnavailableMessage = noLanguage;
    inputs.summaryUnavailableMessage = noEndpoint;
    pane.setInputs(inputs);
    test::expectSnapshot(pane, "library-detail-set-up-missing");

    ActionCluster* cluster = pane.header()->cluster();
    // Each disabled pill carries its reason twice: wrapped for the tooltip, raw for assistive
    // tools.
    for (const auto& [id, message] : {std::pair{ActionPillID::transcribe, noLanguage},
                                      std::pair{ActionPillID::summarize, noEndpoint}}) {
        PillButton* pill = cluster->pill(id);
        EXPECT_FALSE(pill->isEnabled());
        EXPECT_EQ(pill->toolTip(), wrappedToolTip(message));
        EXPECT_EQ(pill->accessibleDescription().toStdString(), message);
    }

    // The long reason, hovered: wrapped beside the pointer, not one line pushed to the
    // screen's edge.
    pane.show();
    PillButton* summarize = cluster->pill(ActionPillID::summarize);
    const QRect screen = summarize->screen()->geometry();
    // 150 px from the screen's right edge, where a one-line tooltip would be pushed against the
    // edge instead of sitting by the pointer.
    const QPoint pointer(screen.right() - 150, screen.top() + 100);
    // Sending the tooltip help event directly shows the tip without a hover delay.
    QHelpEvent hover(QEvent::ToolTip, summarize->mapFromGlobal(pointer), pointer);
    QApplication::sendEvent(summarize, &hover);
    QWidget* tip = nullptr;
    // QTipLabel is the class of Qt's tooltip window; the last visible one is kept.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->inherits("QTipLabel") && widget->isVisible()) tip = widget;
    }
    ASSERT_NE(tip, nullptr) << "no tooltip shown";
    // At most 620 wide and at least three lines tall means wrapped; within 30 and 40 px of the
    // pointer means it stayed beside it.
    EXPECT_LE(tip->width(), 620) << "one long line";
    EXPECT_GE(tip->height(), 3 * tip->fontMetrics().lineSpacing()) << "not wrapped";
    EXPECT_LE(std::abs(tip->geometry().right() - pointer.x()), 30) << "not beside the pointer";
    EXPECT_LE(std::abs(tip->y() - pointer.y()), 40) << "not beside the pointer";
    QToolTip::hideText();
    // A short one stays on one line.
    QToolTip::showText(pointer, wrappedToolTip("話者分離には文字起こしが必要です"), summarize);
    tip = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->inherits("QTipLabel") && widget->isVisible()) tip = widget;
    }
    ASSERT_NE(tip, nullptr);
    // A short reason, wrapped the same way, must stay under two lines.
    EXPECT_LT(tip->height(), 2 * tip->fontMetrics().lineSpacing()) << "a short reason broken in two";
    QToolTip::hideText();
    pane.hide();

    // The summary reason names both settings keys and the defaults file where they are set.
    EXPECT_NE(noEndpoint.find("settings.summaryModelBaseURL"), std::string::npos);
    EXPECT_NE(noEndpoint.find("settings.summaryModelName"), std::string::npos);
    EXPECT_NE(noEndpoint.find("~/.config/Kestovy/defaults.json"), std::string::npos);
    StyledLabel* note = pane.header()->setupNote();
    EXPECT_TRUE(note->isVisibleTo(&pane));
    // The note under the pills lists both reasons, transcription first, one per line, and sits
    // below the cluster.
    EXPECT_EQ(note->text().toStdString(), noLanguage + "\n" + noEndpoint);
    EXPECT_GT(note->y(), cluster->y());

    // Set up, the actions run and say nothing more.
    inputs.canTranscribe = inputs.canSummarize = true;
    // With the flags restored and the reasons cleared, tooltip, description and note all
    // disappear.
    inputs.transcriptionUnavailableMessage.reset();
    inputs.summaryUnavailableMessage.reset();
    pane.setInputs(inputs);
    EXPECT_TRUE(cluster->pill(ActionPillID::summarize)->toolTip().isEmpty());
    EXPECT_TRUE(cluster->pill(ActionPillID::summarize)->accessibleDescription().isEmpty());
    EXPECT_FALSE(note->isVisibleTo(&pane));

    // Every grey pill says why, to the pointer and to assistive tools.
    inputs = inputsFor(fixtureRecording(RecordingStatus::ready));
    // A ready recording without a transcript while a capture runs disables several pills for
    // different reasons, proofread among them because of the capture.
    inputs.recording->artifacts.transcript.reset();
    inputs.canTranscribe = inputs.canSummarize = inputs.canProofread = inputs.canDiarize = false;
    inputs.blockers.captureActive = true;
    inputs.blockers.proofreadingConfigured = true;
    pane.setInputs(inputs);
    EXPECT_EQ(cluster->pill(ActionPillID::proofread)->accessibleDescription().toStdString(),
              actionBlockedByCaptureReason);
    // Pill IDs 0 to 7 are walked by casting; for each, an empty description must match enabled,
    // and a disabled pill's tooltip must look like rich text.
    for (int i = 0; i < 8; ++i) {
        PillButton* pill = cluster->pill(static_cast<ActionPillID>(i));
        EXPECT_EQ(pill->accessibleDescription().isEmpty(), pill->isEnabled()) << pill->accessibleName().toStdString();
        EXPECT_TRUE(pill->isEnabled() || Qt::mightBeRichText(pill->toolTip())) << pill->accessibleName().toStdString();
    }

    // The running pill, grey while its operation runs, says so with the step.
    inputs = inputsFor(fixtureRecording(RecordingStatus::transcribing));
    inputs.isTranscribing = true;
    inputs.canTranscribe = false;
    inputs.operationStatus = RecordingOperationStatus{inputs.recording->sessionID, RecordingOperationKind::transcribing,
                                                      "文字起こししています", 0.6, "5/6", {}};
    pane.setInputs(inputs);
    PillButton* running = cluster->pill(ActionPillID::transcribe);
    EXPECT_EQ(running->text().toStdString(), "文字起こし中 5/6");
    // The running pill's reason quotes the operation's step text.
    test::expectDisabledFor(*running, "文字起こしを実行中です（文字起こししています 5/6）");
}

// Records a paste or a broken writer can leave: the pane shows a bounded part of each.
TEST_F(LibraryDetailPaneTest, HostileRecordsShowABoundedTitleAndDiagnostics) {
    auto recording = fixtureRecording(RecordingStatus::transcribed);
    // Past the rename field's own maximum, and far past what two lines hold.
    std::string title;
    while (title.size() < 3 * DetailTitleLabel::maxTitleBytes) title += "長い会議のタイトル ";
    // The title repeats a phrase until it reaches three times maxTitleBytes.
    recording.customTitle = title;
    auto inputs = inputsFor(recording);
    // 300 warnings, far more than the list shows.
    for (int i = 0; i < 300; ++i) {
        inputs.contentPreview.diagnostics.emplace_back("録音中に音声が途切れました (" + std::to_string(i) + ")",
                                                       RecordingContentDiagnosticSeverity::warning,
                                                       "capture-gap-" + std::to_string(i));
    }
    // A diagnostic message of a megabyte, and notes that are never listed.
    inputs.contentPreview.diagnostics.emplace_back(std::string(1 << 20, 'x'), RecordingContentDiagnosticSeverity::error,
                                                   "transcript-huge");
    // 1000 notes, which are not listed and do not count toward the overflow.
    for (int i = 0; i < 1000; ++i) {
        inputs.contentPreview.diagnostics.emplace_back("note", RecordingContentDiagnosticSeverity::note,
                                                       "dictionary-" + std::to_string(i));
    }
    pane.setInputs(inputs);
    test::expectSnapshot(pane, "library-detail-hostile");

    DetailTitleLabel* titleLabel = pane.header()->titleLabel();
    // The shown title is cut to at most maxTitleBytes of UTF-8, and its accessible name ends with
    // an ellipsis, U+2026.
    EXPECT_LE(static_cast<std::size_t>(titleLabel->title().toUtf8().size()), DetailTitleLabel::maxTitleBytes);
    EXPECT_TRUE(titleLabel->accessibleName().endsWith(QChar(0x2026)));
    // The long title fits at 0.82 of the 30 px base, 24.6 px.
    EXPECT_DOUBLE_EQ(titleLabel->fittedPixelSize(), 30 * 0.82);
    QFont smallest = systemFont(30, QFont::DemiBold);
    smallest.setPixelSize(25);
    // Height is capped at two lines of the 30 px demibold face set to 25 px.
    EXPECT_EQ(titleLabel->heightForWidth(titleLabel->width()), 2 * QFontMetrics(smallest).lineSpacing());

    const auto rows = pane.diagnostics()->rows();
    // Listed are the 300 warnings plus the megabyte error, 301 in all; with 281 counted as more,
    // maxShownContentDiagnostics rows means 20 shown.
    ASSERT_EQ(rows.size(), maxShownContentDiagnostics);
    EXPECT_TRUE(pane.diagnostics()->moreLabel()->isVisibleTo(&pane));
    EXPECT_EQ(pane.diagnostics()->moreLabel()->text().toStdString(), "ほか281件");

    // Another record reuses the rows; a short list hides the count.
    auto calm = inputsFor(fixtureRecording(RecordingStatus::summarized));
    calm.contentPreview.diagnostics = {{"要約は古い内容です。", RecordingContentDiagnosticSeverity::warning, "summary-stale-a"}};
    // The calm record reuses the rows: one row shown and the more-count hidden.
    pane.setInputs(calm);
    EXPECT_EQ(pane.diagnostics()->rows().size(), 1u);
    EXPECT_FALSE(pane.diagnostics()->moreLabel()->isVisibleTo(&pane));
    // The short fixture title replaces the long one.
    EXPECT_LT(pane.header()->titleLabel()->title().size(), 100);
}

TEST(WaveformBarsWidget, DraggingSeeksToTheClampedFractionOnlyWhenEnabled) {
    WaveformBars bars;
    bars.resize(420, 104);
    bars.setValues(meetingLevels(96));
    std::vector<double> seeks;
    bars.setSeekAction([&](double fraction) { seeks.push_back(fraction); });
    // Before setPlayback nothing is loaded, so pressing seeks nothing.
    QTest::mousePress(&bars, Qt::LeftButton, {}, QPoint(100, 50));
    EXPECT_TRUE(seeks.empty());  // nothing loaded

    // Loaded at a quarter with seeking enabled.
    bars.setPlayback(0.25, std::string("0:15 / 1:00"), true);
    const QRect canvas = bars.canvasRect();
    // A press at a quarter of the canvas width seeks about 0.25.
    QTest::mousePress(&bars, Qt::LeftButton, {}, QPoint(canvas.left() + canvas.width() / 4, 50));
    // A drag 80 px past the right edge clamps to 1.0; the move back to x = -30 clamps to 0.0.
    QMouseEvent drag(QEvent::MouseMove, QPointF(canvas.right() + 80, 50), bars.mapToGlobal(QPointF(canvas.right() + 80, 50)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&bars, &drag);
    QMouseEvent back(QEvent::MouseMove, QPointF(-30, 50), bars.mapToGlobal(QPointF(-30, 50)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&bars, &back);
    ASSERT_EQ(seeks.size(), 3u);
    EXPECT_NEAR(seeks[0], 0.25, 0.01);
    EXPECT_EQ(seeks[1], 1.0);
    EXPECT_EQ(seeks[2], 0.0);
    EXPECT_EQ(bars.accessibleName().toStdString(), "音声レベルとシーク");
    EXPECT_EQ(bars.accessibleDescription().toStdString(), "クリックまたはドラッグで再生位置を移動できます。");
    // setPlayback and the seeks left the shaping count at 1.
    EXPECT_EQ(bars.shapingCount(), 1u);

    bars.setPalette(Palette::light());
    bars.setFixedSize(420, 104);
    test::expectSnapshot(bars, "waveform-bars-playing");
    // A quarter played: bars up to the played one in the active colour, the rest idle.
    const QImage image = bars.grab().toImage();
    const QRect canvasArea = bars.canvasRect();
    // Recomputes the layout the widget drew, at the same 0.25, so bars can be picked by index.
    const auto layout = waveformLayout(bars.displayValues(), canvasArea.width(), canvasArea.height(), 0.25);
    const auto colourAt = [&](const WaveformBarRect& bar) {
        // Samples the middle of a bar at row 46 of the canvas, inside the bars.
        return image.pixelColor(canvasArea.left() + static_cast<int>(bar.x + bar.width / 2), canvasArea.top() + 46);
    };
    // A quarter of 96 bars is 24, so bar 20 is played and bar 60 is not.
    const QColor played = colourAt(layout.bars[20]);
    const QColor idle = colourAt(layout.bars[60]);
    EXPECT_TRUE(layout.bars[20].active);
    EXPECT_FALSE(layout.bars[60].active);
    EXPECT_GT(played.blue() - played.red(), 80);  // the accent
    EXPECT_LT(std::abs(idle.blue() - idle.red()), 20);  // a grey
}

TEST(WaveformBarsWidget, AssistiveToolsReadThePositionAsTextAndAsAValueTheySet) {
    WaveformBars bars;
    bars.resize(420, 104);
    bars.setValues(meetingLevels(96));
    std::vector<double> seeks;
    bars.setSeekAction([&](double fraction) { seeks.push_back(fraction); });
    QAccessibleInterface* card = QAccessible::queryAccessibleInterface(&bars);
    ASSERT_NE(card, nullptr);
    // The position is exposed as a value in 0..1 as well as text.
    QAccessibleValueInterface* value = card->valueInterface();
    ASSERT_NE(value, nullptr) << "the position is a value, not only a text";
    EXPECT_EQ(value->minimumValue().toDouble(), 0.0);
    EXPECT_EQ(value->maximumValue().toDouble(), 1.0);
    EXPECT_EQ(value->currentValue().toDouble(), 0.0);
    // Setting a value before anything is loaded must not seek.
    value->setCurrentValue(0.5);
    EXPECT_TRUE(seeks.empty()) << "nothing loaded: no seeking";
    // The time is also the card's text, which is what a screen reader says.
    QAccessibleTextInterface* text = card->textInterface();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->characterCount(), 0);

    // Once loaded, the value follows the fraction and the text is the time.
    bars.setPlayback(0.25, std::string("0:01 / 0:03"), true);
    EXPECT_DOUBLE_EQ(value->currentValue().toDouble(), 0.25);
    EXPECT_EQ(card->text(QAccessible::Value).toStdString(), "0:01 / 0:03");
    EXPECT_EQ(text->text(0, text->characterCount()).toStdString(), "0:01 / 0:03");
    // Offset 7 skips "0:01 / ", and -1 reads to the end, leaving 0:03.
    EXPECT_EQ(text->text(7, -1).toStdString(), "0:03");
    EXPECT_EQ(card->role(), QAccessible::Slider);
    // 1.5 is clamped before seeking, so 1.0 is sent.
    value->setCurrentValue(1.5);
    EXPECT_EQ(seeks, std::vector<double>{1.0});
}

// The content waits for the placeholder's first paint to reach the screen; what the
// pane was given before, a selection included, reaches the content when it is made.
TEST(LibraryDetailPaneContent, MadeSoonAfterTheFirstPaintWithWhatCameBefore) {
    host::VirtualClock clock;
    host::ManualExecutor executor;
    auto sink = std::make_shared<host::FakeAudioPlaybackSink::Shared>();
    auto player = RecordingAudioPlayer::make(executor, [sink] { return std::make_unique<host::FakeAudioPlaybackSink>(sink); });
    LibraryDetailPane pane(clock, player, AudioPlaybackControlsModel::Actions{});
    pane.setFixedSize(760, 900);
    int proofreads = 0;
    RecordingDetailActions actions;
    actions.proofread = [&] { ++proofreads; };
    pane.setActions(std::move(actions));
    // Reduce motion is set before the content exists and must still reach the banner's bar later.
    pane.setReduceMotion(true);
    std::vector<int> requests;
    auto* conversation = new QLabel(QStringLiteral("conversation"));
    // Registered before the content exists; the callback must not fire until the content is made.
    pane.setConversationSection(conversation, [&](const LibraryDetailInputs&, int request) { requests.push_back(request); });
    LibraryDetailInputs inputs;
    inputs.recording = fixtureRecording(RecordingStatus::transcribed);
    inputs.recording->customTitle = "振り返り";
    inputs.canProofread = true;
    inputs.operationStatus = operation(RecordingOperationKind::transcribing, std::nullopt, std::nullopt, "文字起こししています");
    inputs.contentPreview.diagnostics = {
        {"文字起こしを読み込めませんでした。", RecordingContentDiagnosticSeverity::error, "transcript-unreadable"}};
    // Title, status, diagnostic and proofread permission are all given before the content exists
    // and must reach it.
    pane.setInputs(inputs);
    EXPECT_FALSE(pane.hasContent());
    EXPECT_TRUE(pane.placeholder()->isVisibleTo(&pane));
    EXPECT_TRUE(requests.empty());

    (void)pane.grab();
    // The offscreen grab paints without reaching the screen, so the content is still not made.
    EXPECT_FALSE(pane.hasContent());
    pane.show();
    QApplication::processEvents();     // the turn after the paint
    QApplication::sendPostedEvents();  // what was queued by then, and the content last
    ASSERT_TRUE(pane.hasContent());
    EXPECT_FALSE(pane.placeholder()->isVisibleTo(&pane));
    EXPECT_TRUE(pane.scrollArea()->isVisibleTo(&pane));
    EXPECT_EQ(pane.header()->titleLabel()->title().toStdString(), "振り返り");
    EXPECT_TRUE(pane.diagnostics()->isVisibleTo(&pane));
    EXPECT_EQ(conversation->parentWidget(), pane.conversationSlot());
    EXPECT_TRUE(pane.conversationSlot()->isVisibleTo(&pane));
    // The section callback runs once, with request 0, when the content is made.
    EXPECT_EQ(requests, std::vector<int>{0});
    pane.scrollArea()->widget()->layout()->activate();
    ASSERT_GT(pane.banner()->progressBar()->width(), 100);
    // 1050 ms is a full slide for an animated bar, as the progress-bar test shows; here the
    // indicator must not move.
    clock.advance(std::chrono::milliseconds(1050));
    EXPECT_EQ(pane.banner()->progressBar()->indicatorRect().left(), 0);  // resting: reduce motion
    // The click uses the actions set earlier: the proofread callback runs and the section gets
    // request 1.
    pane.header()->cluster()->pill(ActionPillID::proofread)->click();
    EXPECT_EQ(proofreads, 1);
    EXPECT_EQ(requests, (std::vector<int>{0, 1}));
}

TEST(OperationProgressBarWidget, FillSlideAndReducedMotion) {
    host::VirtualClock clock;
    OperationProgressBar bar(clock);
    bar.resize(300, 4);
    bar.setProgress(0.0);
    // Zero progress still draws a 4 px indicator.
    EXPECT_EQ(bar.indicatorRect().width(), 4);
    // No progress makes the bar indeterminate and starts the animation.
    bar.setProgress(std::nullopt);
    EXPECT_TRUE(bar.isAnimating());
    EXPECT_DOUBLE_EQ(bar.indicatorRect().width(), 84);  // 0.28 of 300
    clock.advance(std::chrono::milliseconds(1050));
    // 300 - 84 = 216 is the far end for an 84 px segment.
    EXPECT_NEAR(bar.indicatorRect().left(), 216, 1e-6);  // the far end after one slide
    // Reduce motion stops the slide with the segment at the left.
    bar.setReduceMotion(true);
    EXPECT_EQ(bar.indicatorRect().left(), 0);
    // Going through a determinate value and back while reduce motion is on leaves the bar not
    // animating.
    bar.setProgress(1.0);
    bar.setProgress(std::nullopt);
    EXPECT_FALSE(bar.isAnimating());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
