#pragma once

#include "KestovyUI/Model/AudioPlaybackControlsModel.hpp"
#include "KestovyUI/Model/LibraryDetailViewState.hpp"
#include "KestovyUI/Model/ModelChangeNotifier.hpp"
#include "KestovyUI/Views/ChangeBridge.hpp"
#include "KestovyUI/Views/RecordingDetailHeader.hpp"

#include <QEvent>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QPropertyAnimation;
class QScrollArea;
class QVBoxLayout;

namespace host {
class Clock;
}

namespace kestovy {
class LiveWaveformViewModel;
class RecordingAudioPlayer;
}  // namespace kestovy

namespace kestovy::ui {

class ArtifactRail;
class ContentDiagnosticsSection;
class EmptyLibraryDetailView;
class ProcessingStatusBanner;
class SignalOverview;
class SummaryDetailSection;

// The library window's right-hand pane for the selected recording: header and
// actions, the operation banner, diagnostics, summary, the audio card, the saved
// files and a slot for the conversation. Without a selection, a placeholder. Each
// section is rebuilt only when what it shows changed. The pane owns the one audio
// player its chips and waveform share: another session, or playback becoming
// impossible, stops it. Only the placeholder is made with the pane: the rest, whose
// fonts and parts cost more than the library's first rows, is made on first need (an
// accessor below) or soon after the placeholder first paints. Inputs given before
// are kept and shown then; the placeholder stands in meanwhile.
class LibraryDetailPane : public QWidget {
public:
    LibraryDetailPane(const host::Clock& clock, std::shared_ptr<RecordingAudioPlayer> player,
                      AudioPlaybackControlsModel::Actions playbackActions, QWidget* parent = nullptr);
    ~LibraryDetailPane() override;

    // The header's proofread pill first raises the focus request, then proofreads.
    void setActions(RecordingDetailActions actions);
    void setInputs(const LibraryDetailInputs& inputs);
    // Cuts each title of a record the pane keeps to the rename field's maximum.
    static void boundTitles(Recording& recording);

private:
    // Keeps what later updates of the sections need of the inputs.
    void keepInputs(const LibraryDetailInputs& inputs);

public:
    // The live levels the audio card shows while its recording is captured.
    void setLiveWaveform(LiveWaveformViewModel* liveWaveform);
    void setReduceMotion(bool reduceMotion);

    // Raises the request number the conversation section acts on once, then proofreads.
    void proofreadAndFocusProofreadingLayer();
    int proofreadLayerFocusRequestID() const { return focusRequestID_; }
    // Puts the conversation section in its place after the saved files; the pane owns
    // it and calls `update` with its inputs and the current focus request number on
    // every change of either (its re-proofread control calls
    // proofreadAndFocusProofreadingLayer). None empties the place.
    using ConversationUpdate = std::function<void(const LibraryDetailInputs& inputs, int focusRequestID)>;
    void setConversationSection(QWidget* section, ConversationUpdate update);

    static constexpr const char* detailTopAnchorID = "library-detail-top";

    const LibraryDetailInputs& inputs() const { return inputs_; }
    RecordingAudioPlayer& player() const { return *player_; }
    EmptyLibraryDetailView* placeholder() const { return placeholder_; }
    // Each of these makes the content if it is not made yet.
    QScrollArea* scrollArea() { return made().scroll_; }
    RecordingDetailHeader* header() { return made().header_; }
    ProcessingStatusBanner* banner() { return made().banner_; }
    ContentDiagnosticsSection* diagnostics() { return made().diagnostics_; }
    SummaryDetailSection* summary() { return made().summary_; }
    SignalOverview* signalOverview() { return made().signal_; }
    ArtifactRail* artifactRail() { return made().rail_; }
    QWidget* conversationSlot() { return made().conversationSlot_; }
    bool hasContent() const { return scroll_ != nullptr; }
    // The scroll to the top under way after a change of session; none when idle.
    QPropertyAnimation* scrollAnimation() const { return scrollAnimation_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    static QEvent::Type makeContentEventType();
    LibraryDetailPane& made();
    void makeContent();
    // Shows the kept inputs, which hold a recording, in the content.
    void showInputs(const ContentDiagnosticsListing& listing);
    void scrollDetailToTop();

    const host::Clock& clock_;
    std::shared_ptr<RecordingAudioPlayer> player_;
    std::shared_ptr<AudioPlaybackControlsModel> controls_;
    RecordingDetailActions userActions_;
    RecordingDetailActions headerActions_;
    LibraryDetailInputs inputs_;
    bool shown_ = false;
    int focusRequestID_ = 0;
    ConversationUpdate conversationUpdate_;

    ChangeBridge playerChanges_;
    ChangeBridge levelChanges_;
    ModelChangeNotifier::Subscription playerSubscription_;
    ModelChangeNotifier::Subscription levelSubscription_;
    LiveWaveformViewModel* liveWaveform_ = nullptr;
    bool reduceMotion_ = false;
    // The conversation section given before the content is made; the slot takes it then.
    QWidget* pendingConversation_ = nullptr;
    // What the kept inputs' recording shows in the diagnostics while the content waits to be made.
    std::optional<ContentDiagnosticsListing> pendingListing_;

    EmptyLibraryDetailView* placeholder_;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* topAnchor_ = nullptr;
    RecordingDetailHeader* header_ = nullptr;
    ProcessingStatusBanner* banner_ = nullptr;
    ContentDiagnosticsSection* diagnostics_ = nullptr;
    SummaryDetailSection* summary_ = nullptr;
    SignalOverview* signal_ = nullptr;
    ArtifactRail* rail_ = nullptr;
    QWidget* conversationSlot_ = nullptr;
    QPropertyAnimation* scrollAnimation_ = nullptr;
};

}  // namespace kestovy::ui
