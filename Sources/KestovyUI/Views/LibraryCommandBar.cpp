/*
 * Builds the library window's top bar. It holds a fixed brand column (mark or spinner, state text
 * and a live level strip), a recording source picker, and the refresh, dictionary, import and
 * record pill buttons. Button clicks forward to the optional callbacks in Actions and skip any
 * that are empty. apply maps a CommandBarState onto the children and remembers the last state, so
 * an identical state only resyncs the picker. setLevels feeds the strip only while it is shown,
 * and paintEvent fills the bar with a tinted window colour.
 */
#include "KestovyUI/Views/LibraryCommandBar.hpp"

#include "KestovyUI/Views/LevelStrip.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/PillButton.hpp"
#include "KestovyUI/Views/ReasonToolTip.hpp"
#include "KestovyUI/Views/SegmentedControl.hpp"
#include "KestovyUI/Views/Spinner.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/SymbolView.hpp"
#include "KestovyUI/Views/TextStyle.hpp"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <string>
#include <vector>

namespace kestovy::ui {
namespace {

PillButton::Look toolbarLook(bool enabled) {
    PillButton::Look look;
    look.fill = {ColorRole::surface, enabled ? 0.72 : 0.42};
    // A disabled button gets a fainter surface and a softer border, and its foreground drops to
    // the secondary colour.
    look.stroke = ColorSpec{enabled ? ColorRole::border : ColorRole::softBorder, 1.0};
    look.foreground = enabled ? ColorRole::primary : ColorRole::secondary;
    look.disabledFillOpacity = 1.0;  // the fainter surface is already in the fill
    look.verticalPadding = 7;
    look.spacing = 6;
    look.symbolSize = 12;
    look.cornerRadius = 8;
    look.font = textFont(TextStyle::caption, QFont::DemiBold);
    return look;
}

PillButton::Look recordLook(ColorRole fill) {
    PillButton::Look look;
    look.fill = {fill, 1.0};
    look.foreground = ColorRole::white;
    look.disabledFillOpacity = 0.45;
    look.verticalPadding = 8;
    look.spacing = 7;
    look.symbolSize = 13;
    look.cornerRadius = 8;
    look.font = textFont(TextStyle::caption, QFont::Bold);
    return look;
}

void setToolbar(PillButton* button, const std::string& title, const char* symbol, bool enabled) {
    button->setEnabled(enabled);
    // The look is rebuilt on every call because it depends on the enabled flag.
    button->setLook(toolbarLook(enabled));
    button->setContent(title, symbol, false);
}

}  // namespace

LibraryCommandBar::LibraryCommandBar(const host::Clock& clock, Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(18, 14, 18, 14);
    row->setSpacing(12);

    // Brand mark, state text and the live strip in a 270-wide column.
    auto* brand = new QWidget(this);
    brand->setFixedWidth(270);
    auto* brandRow = new QHBoxLayout(brand);
    brandRow->setContentsMargins(0, 0, 0, 0);
    brandRow->setSpacing(9);
    brandSymbol_ = new SymbolView(22, 22, brand);
    brandSpinner_ = new Spinner(clock, 18, brand);
    brandSpinner_->setFixedSize(22, 22);
    brandSpinner_->setProperty("decorative", true);
    brandSpinner_->hide();
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* product = new StyledLabel(TextStyle::headline, QFont::DemiBold, {ColorRole::primary, 1.0}, brand);
    product->setPlainText("Kestovy");
    stateText_ = new StyledLabel(TextStyle::caption, QFont::Normal, {ColorRole::secondary, 1.0}, brand);
    texts->addWidget(product);
    texts->addWidget(stateText_);
    strip_ = new LevelStrip(true, 28, brand);
    strip_->setFixedWidth(78);
    strip_->hide();
    brandRow->addWidget(brandSymbol_);
    brandRow->addWidget(brandSpinner_);
    brandRow->addLayout(texts, 1);
    brandRow->addWidget(strip_);
    row->addWidget(brand);

    std::vector<std::string> titles;
    // The segment order follows allRecordingSources, so a segment index maps straight back to a
    // source in the handlers below.
    for (const RecordingSource source : allRecordingSources()) titles.emplace_back(title(source));
    picker_ = new SegmentedControl("録音する音", titles, this);
    picker_->setFixedWidth(300);
    row->addWidget(picker_);
    row->addSpacing(12);
    row->addStretch(1);

    refresh_ = new PillButton(clock, this);
    dictionary_ = new PillButton(clock, this);
    import_ = new PillButton(clock, this);
    record_ = new PillButton(clock, this);
    // The record button is left blank here. apply gives it its look, title, symbol and enabled
    // state from the state.
    setToolbar(refresh_, "更新", "arrow.clockwise", true);
    setToolbar(dictionary_, "辞書", "book.closed", true);
    setToolbar(import_, "読み込み", "square.and.arrow.down", true);
    for (PillButton* button : {refresh_, dictionary_, import_, record_}) row->addWidget(button);
    recordShadow_ = new QGraphicsDropShadowEffect(this);
    recordShadow_->setBlurRadius(16);
    recordShadow_->setOffset(0, 4);
    record_->setGraphicsEffect(recordShadow_);

    connect(refresh_, &QAbstractButton::clicked, this, [this] {
        if (actions_.reload) actions_.reload();
    });
    connect(dictionary_, &QAbstractButton::clicked, this, [this] {
        if (actions_.dictionary) actions_.dictionary();
    });
    connect(import_, &QAbstractButton::clicked, this, [this] {
        if (actions_.importAudio) actions_.importAudio();
    });
    connect(record_, &QAbstractButton::clicked, this, [this] {
        // The state is checked again at click time. With no state yet, or with recording turned
        // off in the state, the click does nothing. recordStops chooses between the stop and start
        // callbacks.
        if (!state_ || !state_->recordEnabled) return;
        const auto& action = state_->recordStops ? actions_.stopRecording : actions_.startRecording;
        if (action) action();
    });
    connect(picker_, &SegmentedControl::segmentActivated, this, [this](int index) {
        // An index outside the source list is ignored instead of being used to index past its end.
        if (index >= 0 && index < static_cast<int>(allRecordingSources().size()) && actions_.selectSource) {
            actions_.selectSource(allRecordingSources()[static_cast<std::size_t>(index)]);
        }
    });
    // Tab order runs picker, refresh, dictionary, import, record, the same left-to-right order as
    // the layout.
    setTabOrder(picker_, refresh_);
    setTabOrder(refresh_, dictionary_);
    setTabOrder(dictionary_, import_);
    setTabOrder(import_, record_);
}

void LibraryCommandBar::apply(const CommandBarState& state, RecordingSource source) {
    // The picker is synced before the equality check. A change of source alone therefore still
    // moves the selection when the state is unchanged.
    for (std::size_t i = 0; i < allRecordingSources().size(); ++i) {
        if (allRecordingSources()[i] == source) picker_->setSelectedIndex(static_cast<int>(i));
    }
    // An identical state returns here, so the widgets below are touched only when something in the
    // state differs.
    if (state_ && *state_ == state) return;
    state_ = state;

    brandSpinner_->setVisible(state.brandShowsSpinner);
    brandSymbol_->setVisible(!state.brandShowsSpinner);
    brandSymbol_->setSymbol(state.brandSymbol, {state.brandSymbolColor, 1.0});
    brandSpinner_->setColor(Palette::color(ColorRole::secondary, palette()));
    stateText_->setPlainText(state.brandStateText);
    strip_->setVisible(state.showsLiveStrip);

    picker_->setEnabled(state.pickerEnabled);
    picker_->setDisabledReason(state.pickerDisabledReason);
    setToolbar(import_, state.importTitle, "square.and.arrow.down", state.importEnabled);
    // Import keeps its fixed symbol; only its title, enabled flag and disabled reason come from
    // the state.
    setDisabledReason(*import_, state.importDisabledReason);

    record_->setLook(recordLook(state.recordFill));
    record_->setContent(state.recordTitle, state.recordSymbol, state.recordShowsSpinner);
    record_->setEnabled(state.recordEnabled);
    setDisabledReason(*record_, state.recordDisabledReason);
    // The shadow takes the record fill colour at 22% alpha. A disabled record button has a fully
    // transparent shadow, and the effect is switched off.
    QColor shadow = Palette::color(state.recordFill, palette());
    shadow.setAlphaF(state.recordEnabled ? 0.22f : 0.0f);
    recordShadow_->setColor(shadow);
    recordShadow_->setEnabled(state.recordEnabled);
}

void LibraryCommandBar::setLevels(std::span<const float> levels) {
    // Levels that arrive while the strip is hidden are dropped, not buffered.
    if (strip_->isVisible()) strip_->setLevels(levels);
}

void LibraryCommandBar::paintEvent(QPaintEvent*) {
    // The bar material: the window colour a shade apart, with a hairline beneath.
    QPainter painter(this);
    const QColor window = Palette::color(ColorRole::windowBackground, palette());
    // A dark palette lightens the window colour to 112%, and a light one darkens it to 103%, so
    // the bar stays a shade apart from the window either way.
    painter.fillRect(rect(), Palette::isDark(palette()) ? window.lighter(112) : window.darker(103));
}

}  // namespace kestovy::ui
