#include "KestovyUI/Views/LibraryDetailPane.hpp"

#include "KestovyUI/Model/LiveWaveform.hpp"
#include "KestovyUI/Model/RecordingAudioPlayer.hpp"
#include "KestovyUI/Views/LibraryDetailSections.hpp"
#include "KestovyUI/Views/PillButton.hpp"
#include "KestovyUI/Views/ProcessingStatusBanner.hpp"
#include "KestovyUI/Views/SignalOverview.hpp"

#include <QCoreApplication>
#include <QEasingCurve>
#include <QEvent>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace kestovy::ui {

namespace {

// The longest title the rename field takes (its 32,767 characters, three bytes each at
// most). A record may hold far more; past this nothing shows or can be edited, so the
// pane's own copies (header, title, drafts) stay small whatever the record holds.
constexpr std::size_t maxTitleBytes = 3 * 32'767;

void boundTitle(std::string& title) {
    if (title.size() <= maxTitleBytes) return;
    std::size_t end = maxTitleBytes;
    while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
    title.resize(end);
}

}  // namespace

void LibraryDetailPane::boundTitles(Recording& recording) {
    if (recording.customTitle) boundTitle(*recording.customTitle);
    if (recording.generatedTitle) boundTitle(*recording.generatedTitle);
    if (recording.title) boundTitle(*recording.title);
}

void LibraryDetailPane::keepInputs(const LibraryDetailInputs& inputs) {
    // Everything but the diagnostics, which only the listing needs and which a record
    // may hold by the hundred thousand: copying them on every update would cost more
    // than the whole pane.
    inputs_.contentPreview = previewWithoutDiagnostics(inputs.contentPreview);
    inputs_.diagnosticsListing.reset();
    // The capture's warnings and notes reach the pane as the preview's diagnostics; the
    // header and the cards never read them, so their copies of the record stay small
    // however many a record holds.
    inputs_.recording.reset();
    if (inputs.recording) {
        inputs_.recording = recordingWithoutCaptureMessages(*inputs.recording);
        boundTitles(*inputs_.recording);
    }
    inputs_.activeSessionID = inputs.activeSessionID;
    inputs_.canTranscribe = inputs.canTranscribe;
    inputs_.canSummarize = inputs.canSummarize;
    inputs_.canProofread = inputs.canProofread;
    inputs_.canDiarize = inputs.canDiarize;
    inputs_.isTranscribing = inputs.isTranscribing;
    inputs_.isSummarizing = inputs.isSummarizing;
    inputs_.isProofreading = inputs.isProofreading;
    inputs_.isDiarizing = inputs.isDiarizing;
    inputs_.isExporting = inputs.isExporting;
    inputs_.operationStatus = inputs.operationStatus;
    inputs_.canExport = inputs.canExport;
    inputs_.canPlayAudio = inputs.canPlayAudio;
    inputs_.canDelete = inputs.canDelete;
    inputs_.isStoppingRecording = inputs.isStoppingRecording;
    inputs_.transcriptionUnavailableMessage = inputs.transcriptionUnavailableMessage;
    inputs_.summaryUnavailableMessage = inputs.summaryUnavailableMessage;
    inputs_.blockers = inputs.blockers;
}

LibraryDetailPane::LibraryDetailPane(const host::Clock& clock, std::shared_ptr<RecordingAudioPlayer> player,
                                     AudioPlaybackControlsModel::Actions playbackActions, QWidget* parent)
    : QWidget(parent),
      clock_(clock),
      player_(std::move(player)),
      controls_(AudioPlaybackControlsModel::make(*player_, std::move(playbackActions))) {
    setProperty("uiKind", QStringLiteral("LibraryDetailPane"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    placeholder_ = new EmptyLibraryDetailView(this);
    outer->addWidget(placeholder_);
    placeholder_->installEventFilter(this);

    controls_->setOnChange([this] {
        if (signal_ != nullptr) signal_->refreshPlayback();
    });
    QObject::connect(&playerChanges_, &ChangeBridge::changed, this, [this] {
        if (signal_ != nullptr) signal_->refreshPlayback();
    });
    playerSubscription_ = player_->changed().subscribe(playerChanges_.notifier());
    QObject::connect(&levelChanges_, &ChangeBridge::changed, this, [this] {
        if (liveWaveform_ != nullptr && signal_ != nullptr) signal_->setLiveLevels(liveWaveform_->snapshot().values);
    });
}

bool LibraryDetailPane::eventFilter(QObject* watched, QEvent* event) {
    if (watched == placeholder_ && event->type() == QEvent::Paint) {
        placeholder_->removeEventFilter(this);
        // One turn after this paint, and then behind what the window queued meanwhile: a
        // paint it asked for, the first rows' say, waits at the same low priority.
        QTimer::singleShot(0, this, [this] {
            QCoreApplication::postEvent(this, new QEvent(makeContentEventType()), Qt::LowEventPriority);
        });
    }
    return QWidget::eventFilter(watched, event);
}

bool LibraryDetailPane::event(QEvent* event) {
    if (event->type() == makeContentEventType()) {
        makeContent();
        return true;
    }
    return QWidget::event(event);
}

QEvent::Type LibraryDetailPane::makeContentEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

LibraryDetailPane& LibraryDetailPane::made() {
    makeContent();
    return *this;
}

void LibraryDetailPane::makeContent() {
    if (scroll_ != nullptr) return;
    placeholder_->removeEventFilter(this);
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setFocusPolicy(Qt::NoFocus);
    content_ = new QWidget;
    content_->setProperty("uiKind", QStringLiteral("LibraryDetailContent"));
    auto* stack = new QVBoxLayout(content_);
    stack->setContentsMargins(28, 28, 28, 28);
    stack->setSpacing(22);
    topAnchor_ = new QWidget(content_);
    topAnchor_->setObjectName(QString::fromLatin1(detailTopAnchorID));
    topAnchor_->setFixedHeight(0);
    stack->addWidget(topAnchor_);
    header_ = new RecordingDetailHeader(clock_, content_);
    banner_ = new ProcessingStatusBanner(clock_, content_);
    diagnostics_ = new ContentDiagnosticsSection(content_);
    summary_ = new SummaryDetailSection(content_);
    signal_ = new SignalOverview(clock_, *player_, controls_, content_);
    rail_ = new ArtifactRail(content_);
    conversationSlot_ = new QWidget(content_);
    conversationSlot_->setProperty("uiKind", QStringLiteral("ConversationSlot"));
    auto* slotLayout = new QVBoxLayout(conversationSlot_);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    conversationSlot_->hide();
    for (QWidget* section : {static_cast<QWidget*>(header_), static_cast<QWidget*>(banner_),
                             static_cast<QWidget*>(diagnostics_), static_cast<QWidget*>(summary_),
                             static_cast<QWidget*>(signal_), static_cast<QWidget*>(rail_), conversationSlot_}) {
        stack->addWidget(section);
    }
    stack->addStretch(1);
    // The anchor's zero height still takes one spacing; the header starts at 28.
    stack->setContentsMargins(28, 28 - 22, 28, 28);
    scroll_->setWidget(content_);
    scroll_->hide();
    layout()->addWidget(scroll_);
    banner_->hide();
    diagnostics_->hide();

    header_->setActions(&headerActions_);
    banner_->setReduceMotion(reduceMotion_);
    if (liveWaveform_ != nullptr) signal_->setLiveLevels(liveWaveform_->snapshot().values);
    // Shown and told of the inputs with the rest, below.
    if (pendingConversation_ != nullptr) slotLayout->addWidget(std::exchange(pendingConversation_, nullptr));
    if (pendingListing_) showInputs(*std::exchange(pendingListing_, std::nullopt));
}

LibraryDetailPane::~LibraryDetailPane() {
    // Nothing the player or the fetches report may reach the widgets going away.
    controls_->setOnChange({});
    playerSubscription_.reset();
    levelSubscription_.reset();
    delete pendingConversation_;
}

void LibraryDetailPane::setActions(RecordingDetailActions actions) {
    userActions_ = std::move(actions);
    headerActions_ = userActions_;
    headerActions_.proofread = [this] { proofreadAndFocusProofreadingLayer(); };
}

void LibraryDetailPane::proofreadAndFocusProofreadingLayer() {
    ++focusRequestID_;
    if (conversationUpdate_ && inputs_.recording) conversationUpdate_(inputs_, focusRequestID_);
    if (userActions_.proofread) userActions_.proofread();
}

void LibraryDetailPane::setConversationSection(QWidget* section, ConversationUpdate update) {
    if (scroll_ == nullptr) {
        delete std::exchange(pendingConversation_, section);
        conversationUpdate_ = section != nullptr ? std::move(update) : ConversationUpdate{};
        return;
    }
    QLayout* slotLayout = conversationSlot_->layout();
    while (QLayoutItem* item = slotLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    conversationUpdate_ = section != nullptr ? std::move(update) : ConversationUpdate{};
    if (section != nullptr) slotLayout->addWidget(section);
    conversationSlot_->setVisible(section != nullptr && inputs_.recording.has_value());
    if (conversationUpdate_ && inputs_.recording) conversationUpdate_(inputs_, focusRequestID_);
}

void LibraryDetailPane::setLiveWaveform(LiveWaveformViewModel* liveWaveform) {
    liveWaveform_ = liveWaveform;
    levelSubscription_.reset();
    if (liveWaveform_ == nullptr) return;
    levelSubscription_ = liveWaveform_->subscribe(levelChanges_.notifier());
    if (signal_ != nullptr) signal_->setLiveLevels(liveWaveform_->snapshot().values);
}

void LibraryDetailPane::setReduceMotion(bool reduceMotion) {
    reduceMotion_ = reduceMotion;
    if (banner_ != nullptr) banner_->setReduceMotion(reduceMotion);
}

void LibraryDetailPane::setInputs(const LibraryDetailInputs& inputs) {
    const auto sessionOf = [](const LibraryDetailInputs& in) {
        return in.recording ? std::optional<std::string>(in.recording->sessionID) : std::nullopt;
    };
    const bool first = !shown_;
    const auto previousSession = sessionOf(inputs_);
    const bool previousCanPlay = inputs_.canPlayAudio;
    shown_ = true;
    keepInputs(inputs);
    const auto session = sessionOf(inputs_);

    // Neither watcher fires on the first showing.
    if (!first && session != previousSession) {
        controls_->cancelPreparation();
        player_->stop();
    }
    if (!first && previousCanPlay && !inputs_.canPlayAudio) player_->stop();

    if (!inputs_.recording) {
        pendingListing_.reset();
        placeholder_->setVisible(true);
        if (scroll_ != nullptr) scroll_->setVisible(false);
        return;
    }
    auto listing = inputs.diagnosticsListing ? *inputs.diagnosticsListing
                                             : contentDiagnosticsListing(inputs.contentPreview.diagnostics);
    if (scroll_ == nullptr) {
        // The placeholder stays until the content is made with these.
        pendingListing_ = std::move(listing);
        return;
    }
    showInputs(listing);
    if (previousSession && session && *previousSession != *session) scrollDetailToTop();
}

void LibraryDetailPane::showInputs(const ContentDiagnosticsListing& listing) {
    placeholder_->setVisible(false);
    const Recording& recording = *inputs_.recording;
    const auto flags = libraryDetailFlags(recording, inputs_.contentPreview, inputs_.activeSessionID,
                                          inputs_.isStoppingRecording);

    header_->setRecording(recording,
                          actionClusterState(recording, actionClusterInputs(inputs_, flags.hasProofreading)),
                          flags.hasProofreading);
    banner_->setVisible(inputs_.operationStatus.has_value());
    if (inputs_.operationStatus) banner_->setStatus(*inputs_.operationStatus);
    diagnostics_->setVisible(!listing.shown.empty());
    if (!listing.shown.empty()) diagnostics_->setDiagnostics(listing);
    summary_->setContent(recording, inputs_.contentPreview);
    signal_->setState(recording, inputs_.contentPreview, flags.isLive, flags.isSaving, inputs_.canPlayAudio);
    rail_->setTiles(artifactTiles(recording, flags.hasProofreading));
    conversationSlot_->setVisible(conversationSlot_->layout()->count() > 0);
    if (conversationUpdate_) conversationUpdate_(inputs_, focusRequestID_);

    // Tab: the header's controls and pills, then the chips, then the waveform.
    QWidget* previous = header_->cluster()->pill(ActionPillID::remove);
    for (QWidget* chip : signal_->controls()->focusOrder()) {
        QWidget::setTabOrder(previous, chip);
        previous = chip;
    }
    QWidget::setTabOrder(previous, signal_->waveform());
    // Shown once its parts are set: a part shown or hidden inside a visible pane under the
    // pointer costs a round trip to the display server, and a first selection changes many.
    scroll_->setVisible(true);
}

void LibraryDetailPane::scrollDetailToTop() {
    // One turn later, once the new content is laid out.
    QTimer::singleShot(0, this, [this] {
        QScrollBar* bar = scroll_->verticalScrollBar();
        delete scrollAnimation_;
        scrollAnimation_ = new QPropertyAnimation(bar, "value", this);
        scrollAnimation_->setDuration(120);
        scrollAnimation_->setEasingCurve(QEasingCurve::OutCubic);
        scrollAnimation_->setStartValue(bar->value());
        scrollAnimation_->setEndValue(topAnchor_->y());
        QObject::connect(scrollAnimation_, &QPropertyAnimation::finished, this, [this] {
            scrollAnimation_->deleteLater();
            scrollAnimation_ = nullptr;
        });
        scrollAnimation_->start();
    });
}

}  // namespace kestovy::ui
