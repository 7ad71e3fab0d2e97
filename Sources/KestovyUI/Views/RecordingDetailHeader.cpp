/*
 * Builds the top of a recording's detail pane and routes its controls to the
 * RecordingDetailActions callbacks. RecordingDetailHeader stacks a badge and date row, a title
 * that switches between a DetailTitleLabel view and a QLineEdit editor, the session id, five
 * DetailStatView tiles and an ActionCluster, and setRecording pushes the model into all of them.
 * ActionCluster places eight PillButtons by hand, on one row or two depending on the width, and
 * turns clicks into callbacks or export menus. DetailTitleLabel fits the title into at most two
 * lines by shrinking its font and caches the fits for recent widths. The title edit keeps its text
 * in draft_, which is sent through updateTitle on commit and dropped on cancel, on Escape or when
 * a new session arrives.
 */
#include "KestovyUI/Views/RecordingDetailHeader.hpp"

#include "KestovyUI/Model/RecentRecordingViewState.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/PillButton.hpp"
#include "KestovyUI/Views/ReasonToolTip.hpp"
#include "KestovyUI/Views/RoundedCard.hpp"
#include "KestovyUI/Views/StatusBadgePainter.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/SymbolIcons.hpp"
#include "KestovyUI/Views/SymbolView.hpp"

#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kestovy::ui {
namespace {

// Converts with the view's explicit length, so the view need not be null-terminated.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Inset between the cluster's rounded edge and its pills on every side.
constexpr int clusterPadding = 9;
// Gap between neighbouring pills and between rows.
constexpr int pillSpacing = 8;

// Maps a pill's emphasis to its look. Primary pills are filled solid in the tint with white text,
// while secondary and utility pills sit on a translucent surface with a border. A utility pill
// uses the tint only for the "trash" symbol and the primary colour otherwise.
PillButton::Look pillLook(const ActionPillState& pill) {
    PillButton::Look look;
    look.verticalPadding = 8;
    look.spacing = 7;
    look.symbolSize = 12;
    look.cornerRadius = 8;
    look.font = textFont(TextStyle::caption, QFont::DemiBold);
    look.disabledFillOpacity = 1.0;  // the whole pill fades instead
    switch (pill.emphasis) {
        case ActionPillEmphasis::primary:
            look.fill = {pill.tint, 1.0};
            look.stroke = ColorSpec{pill.tint, 0.24};
            look.foreground = ColorRole::white;
            break;
        case ActionPillEmphasis::secondary:
            look.fill = {ColorRole::surface, 0.82};
            look.stroke = ColorSpec{ColorRole::border, 1.0};
            look.foreground = pill.tint;
            break;
        case ActionPillEmphasis::utility:
            look.fill = {ColorRole::surface, 0.68};
            look.stroke = ColorSpec{ColorRole::border, 1.0};
            look.foreground = pill.symbol == "trash" ? pill.tint : ColorRole::primary;
            break;
    }
    return look;
}

// A borderless button showing a symbol in the secondary colour of its palette.
class SymbolToolButton : public QToolButton {
public:
    // The view is stored, not copied, so the symbol text must outlive the button; every caller in
    // this file passes a string literal.
    SymbolToolButton(std::string_view symbol, QWidget* parent) : QToolButton(parent), symbol_(symbol) {
        setAutoRaise(true);
        setFocusPolicy(Qt::StrongFocus);
        setIconSize(QSize(13, 13));
        refreshIcon();
    }

protected:
    // The icon pixmap bakes in the palette's secondary colour, so a palette change has to render
    // it again.
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::PaletteChange) refreshIcon();
        QToolButton::changeEvent(event);
    }

private:
    // Rendered at the widget's device pixel ratio so the 13-pixel symbol stays sharp on
    // high-density screens.
    void refreshIcon() {
        setIcon(QIcon(SymbolIcons::pixmap(symbol_, 13, Palette::color(ColorRole::secondary, palette()),
                                          devicePixelRatioF())));
    }
    std::string_view symbol_;
};

// The help text serves as both tooltip and accessible name, since the button shows only a symbol.
QToolButton* symbolButton(std::string_view symbol, std::string_view help, QWidget* parent) {
    auto* button = new SymbolToolButton(symbol, parent);
    button->setProperty("uiKind", QStringLiteral("QToolButton"));
    button->setToolTip(qs(help));
    button->setAccessibleName(qs(help));
    return button;
}

}  // namespace

// --- ActionCluster ----------------------------------------------------------------------

ActionCluster::ActionCluster(const host::Clock& clock, QWidget* parent) : QWidget(parent) {
    setProperty("uiKind", QStringLiteral("ActionCluster"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Height-for-width lets the parent ask heightForWidth, so the cluster can grow taller when a
    // narrow width wraps it onto two rows.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // One pill per ActionPillID value from 0 to 7, in order; pill(id) and setState's index i both
    // rely on pills_ being indexed by the id's raw value.
    for (int i = 0; i < 8; ++i) {
        auto* pill = new PillButton(clock, this);
        // Fixed size policy because setState pins each pill to its own size hint.
        pill->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        const auto id = static_cast<ActionPillID>(i);
        QObject::connect(pill, &QAbstractButton::clicked, this, [this, id] { activate(id); });
        pills_.push_back(pill);
    }
    audioMenu_ = new QMenu(this);
    textMenu_ = new QMenu(this);
}

void ActionCluster::activate(ActionPillID id) {
    // The two export pills pop up their menu instead of calling an action; mapping (0, height) to
    // global coordinates anchors the menu at the pill's bottom-left corner.
    if (id == ActionPillID::audioExport || id == ActionPillID::textExport) {
        QMenu* menu = id == ActionPillID::audioExport ? audioMenu_ : textMenu_;
        PillButton* button = pill(id);
        menu->popup(button->mapToGlobal(QPoint(0, button->height())));
        return;
    }
    // With no actions set, or with an empty std::function for the pill, a click does nothing.
    if (actions_ == nullptr) return;
    const std::function<void()>* action = nullptr;
    switch (id) {
        case ActionPillID::transcribe: action = &actions_->transcribe; break;
        case ActionPillID::summarize: action = &actions_->summarize; break;
        case ActionPillID::proofread: action = &actions_->proofread; break;
        case ActionPillID::diarize: action = &actions_->diarize; break;
        case ActionPillID::reveal: action = &actions_->reveal; break;
        case ActionPillID::remove: action = &actions_->remove; break;
        default: break;
    }
    if (action != nullptr && *action) (*action)();
}

// Rebuilds the menu from scratch. Each QAction's lambda holds its own copy of the item and reads
// actions_ only when triggered, so a later setActions still takes effect. A channel item calls
// exportChannel and a proofreading item calls exportProofreading; an item carrying both calls
// both.
void ActionCluster::fillMenu(QMenu* menu, const std::vector<ExportMenuItem>& items) {
    menu->clear();
    for (const auto& item : items) {
        if (item.dividerBefore) menu->addSeparator();
        QAction* action = menu->addAction(QString::fromStdString(item.title));
        if (!item.symbol.empty()) {
            action->setIcon(QIcon(SymbolIcons::pixmap(item.symbol, 14, Palette::color(ColorRole::primary, palette()),
                                                      devicePixelRatioF())));
        }
        // The action's object name is the channel's raw enum value, so a channel entry can be
        // looked up by name.
        if (item.channel) action->setObjectName(qs(enumRawValue(*item.channel)));
        QObject::connect(action, &QAction::triggered, this, [this, item] {
            if (actions_ == nullptr) return;
            if (item.channel && actions_->exportChannel) actions_->exportChannel(*item.channel);
            if (item.proofreadingFormat && actions_->exportProofreading) {
                actions_->exportProofreading(*item.proofreadingFormat);
            }
        });
    }
}

// Applies pill states by index up to the shorter of state.pills and pills_; extra states are
// ignored and missing ones leave their pills unchanged.
void ActionCluster::setState(const ActionClusterState& state) {
    for (std::size_t i = 0; i < state.pills.size() && i < pills_.size(); ++i) {
        const auto& pill = state.pills[i];
        PillButton* button = pills_[i];
        button->setLook(pillLook(pill));
        button->setContent(pill.title, std::string(pill.symbol), false);
        button->setEnabled(pill.enabled);
        // A disabled pill says why; an enabled export pill keeps its own help.
        setDisabledReason(*button, pill.help);
        // setDisabledReason has just set or cleared the tooltip from pill.help, so this overwrite
        // must come after it for an enabled export pill to show the fixed export help.
        if (pill.enabled && i == static_cast<std::size_t>(ActionPillID::audioExport)) {
            button->setToolTip(qs(audioExportHelp));
        } else if (pill.enabled && i == static_cast<std::size_t>(ActionPillID::textExport)) {
            button->setToolTip(qs(textExportHelp));
        }
        // A disabled pill fades as a whole to 0.48, which is why pillLook keeps the fill at full
        // opacity. An existing effect is reused, so repeated updates do not stack effects. Setting
        // nullptr makes Qt delete the fade.
        if (pill.enabled) {
            button->setGraphicsEffect(nullptr);
        } else if (button->graphicsEffect() == nullptr) {
            auto* fade = new QGraphicsOpacityEffect(button);
            fade->setOpacity(0.48);
            button->setGraphicsEffect(fade);
        }
        // Pinned to its fresh hint so a changed title or symbol resizes the pill before relayout
        // moves it.
        button->setFixedSize(button->sizeHint());
    }
    // Menus are rebuilt only when their items change or while still empty, so an empty item list
    // is refilled, with nothing, on every call.
    if (state.audioMenu != state_.audioMenu || audioMenu_->isEmpty()) fillMenu(audioMenu_, state.audioMenu);
    if (state.textMenu != state_.textMenu || textMenu_->isEmpty()) fillMenu(textMenu_, state.textMenu);
    // Stored only after the comparisons above, which need the previous menus.
    state_ = state;
    // updateGeometry tells the layout that the size hints changed, and relayout moves the pills
    // for the current width at once.
    updateGeometry();
    relayout();
}

// All rows share the tallest pill's hint height.
int ActionCluster::rowHeight() const {
    int height = 0;
    for (const auto* pill : pills_) height = std::max(height, pill->sizeHint().height());
    return height;
}

// Width for everything on one row: padding on both sides, every pill, and a spacing after each
// pill except pill 5, where the extra pillSpacing added up front marks the minimum gap between the
// primary and utility groups. With eight 80-pixel pills: 18 + 8 + 640 + 6 × 8 = 714.
int ActionCluster::oneRowWidth() const {
    int width = 2 * clusterPadding + pillSpacing;  // the flexible space's minimum
    for (std::size_t i = 0; i < pills_.size(); ++i) {
        width += pills_[i]->sizeHint().width();
        if (i != 5 && i + 1 < pills_.size()) width += pillSpacing;
    }
    return width;
}

// Pills 0–5 flow left to right from the top-left padding and wrap whenever the next one would pass
// the right padding. On one row, the two utility pills are then right-aligned; otherwise they
// start a new row. The height is the last row's top plus one row and the bottom padding, e.g. rows
// 30 high on two rows give 9 + 30 + 8 + 30 + 9 = 86.
std::vector<QPoint> ActionCluster::positions(int width, int* height) const {
    std::vector<QPoint> points(pills_.size());
    const int row = rowHeight();
    const bool oneRow = width >= oneRowWidth();
    int x = clusterPadding;
    int y = clusterPadding;
    const int right = width - clusterPadding;
    const auto place = [&](std::size_t i) {
        const int w = pills_[i]->sizeHint().width();
        // A pane too narrow even for the primary row wraps it rather than cut a pill.
        if (x > clusterPadding && x + w > right) {
            // A pill already at the start of a row never wraps, so a pill wider than the pane
            // overflows instead of leaving an empty row above it.
            x = clusterPadding;
            y += row + pillSpacing;
        }
        points[i] = QPoint(x, y);
        x += w + pillSpacing;
    };
    for (std::size_t i = 0; i < 6; ++i) place(i);
    if (oneRow) {
        // The utility actions sit at the trailing edge.
        x = right - pills_[6]->sizeHint().width() - pillSpacing - pills_[7]->sizeHint().width();
    } else {
        // With two rows the utility pills always start a fresh row, even if they would fit after
        // the primary ones.
        x = clusterPadding;
        y += row + pillSpacing;
    }
    for (std::size_t i = 6; i < 8; ++i) place(i);
    if (height != nullptr) *height = y + row + clusterPadding;
    return points;
}

int ActionCluster::heightForWidth(int width) const {
    int height = 0;
    // Runs the placement only for its height; the points are discarded.
    positions(width, &height);
    return height;
}

QSize ActionCluster::sizeHint() const { return {oneRowWidth(), heightForWidth(oneRowWidth())}; }

// The narrowest width puts each pill on its own row, so it is the widest pill plus padding; the
// height stays the one-row height, and the taller wrapped height comes from heightForWidth.
QSize ActionCluster::minimumSizeHint() const {
    int widest = 0;
    for (const auto* pill : pills_) widest = std::max(widest, pill->sizeHint().width());
    return {widest + 2 * clusterPadding, heightForWidth(oneRowWidth())};
}

void ActionCluster::resizeEvent(QResizeEvent*) { relayout(); }

void ActionCluster::relayout() {
    // Uses the same test as positions, so isTwoRows matches where the pills actually stand.
    twoRows_ = width() < oneRowWidth();
    const auto points = positions(width(), nullptr);
    for (std::size_t i = 0; i < pills_.size(); ++i) pills_[i]->move(points[i]);
}

void ActionCluster::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor fill = Palette::color(ColorRole::windowBackground, palette());
    fill.setAlphaF(0.7f);  // the thin material: the window showing through
    paintRoundedRect(painter, QRectF(rect()), 10, fill, Palette::color(ColorRole::border, palette()));
}

// --- DetailStatView ---------------------------------------------------------------------

DetailStatView::DetailStatView(QWidget* parent) : QWidget(parent) {
    setProperty("uiKind", QStringLiteral("DetailStat"));
    // Expanding horizontally so the five tiles share the header's row, each added there with
    // stretch 1.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);
    icon_ = new SymbolView(18, 13, this);
    layout->addWidget(icon_, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    label_ = new StyledLabel(TextStyle::caption2, QFont::Normal, ColorSpec{ColorRole::secondary, 1.0}, this);
    value_ = new StyledLabel(TextStyle::caption, QFont::Medium, ColorSpec{ColorRole::primary, 1.0}, this);
    column->addWidget(label_);
    column->addWidget(value_);
    layout->addLayout(column, 1);
    // One element for assistive technologies: label and value under the stat's name.
    label_->setProperty("decorative", true);
    value_->setProperty("decorative", true);
}

// The accessible name joins label and value with a space, e.g. "Duration" and "3:00" become
// "Duration 3:00".
void DetailStatView::setStat(const DetailStat& stat) {
    icon_->setSymbol(std::string(stat.icon), ColorSpec{ColorRole::secondary, 1.0});
    label_->setPlainText(std::string(stat.label));
    value_->setPlainText(stat.value);
    setAccessibleName(qs(stat.label) + QStringLiteral(" ") + QString::fromStdString(stat.value));
}

void DetailStatView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintRoundedRect(painter, QRectF(rect()), 8, Palette::color(ColorRole::mutedSurface, palette()), QColor());
}

// --- DetailTitleLabel -------------------------------------------------------------------

namespace {

// The pixel size is rounded to a whole pixel, so neighbouring half-point steps in fit can give the
// same font: lround turns 29.5 into 30 and 28.5 into 29.
QFont titleFont(double pixelSize) {
    QFont font = systemFont(30, QFont::DemiBold);
    font.setPixelSize(static_cast<int>(std::lround(pixelSize)));
    return font;
}

// The lines `text` wraps into at `width` in `font`, counted no further than `limit`:
// past the line limit the count no longer matters.
int lineCount(const QString& text, const QFont& font, int width, int limit) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    // Stops after `limit` lines, so a long title costs at most that many; fit passes 3 to tell
    // "fits in two" from "needs more".
    while (lines < limit) {
        QTextLine line = layout.createLine();
        // createLine gives an invalid line once the text runs out, so an empty text counts 0
        // lines.
        if (!line.isValid()) break;
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return lines;
}

constexpr int titleLineLimit = 2;
constexpr double titleFullSize = 30;
// 24.6 pixels, the floor fit falls back to.
constexpr double titleSmallestSize = 30 * 0.82;

// The UTF-16 units of a title that can show at `width`: no glyph of the title font at
// its smallest size is narrower than 4 pixels, so three lines' worth is more than two
// lines hold. Anything past it is never laid out.
qsizetype shownPrefixLength(int width) { return std::max<qsizetype>(256, 3 * static_cast<qsizetype>(width) / 4); }

}  // namespace

DetailTitleLabel::DetailTitleLabel(QWidget* parent) : QWidget(parent) {
    setProperty("uiKind", QStringLiteral("DetailTitle"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// An unchanged source string returns before any decoding or layout.
void DetailTitleLabel::setTitle(const std::string& title) {
    if (title == source_) return;
    source_ = title;
    // Only a bounded head of the title is ever decoded: a record may hold megabytes.
    std::size_t headBytes = std::min<std::size_t>(title.size(), maxTitleBytes);
    // On a character boundary, so the head decodes without a replacement character.
    while (headBytes > 0 && headBytes < title.size() && (static_cast<unsigned char>(title[headBytes]) & 0xC0) == 0x80) {
        --headBytes;
    }
    // Example: a character whose lead byte is at 4095, with continuation bytes at 4096 and 4097,
    // makes the loop above back up to 4095, so the head ends just before that character.
    title_ = QString::fromUtf8(title.data(), static_cast<qsizetype>(headBytes));
    // Records that bytes were dropped, so an ellipsis shows even when the whole head fits on the
    // lines.
    cut_ = headBytes < title.size();
    setAccessibleName(cut_ ? title_ + QChar(0x2026) : title_);
    // The cached fits belong to the old text, so they are cleared before fitting at the current
    // width.
    fits_.clear();
    fitted_ = fit(width()).pixelSize;
    updateGeometry();
    update();
}

QString DetailTitleLabel::shownText(int width, bool* cut) const {
    // At least 256 units and more for wide panes, e.g. 600 at width 800 and 256 at width 200.
    const qsizetype length = shownPrefixLength(width);
    *cut = cut_ || title_.size() > length;
    if (title_.size() <= length) return title_;
    qsizetype end = length;
    // Backs off one unit so the cut does not leave a lone high surrogate from a split pair.
    if (title_.at(end - 1).isHighSurrogate()) --end;
    return title_.left(end);
}

DetailTitleLabel::Fit DetailTitleLabel::fit(int width) const {
    // A non-positive width, as before the first layout, gets full size on one line and is not
    // cached.
    if (width <= 0) return {titleFullSize, 1};
    for (const auto& known : fits_) {
        if (known.first == width) return known.second;
    }
    bool cut = false;
    const QString text = shownText(width, &cut);
    Fit result{titleSmallestSize, titleLineLimit};
    // Tries 30, 29.5 and so on down to 25, eleven sizes, and keeps the first that wraps into at
    // most two lines. If none does, the result stays at the 24.6 floor on two lines and paintEvent
    // cuts the second line. An empty title still counts as one line so the height is never zero.
    for (double size = titleFullSize; size > titleSmallestSize; size -= 0.5) {
        const int lines = lineCount(text, titleFont(size), width, titleLineLimit + 1);
        if (lines <= titleLineLimit) {
            result = {size, std::max(lines, 1)};
            break;
        }
    }
    // A layout asks for a few widths in turn; the last ones are kept.
    if (fits_.size() >= 4) fits_.erase(fits_.begin());
    fits_.emplace_back(width, result);
    return result;
}

int DetailTitleLabel::heightForWidth(int width) const {
    // Height is the fitted line count times the fitted font's line spacing; a width clamped to 1
    // still goes through the fitting loop, unlike the shortcut for 0.
    const Fit fitted = fit(std::max(width, 1));
    return fitted.lines * QFontMetrics(titleFont(fitted.pixelSize)).lineSpacing();
}

QSize DetailTitleLabel::sizeHint() const {
    const QFontMetrics metrics(titleFont(titleFullSize));
    bool cut = false;
    // Wider than any window: the exact advance of a longer title does not matter.
    return {metrics.horizontalAdvance(shownText(4096, &cut)) + 2, metrics.lineSpacing()};
}

// At least 40 wide and one line tall at the smallest size.
QSize DetailTitleLabel::minimumSizeHint() const { return {40, QFontMetrics(titleFont(titleSmallestSize)).lineSpacing()}; }

// Keeps the drawing size in step with the width; paintEvent draws at fitted_ without fitting
// again.
void DetailTitleLabel::resizeEvent(QResizeEvent*) { fitted_ = fit(width()).pixelSize; }

// Every line before the last is drawn by QTextLayout at its own position. The last line is drawn
// as plain text from its start to the end of the shown text, so anything that would wrap onto a
// third line is elided instead.
void DetailTitleLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QFont font = titleFont(fitted_);
    painter.setFont(font);
    painter.setPen(Palette::color(ColorRole::primary, palette()));
    bool cut = false;
    const QString text = shownText(width(), &cut);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    const QFontMetrics metrics(font);
    double y = 0;
    for (int i = 0; i < titleLineLimit; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width());
        if (i == titleLineLimit - 1) {
            // The last line takes the rest, cut at the end when it does not fit (or when
            // the title goes on past what was laid out).
            QString rest = text.mid(line.textStart());
            if (cut) rest += QChar(0x2026);
            // elidedText adds its own ellipsis only when the rest is too wide; when the title was
            // cut but the rest fits, the ellipsis appended above is what shows.
            const QString shown = metrics.elidedText(rest, Qt::ElideRight, width());
            painter.drawText(QPointF(0, y + metrics.ascent()), shown);
            break;
        }
        line.setPosition(QPointF(0, y));
        line.draw(&painter, QPointF(0, 0));
        y += metrics.lineSpacing();
    }
    layout.endLayout();
}

// --- RecordingDetailHeader --------------------------------------------------------------

RecordingDetailHeader::RecordingDetailHeader(const host::Clock& clock, QWidget* parent) : QWidget(parent) {
    setProperty("uiKind", QStringLiteral("RecordingDetailHeader"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // 18 pixels separate the title block, the statistics row and the actions block.
    outer->setSpacing(18);

    auto* titleBlock = new QVBoxLayout;
    titleBlock->setSpacing(8);
    auto* badgeRow = new QHBoxLayout;
    badgeRow->setSpacing(8);
    badge_ = new StatusBadge(this);
    created_ = new StyledLabel(TextStyle::caption, QFont::Normal, ColorSpec{ColorRole::secondary, 1.0}, this);
    created_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    badgeRow->addWidget(badge_);
    badgeRow->addWidget(created_);
    badgeRow->addStretch(1);
    titleBlock->addLayout(badgeRow);

    // display_ and editor_ sit in the same title block; showEditing keeps exactly one of them
    // visible.
    display_ = new QWidget(this);
    auto* displayRow = new QHBoxLayout(display_);
    displayRow->setContentsMargins(0, 0, 0, 0);
    displayRow->setSpacing(8);
    title_ = new DetailTitleLabel(display_);
    editButton_ = symbolButton("pencil", "タイトルを編集", display_);
    revertButton_ = symbolButton("arrow.uturn.backward", "AIタイトルに戻す", display_);
    displayRow->addWidget(title_);
    displayRow->addWidget(editButton_, 0, Qt::AlignTop);
    displayRow->addWidget(revertButton_, 0, Qt::AlignTop);
    displayRow->addStretch(1);
    titleBlock->addWidget(display_);

    editor_ = new QWidget(this);
    auto* editorRow = new QHBoxLayout(editor_);
    editorRow->setContentsMargins(0, 0, 0, 0);
    editorRow->setSpacing(8);
    field_ = new QLineEdit(editor_);
    field_->setFrame(false);
    field_->setPlaceholderText(QStringLiteral("タイトル"));
    field_->setAccessibleName(QStringLiteral("タイトル"));
    field_->setFont(systemFont(28, QFont::DemiBold));
    // The filter catches Escape in the field and cancels the edit; see eventFilter.
    field_->installEventFilter(this);
    commitButton_ = symbolButton("checkmark", "保存", editor_);
    cancelButton_ = symbolButton("xmark", "キャンセル", editor_);
    editorRow->addWidget(field_, 1);
    editorRow->addWidget(commitButton_);
    editorRow->addWidget(cancelButton_);
    titleBlock->addWidget(editor_);
    // Starts in display mode, matching editing_ being false.
    editor_->hide();

    sessionID_ = new StyledLabel(TextStyle::caption, QFont::Normal, ColorSpec{ColorRole::secondary, 0.7}, this);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    sessionID_->setFont(mono);
    titleBlock->addWidget(sessionID_);
    outer->addLayout(titleBlock);

    auto* statsRow = new QHBoxLayout;
    statsRow->setSpacing(12);
    // setRecording fills as many of these five tiles as detailStats returns.
    for (int i = 0; i < 5; ++i) {
        auto* stat = new DetailStatView(this);
        stats_.push_back(stat);
        statsRow->addWidget(stat, 1);
    }
    outer->addLayout(statsRow);

    auto* actionsBlock = new QVBoxLayout;
    actionsBlock->setSpacing(8);
    cluster_ = new ActionCluster(clock, this);
    actionsBlock->addWidget(cluster_);
    // Why a disabled action cannot run here, readable without hovering it.
    setupNote_ = new StyledLabel(TextStyle::caption, QFont::Normal, ColorSpec{ColorRole::secondary, 1.0}, this);
    setupNote_->setSingleLine(false);
    setupNote_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setupNote_->hide();
    actionsBlock->addWidget(setupNote_);
    outer->addLayout(actionsBlock);

    QObject::connect(editButton_, &QToolButton::clicked, this, [this] { beginTitleEdit(); });
    QObject::connect(revertButton_, &QToolButton::clicked, this, [this] { revertTitle(); });
    QObject::connect(commitButton_, &QToolButton::clicked, this, [this] { commitTitleEdit(); });
    QObject::connect(cancelButton_, &QToolButton::clicked, this, [this] { cancelTitleEdit(); });
    // draft_ follows every keystroke, so commit sends what was typed without reading the field;
    // showEditing's setText also passes through here.
    QObject::connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) { draft_ = text.toStdString(); });
    // Return commits, the same as the check button.
    QObject::connect(field_, &QLineEdit::returnPressed, this, [this] { commitTitleEdit(); });
}

// The struct is kept by pointer, not copied, and the cluster gets the same pointer; it must stay
// alive while it is set.
void RecordingDetailHeader::setActions(const RecordingDetailActions* actions) {
    actions_ = actions;
    cluster_->setActions(actions);
}

void RecordingDetailHeader::setDateLocale(std::string localeID, host::TimeZone zone) {
    localeID_ = std::move(localeID);
    zone_ = std::move(zone);
    // Reformats the date at once when a recording is shown; otherwise the next setRecording uses
    // the new locale and zone.
    if (recording_) created_->setPlainText(menuDateText(recording_->createdAt, localeID_, zone_));
}

void RecordingDetailHeader::setRecording(const Recording& recording, const ActionClusterState& cluster,
                                         bool hasProofreading) {
    // A new session means the first recording or a different session id; changed means any field
    // differs from the stored copy.
    const bool newSession = !recording_ || recording_->sessionID != recording.sessionID;
    const bool changed = !recording_ || *recording_ != recording;
    recording_ = recording;
    if (newSession) {
        // An unfinished edit of another recording is dropped, never sent.
        showEditing(false);
        // Resets the draft to the recording's resting title, so a later edit does not start from
        // the old recording's text.
        draft_ = titleDraftAtRest(recording);
    }
    // Text fields are rewritten only when the recording changed, so an identical update does no
    // layout work. Stats, cluster and setup note are applied on every call because they also
    // depend on hasProofreading and cluster. A change within the same session leaves an open edit
    // running.
    if (changed) {
        badge_->setStatus(recording.status);
        created_->setPlainText(menuDateText(recording.createdAt, localeID_, zone_));
        title_->setTitle(detailTitle(recording));
        revertButton_->setVisible(offersAITitleRevert(recording));
        sessionID_->setPlainText(recording.sessionID);
    }
    const auto stats = detailStats(recording, hasProofreading);
    for (std::size_t i = 0; i < stats.size() && i < stats_.size(); ++i) stats_[i]->setStat(stats[i]);
    cluster_->setState(cluster);
    setupNote_->setPlainText(cluster.setupNote);
    // The note takes no space when the cluster has nothing to explain.
    setupNote_->setVisible(!cluster.setupNote.empty());
}

// Entering edit mode loads draft_ into the field and focuses it; leaving only swaps visibility and
// leaves draft_ as it is.
void RecordingDetailHeader::showEditing(bool editing) {
    editing_ = editing;
    display_->setVisible(!editing);
    editor_->setVisible(editing);
    if (editing) {
        field_->setText(QString::fromStdString(draft_));
        field_->setFocus(Qt::OtherFocusReason);
    }
}

void RecordingDetailHeader::beginTitleEdit() {
    // Needs a recording; the draft starts from titleDraftForEditing, not from whatever was left in
    // draft_.
    if (!recording_) return;
    draft_ = titleDraftForEditing(*recording_);
    showEditing(true);
}

void RecordingDetailHeader::commitTitleEdit() {
    // Ignored outside edit mode. The editor closes before the callback runs, so the callback sees
    // the header no longer editing.
    if (!editing_) return;
    // Sent as typed: the model trims it, and a blank title returns to the generated one.
    const std::string draft = draft_;
    showEditing(false);
    if (actions_ != nullptr && actions_->updateTitle) actions_->updateTitle(draft);
}

void RecordingDetailHeader::cancelTitleEdit() {
    // Works from any mode; the draft goes back to the resting title even if no edit was open.
    if (recording_) draft_ = titleDraftAtRest(*recording_);
    showEditing(false);
}

void RecordingDetailHeader::revertTitle() {
    // Sends std::nullopt rather than an empty string, and neither enters nor leaves edit mode.
    draft_.clear();
    if (actions_ != nullptr && actions_->updateTitle) actions_->updateTitle(std::nullopt);
}

bool RecordingDetailHeader::eventFilter(QObject* watched, QEvent* event) {
    // Escape in the field is consumed after cancelling, so it goes no further; every other event
    // passes to the base filter.
    if (watched == field_ && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        cancelTitleEdit();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace kestovy::ui
