#pragma once

#include "KestovyCore/Recording.hpp"
#include "KestovyUI/Model/AudioPlaybackControlsModel.hpp"
#include "KestovyUI/Model/LibraryDetailViewState.hpp"

#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class QHBoxLayout;

namespace host {
class Clock;
}

namespace kestovy {
class RecordingAudioPlayer;
}

namespace kestovy::ui {

class LevelStrip;
class PillButton;
class StyledLabel;
class SymbolView;

// The stored levels of a recording as bars, the played part and the playhead, the
// time text, and press-and-drag seeking while the recording is loaded. The display
// values are shaped once per set of levels, never per frame.
class WaveformBars : public QWidget {
public:
    explicit WaveformBars(QWidget* parent = nullptr);

    void setValues(const std::vector<float>& values);
    void setPlayback(std::optional<double> progress, std::optional<std::string> timeText, bool isSeekEnabled);
    void setSeekAction(std::function<void(double)> seek) { seek_ = std::move(seek); }

    const std::vector<float>& displayValues() const { return display_; }
    // How often the levels were shaped: once per new set of levels.
    std::uint64_t shapingCount() const { return shapingCount_; }
    // The canvas the bars are drawn in, in widget coordinates.
    QRect canvasRect() const;
    bool isSeekEnabled() const { return seekEnabled_; }
    const std::optional<std::string>& timeText() const { return timeText_; }
    QString accessibleValue() const;
    // The played fraction, 0 when this recording's audio is not loaded.
    double playbackFraction() const;
    // Seeks as a click at that fraction of the canvas would; nothing while seeking is off.
    void seekToFraction(double fraction);
    // Draws the bars, the played tint and the playhead into a canvas of `size`.
    void paintCanvas(QPainter& painter, QSizeF size) const;

    QSize sizeHint() const override { return {400, 104}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void seekTo(double x);
    void updateAccessibility();
    void drawBars(QPainter& painter, QSizeF size, const QColor& color) const;
    // The bars in one colour, drawn once per levels, size, pixel ratio and colour.
    const QImage& layer(bool active, QSize size, qreal ratio) const;

    struct Layer {
        QImage image;
        std::uint64_t generation = 0;
        QSize size;
        qreal ratio = 0;
        QColor color;
    };
    mutable Layer idleLayer_;
    mutable Layer activeLayer_;

    std::vector<float> values_;
    std::vector<float> display_;
    std::uint64_t shapingCount_ = 0;
    std::optional<double> progress_;
    std::optional<std::string> timeText_;
    bool seekEnabled_ = false;
    std::function<void(double)> seek_;
};

// The playback chips of a recording, the restart and stop chips beside the loaded one,
// and the player's error line.
class AudioPlaybackControls : public QWidget {
public:
    AudioPlaybackControls(const host::Clock& clock, RecordingAudioPlayer& player,
                          std::shared_ptr<AudioPlaybackControlsModel> model, QWidget* parent = nullptr);

    void setRecording(const Recording& recording);
    // Re-reads the player and the preparing channel.
    void refresh();

    PillButton* chip(RecordingArtifactChannel channel) const;
    PillButton* restartChip() const { return restart_; }
    PillButton* stopChip() const { return stop_; }
    StyledLabel* errorLabel() const { return error_; }
    const std::vector<RecordingArtifactChannel>& channels() const { return channels_; }
    // The chips in the row's order, restart and stop included when shown.
    const std::vector<QWidget*>& focusOrder() const { return focusOrder_; }

private:
    void rebuildChips();

    const host::Clock& clock_;
    RecordingAudioPlayer& player_;
    std::shared_ptr<AudioPlaybackControlsModel> model_;
    std::optional<Recording> recording_;
    std::vector<RecordingArtifactChannel> channels_;
    std::vector<PillButton*> chips_;
    std::vector<QWidget*> focusOrder_;
    struct RowKey {
        std::string sessionID;
        std::optional<std::string> playingKey;
        bool paused = false;
        std::optional<RecordingArtifactChannel> preparing;
        std::optional<std::string> error;
        std::vector<RecordingArtifactChannel> channels;
        friend bool operator==(const RowKey&, const RowKey&) = default;
    };
    std::optional<RowKey> rowKey_;
    PillButton* restart_;
    PillButton* stop_;
    QWidget* errorRow_;
    StyledLabel* error_;
    QHBoxLayout* row_;
};

// The audio card of the detail pane: title and duration, the playback chips, and the
// live strip, the saving placeholder or the stored levels.
class SignalOverview : public QWidget {
public:
    SignalOverview(const host::Clock& clock, RecordingAudioPlayer& player,
                   std::shared_ptr<AudioPlaybackControlsModel> controls, QWidget* parent = nullptr);

    void setState(const Recording& recording, const RecordingContentPreview& preview, bool isLive, bool isSaving,
                  bool canPlayAudio);
    // The player published a change: chips, played part and time text follow.
    void refreshPlayback();
    void setLiveLevels(std::span<const float> levels);

    AudioPlaybackControls* controls() const { return controls_; }
    WaveformBars* waveform() const { return waveform_; }
    LevelStrip* liveStrip() const { return live_; }
    QWidget* savingPlaceholder() const { return saving_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    RecordingAudioPlayer& player_;
    std::optional<Recording> recording_;
    bool canPlayAudio_ = false;
    StyledLabel* title_;
    StyledLabel* duration_;
    AudioPlaybackControls* controls_;
    LevelStrip* live_;
    QWidget* saving_;
    WaveformBars* waveform_;
};

}  // namespace kestovy::ui
