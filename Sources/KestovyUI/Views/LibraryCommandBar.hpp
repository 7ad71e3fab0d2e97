#pragma once

#include "KestovyUI/Model/LibraryWindowState.hpp"
#include "KestovyUI/Model/RecordingSource.hpp"

#include <QWidget>

#include <functional>
#include <optional>
#include <span>

class QGraphicsDropShadowEffect;

namespace host {
class Clock;
}

namespace kestovy::ui {

class LevelStrip;
class PillButton;
class SegmentedControl;
class Spinner;
class StyledLabel;
class SymbolView;

// The row across the top of the library window: brand mark with the capture state
// and live levels, the source picker, and the refresh, dictionary, import and
// record/stop buttons. It shows a CommandBarState and forwards clicks.
class LibraryCommandBar final : public QWidget {
public:
    struct Actions {
        std::function<void()> reload;
        std::function<void()> dictionary;
        std::function<void()> importAudio;
        std::function<void()> startRecording;
        std::function<void()> stopRecording;
        std::function<void(RecordingSource)> selectSource;
    };

    LibraryCommandBar(const host::Clock& clock, Actions actions, QWidget* parent = nullptr);

    // The picker always shows `source`: a refused change reads back the model's.
    void apply(const CommandBarState& state, RecordingSource source);
    void setLevels(std::span<const float> levels);

    const std::optional<CommandBarState>& state() const { return state_; }
    SegmentedControl* sourcePicker() const { return picker_; }
    PillButton* refreshButton() const { return refresh_; }
    PillButton* dictionaryButton() const { return dictionary_; }
    PillButton* importButton() const { return import_; }
    PillButton* recordButton() const { return record_; }
    LevelStrip* levelStrip() const { return strip_; }
    StyledLabel* brandStateLabel() const { return stateText_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Actions actions_;
    std::optional<CommandBarState> state_;
    SymbolView* brandSymbol_;
    Spinner* brandSpinner_;
    StyledLabel* stateText_;
    LevelStrip* strip_;
    SegmentedControl* picker_;
    PillButton* refresh_;
    PillButton* dictionary_;
    PillButton* import_;
    PillButton* record_;
    QGraphicsDropShadowEffect* recordShadow_;
};

}  // namespace kestovy::ui
