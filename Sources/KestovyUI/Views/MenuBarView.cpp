/*
 * Builds the menu bar popover and keeps it in step with a computed view state. The constructor and
 * its build helpers create every widget once, hiding those that only some states show. bind
 * applies a state right away and again on each bridge change. apply compares each part of the new
 * state with the stored one and touches only the parts that differ; the first call updates
 * everything. It then stores the state and refits the height to the content. Button presses go
 * straight to the shared actions object, and the primary button reads the stored state to choose
 * between start and stop.
 */
#include "KestovyUI/Views/MenuBarView.hpp"

#include "KestovyUI/Model/LibraryPresentation.hpp"

#include "KestovyUI/Views/ChangeBridge.hpp"
#include "KestovyUI/Views/LevelStrip.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/PermissionBanners.hpp"
#include "KestovyUI/Views/PillButton.hpp"
#include "KestovyUI/Views/ProgressLine.hpp"
#include "KestovyUI/Views/ReasonToolTip.hpp"
#include "KestovyUI/Views/RoundedCard.hpp"
#include "KestovyUI/Views/SegmentedControl.hpp"
#include "KestovyUI/Views/Spinner.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/SymbolView.hpp"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>
#include <string>
#include <vector>

namespace kestovy::ui {
namespace {

// Picker segment titles in the order of allRecordingSources, so a segment index maps straight back
// to a source.
std::vector<std::string> sourceTitles() {
    std::vector<std::string> titles;
    for (auto source : allRecordingSources()) titles.emplace_back(title(source));
    return titles;
}

// Segment index of a source in the same order as sourceTitles, or -1 when the source is not in the
// list.
int sourceIndex(RecordingSource source) {
    const auto all = allRecordingSources();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == source) return static_cast<int>(i);
    }
    return -1;
}

// Shared look of the secondary buttons: a translucent fill with a faint stroke. Only the vertical
// padding differs, 9 for the library button and 8 for the settings and quit pair.
PillButton::Look actionLook(int verticalPadding) {
    PillButton::Look look;
    look.fill = {ColorRole::textBackground, 0.72};
    look.stroke = ColorSpec{ColorRole::secondary, 0.13};
    look.foreground = ColorRole::primary;
    look.disabledFillOpacity = 0.45;
    look.verticalPadding = verticalPadding;
    look.spacing = 7;
    look.symbolSize = 12;
    look.cornerRadius = 9;
    look.font = textFont(TextStyle::caption, QFont::DemiBold);
    return look;
}

// Builds an accessible name from the non-empty parts joined by ", ". For example, title "A" with
// an empty detail gives "A" with no trailing separator. Every pointer passed must be non-null.
QString joined(std::initializer_list<const std::string*> parts) {
    QStringList list;
    for (const auto* part : parts) {
        if (!part->empty()) list << QString::fromStdString(*part);
    }
    return list.join(QStringLiteral(", "));
}

}  // namespace

MenuBarView::MenuBarView(MenuBarActions& actions, const host::Clock& clock, QWidget* parent)
    : QWidget(parent), actions_(actions), clock_(clock) {
    // Only the width is fixed; fitHeight sets the height after each apply.
    setFixedWidth(popoverWidth);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(16, 16, 16, 16);
    root->setSpacing(14);

    buildHeader(root);

    // Both notices start hidden; apply shows them only when the state carries their content.
    permissionBanner_ = new PermissionSetupBanner(clock_, BannerStyle::menu, this);
    permissionBanner_->setAction([this] { actions_.requestPermissions(); });
    permissionBanner_->hide();
    root->addWidget(permissionBanner_);

    capabilityBanner_ = new CapabilityLimitationBanner(BannerStyle::menu, this);
    capabilityBanner_->hide();
    root->addWidget(capabilityBanner_);

    primary_ = new PillButton(clock_, this);
    primaryShadow_ = new QGraphicsDropShadowEffect(this);
    primaryShadow_->setBlurRadius(20);
    primaryShadow_->setOffset(0, 5);
    primary_->setGraphicsEffect(primaryShadow_);
    // Does nothing until a first state has been applied. After that the stored state's action
    // decides, so one button serves as stop while recording and as start otherwise.
    connect(primary_, &QAbstractButton::clicked, this, [this] {
        if (!state_) return;
        if (state_->primaryButton.action == MenuPrimaryAction::stop) {
            actions_.stopRecording();
        } else {
            actions_.startRecording();
        }
    });
    root->addWidget(primary_);

    auto* pickerBox = new QVBoxLayout;
    pickerBox->setSpacing(7);
    auto* pickerTitle = new StyledLabel(TextStyle::caption, QFont::DemiBold, {ColorRole::secondary, 1.0}, this);
    pickerTitle->setPlainText(menu_text::sourceSectionTitle);
    picker_ = new SegmentedControl(menu_text::sourceSectionTitle, sourceTitles(), this);
    // Maps the segment back through the same source order as the titles. An index outside that
    // list is ignored rather than used to index the vector.
    connect(picker_, &SegmentedControl::segmentActivated, this, [this](int index) {
        const auto all = allRecordingSources();
        if (index >= 0 && index < static_cast<int>(all.size())) {
            actions_.selectRecordingSource(all[static_cast<std::size_t>(index)]);
        }
    });
    pickerBox->addWidget(pickerTitle);
    pickerBox->addWidget(picker_);
    root->addLayout(pickerBox);

    buildRecentSection(root);
    buildActionRow(root);

    // Fixes the keyboard order: permission button, primary button, picker, library, settings,
    // quit. These widgets live in different nested layouts, so the order is stated explicitly.
    setTabOrder(permissionBanner_->button(), primary_);
    setTabOrder(primary_, picker_);
    setTabOrder(picker_, openLibrary_);
    setTabOrder(openLibrary_, settings_);
    setTabOrder(settings_, quit_);
}

MenuBarView::~MenuBarView() = default;

void MenuBarView::buildHeader(QVBoxLayout* root) {
    header_ = new QWidget(this);
    auto* box = new QVBoxLayout(header_);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(10);

    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    stateSymbol_ = new SymbolView(24, 20, header_);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    stateTitle_ = new StyledLabel(TextStyle::headline, QFont::DemiBold, {ColorRole::primary, 1.0}, header_);
    detail_ = new StyledLabel(TextStyle::caption, QFont::Normal, {ColorRole::secondary, 1.0}, header_);
    texts->addWidget(stateTitle_);
    texts->addWidget(detail_);
    row->addWidget(stateSymbol_, 0, Qt::AlignVCenter);
    row->addLayout(texts, 1);
    box->addLayout(row);

    // Hidden at first; applyHeader shows it only when the second row is the level strip.
    strip_ = new LevelStrip(true, 28, header_);
    strip_->setAccessibleLabel(QString::fromUtf8(menu_text::levelStripLabel));
    strip_->hide();
    box->addWidget(strip_);

    // The operation row holds a spinner or a failure mark, its text and an optional progress line.
    // It stays hidden until the second row shows an operation.
    operationRow_ = new QWidget(header_);
    auto* operation = new QVBoxLayout(operationRow_);
    operation->setContentsMargins(0, 0, 0, 0);
    operation->setSpacing(6);
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    operationSpinner_ = new Spinner(clock_, 12, operationRow_);
    operationSpinner_->setProperty("decorative", true);
    operationFailure_ = new SymbolView(12, 12, operationRow_);
    operationFailure_->setSymbol(std::string(MenuOperationLine::failureSymbol), {ColorRole::red, 1.0});
    operationFailure_->hide();
    operationText_ = new StyledLabel(TextStyle::caption, QFont::Normal, {ColorRole::secondary, 1.0}, operationRow_);
    line->addWidget(operationSpinner_, 0, Qt::AlignVCenter);
    line->addWidget(operationFailure_, 0, Qt::AlignVCenter);
    line->addWidget(operationText_, 1);
    operation->addLayout(line);
    operationProgress_ = new ProgressLine({ColorRole::secondary, 1.0}, operationRow_);
    operation->addWidget(operationProgress_);
    operationRow_->hide();
    box->addWidget(operationRow_);

    root->addWidget(header_);
}

void MenuBarView::buildRecentSection(QVBoxLayout* root) {
    auto* section = new QVBoxLayout;
    section->setSpacing(8);
    auto* title = new StyledLabel(TextStyle::caption, QFont::DemiBold, {ColorRole::secondary, 1.0}, this);
    title->setPlainText(menu_text::latestSectionTitle);
    section->addWidget(title);

    card_ = new RoundedCard(this);
    card_->setFill(ColorSpec{ColorRole::textBackground, 1.0});
    card_->setStroke(ColorSpec{ColorRole::secondary, 0.12});
    card_->setCornerRadius(8);
    auto* cardBox = new QVBoxLayout(card_);
    cardBox->setContentsMargins(10, 10, 10, 10);
    cardBox->setSpacing(8);

    auto* first = new QHBoxLayout;
    first->setSpacing(8);
    cardTitle_ = new StyledLabel(TextStyle::callout, QFont::DemiBold, {ColorRole::primary, 1.0}, card_);
    cardStatusSymbol_ = new SymbolView(13, 11, card_);
    cardStatus_ = new StyledLabel(TextStyle::caption, QFont::Medium, {ColorRole::secondary, 1.0}, card_);
    cardStatus_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    first->addWidget(cardTitle_, 1, Qt::AlignBaseline);
    first->addSpacing(8);
    auto* status = new QHBoxLayout;
    status->setSpacing(3);
    status->addWidget(cardStatusSymbol_, 0, Qt::AlignVCenter);
    status->addWidget(cardStatus_);
    first->addLayout(status);
    cardBox->addLayout(first);

    auto* second = new QHBoxLayout;
    second->setSpacing(10);
    // Adds one icon-and-text pair to the card's second row and returns the text label, so
    // applyRecent can fill it later.
    const auto addLabel = [&](const char* symbol) {
        auto* pair = new QHBoxLayout;
        pair->setSpacing(3);
        auto* icon = new SymbolView(13, 11, card_);
        icon->setSymbol(symbol, {ColorRole::secondary, 1.0});
        auto* text = new StyledLabel(TextStyle::caption, QFont::Normal, {ColorRole::secondary, 1.0}, card_);
        text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        pair->addWidget(icon, 0, Qt::AlignVCenter);
        pair->addWidget(text);
        second->addLayout(pair);
        return text;
    };
    cardDate_ = addLabel("calendar");
    cardDuration_ = addLabel("timer");
    second->addStretch(1);
    cardBox->addLayout(second);

    cardArtifacts_ = new StyledLabel(TextStyle::caption, QFont::Normal, {ColorRole::secondary, 1.0}, card_);
    cardBox->addWidget(cardArtifacts_);
    // The card and the no-recordings label take turns: applyRecent shows exactly one of them.
    card_->hide();
    section->addWidget(card_);

    noRecordings_ = new StyledLabel(TextStyle::callout, QFont::Normal, {ColorRole::secondary, 1.0}, this);
    noRecordings_->setPlainText(menu_text::noRecordings);
    noRecordings_->setContentsMargins(0, 4, 0, 4);
    section->addWidget(noRecordings_);
    root->addLayout(section);
}

void MenuBarView::buildActionRow(QVBoxLayout* root) {
    auto* rows = new QVBoxLayout;
    rows->setSpacing(8);
    openLibrary_ = new PillButton(clock_, this);
    openLibrary_->setLook(actionLook(9));
    openLibrary_->setContent(menu_text::openLibrary, "rectangle.split.2x1", false);
    connect(openLibrary_, &QAbstractButton::clicked, this, [this] { actions_.openLibrary(); });
    rows->addWidget(openLibrary_);

    auto* pair = new QHBoxLayout;
    pair->setSpacing(8);
    settings_ = new PillButton(clock_, this);
    settings_->setLook(actionLook(8));
    settings_->setContent(menu_text::settings, "gearshape", false);
    connect(settings_, &QAbstractButton::clicked, this, [this] { actions_.openSettings(); });
    quit_ = new PillButton(clock_, this);
    quit_->setLook(actionLook(8));
    quit_->setContent(menu_text::quit, "power", false);
    connect(quit_, &QAbstractButton::clicked, this, [this] { actions_.quit(); });
    pair->addWidget(settings_, 1);
    pair->addWidget(quit_, 1);
    rows->addLayout(pair);
    root->addLayout(rows);
}

// Drops any earlier connection before making the new one, so two bindings never both drive the
// view. The view gets a state at once instead of waiting for the first change. The compute
// function is moved into the connection and lives as long as the connection does.
void MenuBarView::bind(ChangeBridge& bridge, std::function<MenuBarViewState()> compute) {
    disconnect(binding_);
    apply(compute());
    binding_ = connect(&bridge, &ChangeBridge::changed, this, [this, compute = std::move(compute)] { apply(compute()); });
}

void MenuBarView::focusPrimaryButton() { primary_->setFocus(Qt::PopupFocusReason); }

void MenuBarView::setLevels(std::span<const float> levels) { strip_->setLevels(levels); }

// When force is set, as on the first apply, every comparison is skipped. Otherwise state_ is
// dereferenced, so a state must already be stored.
void MenuBarView::applyHeader(const MenuBarViewState& state, bool force) {
    const MenuBarViewState* old = force ? nullptr : &*state_;
    if (!old || old->header != state.header) {
        const auto& header = state.header;
        stateSymbol_->setSymbol(header.symbol, {header.symbolColor, 1.0});
        stateTitle_->setPlainText(header.title);
        detail_->setPlainText(header.detailText);
        header_->setAccessibleName(joined({&header.title, &header.detailText}));
    }
    // The level strip and the operation row share the second row, so both are set whenever the row
    // kind or the operation changes. The operation widgets are only refilled while the row shows
    // an operation; a hidden row keeps its last text.
    if (!old || old->secondRow != state.secondRow || old->operation != state.operation) {
        strip_->setVisible(state.secondRow == MenuSecondRow::levelStrip);
        const bool showsOperation = state.secondRow == MenuSecondRow::operation;
        if (showsOperation) {
            operationText_->setPlainText(state.operation.text);
            operationSpinner_->setVisible(!state.operation.failed);
            operationFailure_->setVisible(state.operation.failed);
            operationProgress_->setAccessibleName(QString::fromStdString(state.operation.text));
            // The progress line shows only when a fraction exists, and the fraction is set only
            // then.
            operationProgress_->setVisible(state.operation.progress.has_value());
            if (state.operation.progress) operationProgress_->setFraction(*state.operation.progress);
        }
        operationRow_->setVisible(showsOperation);
    }
}

// Rebuilds the button's content and look from the button state as a whole: a white foreground over
// the state's fill, with a dimmed fill when disabled.
void MenuBarView::applyPrimary(const MenuPrimaryButtonState& button) {
    primary_->setContent(button.title, button.symbol, button.showsSpinner);
    PillButton::Look look;
    look.fill = {button.fill, 1.0};
    look.foreground = ColorRole::white;
    look.disabledFillOpacity = 0.45;
    primary_->setLook(look);
    if (!button.isEnabled && window()->focusWidget() == primary_) {
        // Disabled with the focus, the button would pass it on down the tab chain (to
        // 録音一覧を開く, where the next Return opens the library); the popover holds it
        // until the button can stop what Return started.
        primaryRegainsFocus_ = true;
        setFocus(Qt::OtherFocusReason);
    }
    primary_->setEnabled(button.isEnabled);
    setDisabledReason(*primary_, button.disabledReason);
    // The short-circuit means std::exchange runs only when the button is enabled, and it clears
    // the flag on every such call. Focus goes back to the button only if it is still parked on the
    // popover. If the user moved the focus elsewhere in the meantime, it stays there.
    if (button.isEnabled && std::exchange(primaryRegainsFocus_, false) && window()->focusWidget() == this) {
        primary_->setFocus(Qt::OtherFocusReason);
    }
    // The shadow uses the fill colour at the state's opacity. An opacity of 0 turns the effect off
    // rather than drawing an invisible shadow.
    QColor shadow = Palette::color(button.fill, palette());
    shadow.setAlphaF(static_cast<float>(button.shadowOpacity));
    primaryShadow_->setColor(shadow);
    primaryShadow_->setEnabled(button.shadowOpacity > 0);
}

// With no card, the function returns after swapping visibility. The hidden card keeps its old
// texts until the next card arrives.
void MenuBarView::applyRecent(const std::optional<RecentRecordingCard>& card) {
    card_->setVisible(card.has_value());
    noRecordings_->setVisible(!card.has_value());
    if (!card) return;
    // Only what the card's one line can show is laid out, whatever the record holds.
    const std::string title = shownTitle(card->title);
    cardTitle_->setPlainText(title);
    cardStatusSymbol_->setSymbol(card->status.symbol, {card->status.color, 1.0});
    cardStatus_->setPlainText(card->status.text);
    cardStatus_->setColor({card->status.color, 1.0});
    cardDate_->setPlainText(card->dateText);
    cardDuration_->setPlainText(card->durationText);
    cardArtifacts_->setPlainText(card->artifactsText);
    // An empty artifacts text hides its line, so the card shows no blank third row.
    cardArtifacts_->setVisible(!card->artifactsText.empty());
    // The name uses the shortened title, so assistive tools read the same title that is displayed.
    card_->setAccessibleName(joined({&title, &card->status.text, &card->dateText, &card->durationText,
                                     &card->artifactsText}));
}

// An equal state returns at once, with no widget updates and no refit. state_ is replaced only
// after every part has been applied, because applyHeader and the comparisons below read it as the
// previous state.
void MenuBarView::apply(const MenuBarViewState& state) {
    const bool first = !state_.has_value();
    if (!first && *state_ == state) return;
    applyHeader(state, first);

    if (first || state_->permissionBanner != state.permissionBanner) {
        // The banner content is set before it is shown, so it never appears with stale text.
        if (state.permissionBanner) permissionBanner_->setState(*state.permissionBanner);
        permissionBanner_->setVisible(state.permissionBanner.has_value());
    }
    if (first || state_->capabilityMessage != state.capabilityMessage) {
        if (state.capabilityMessage) {
            capabilityBanner_->setHeader(transcriptionUnavailableTitle, *state.capabilityMessage,
                                         transcriptionUnavailableSymbol);
        }
        capabilityBanner_->setVisible(state.capabilityMessage.has_value());
    }
    if (first || state_->primaryButton != state.primaryButton) applyPrimary(state.primaryButton);
    // A source missing from the list reaches the picker as -1.
    if (first || state_->selectedSource != state.selectedSource) picker_->setSelectedIndex(sourceIndex(state.selectedSource));
    if (first || state_->isPickerLocked != state.isPickerLocked) picker_->setEnabled(!state.isPickerLocked);
    if (first || state_->pickerDisabledReason != state.pickerDisabledReason) {
        picker_->setDisabledReason(state.pickerDisabledReason);
    }
    if (first || state_->latestRecording != state.latestRecording) applyRecent(state.latestRecording);
    state_ = state;
    fitHeight();
}

void MenuBarView::fitHeight() {
    // The height follows the content at the fixed width (wrapped notices included). The
    // nested parts (header, notices, card) settle first, innermost first: their own
    // layouts would otherwise catch up a turn later, after the root had measured their
    // old heights (a shown level strip cut the bottom row off).
    const QList<QWidget*> parts = findChildren<QWidget*>();
    // findChildren lists a parent before its descendants, so walking the list backwards activates
    // inner layouts before outer ones. Parts hidden inside the popover are skipped.
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        if (QLayout* own = (*part)->layout(); own != nullptr && (*part)->isVisibleTo(this)) own->activate();
    }
    layout()->activate();
    // The larger of the two heights wins. For example, if the minimum hint gives 300 but the
    // wrapped notices need 340 at popoverWidth, the popover takes 340.
    const int height = std::max(minimumSizeHint().height(), layout()->totalHeightForWidth(popoverWidth));
    // Never less: a window around the popover that kept an older, smaller height would
    // squeeze the wrapped notices (their first and last lines cut).
    setMinimumHeight(height);
    resize(popoverWidth, height);
    // The window it sits in takes the new height, smaller as well as larger.
    if (QWidget* host = window(); host != this && host->layout() != nullptr && host->height() != height) {
        host->adjustSize();
    }
}

}  // namespace kestovy::ui
