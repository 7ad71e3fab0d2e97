/*
 * Draws the audio card of a recording's detail pane and routes its clicks and drags to the audio
 * player. SignalOverview::setState chooses which of its parts are shown: the live level strip, the
 * saving placeholder, or the stored-level bars. It then calls refreshPlayback, which the owner
 * also calls after each player change. That call passes the player's progress, time text and
 * loaded state down to AudioPlaybackControls and WaveformBars. Both children skip work when their
 * inputs have not changed. WaveformBars caches its bars as two images, an idle one and an active
 * one, so a playback tick only moves the split between them and the playhead.
 */
#include "KestovyUI/Views/SignalOverview.hpp"

#include "KestovyUI/Model/LibraryPresentation.hpp"
#include "KestovyUI/Model/RecordingAudioPlayer.hpp"
#include "KestovyUI/Model/WaveformShaping.hpp"
#include "KestovyUI/Views/LevelStrip.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/PillButton.hpp"
#include "KestovyUI/Views/ReasonToolTip.hpp"
#include "KestovyUI/Views/RoundedCard.hpp"
#include "KestovyUI/Views/Spinner.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/SymbolIcons.hpp"
#include "KestovyUI/Views/SymbolView.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kestovy::ui {
namespace {

constexpr int cardHeight = 104;
constexpr int canvasHeight = 92;
// With cardHeight 104 and canvasHeight 92, the canvas starts (104 - 92) / 2 = 6 px from the top
// and 10 px from each side, so a 400 px wide card has the canvas (10, 6, 380, 92).
constexpr int canvasInset = 10;

// The card is one element; its value is the playback position, as the played fraction
// (a value interface assistive tools read and set) and as the time text, which is also
// its text, so a screen reader says the position ("0:01 / 0:03"), not a bare number.
class WaveformAccessible : public QAccessibleWidget, public QAccessibleValueInterface, public QAccessibleTextInterface {
public:
    // Reported with the Slider role so assistive tools treat the card as something with an
    // adjustable position.
    explicit WaveformAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Slider) {}
    QString text(QAccessible::Text t) const override {
        // The Value text is the time text, for example "0:01 / 0:03", rather than the numeric
        // fraction that currentValue gives.
        if (t == QAccessible::Value) return bars()->accessibleValue();
        return QAccessibleWidget::text(t);
    }
    // Exposes the value and text interfaces from this same object; every other interface type
    // falls through to the widget's default.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QVariant currentValue() const override { return bars()->playbackFraction(); }
    // A variant that does not convert to a double is ignored. seekToFraction then clamps the
    // fraction and does nothing while seeking is off.
    void setCurrentValue(const QVariant& value) override {
        bool ok = false;
        const double fraction = value.toDouble(&ok);
        if (ok) bars()->seekToFraction(fraction);
    }
    QVariant maximumValue() const override { return 1.0; }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return 0.01; }

    // Read-only text: no selection, no caret.
    QString text(int startOffset, int endOffset) const override {
        const QString value = bars()->accessibleValue();
        const int start = std::clamp(startOffset, 0, static_cast<int>(value.size()));
        const int end = endOffset < 0 ? static_cast<int>(value.size()) : std::clamp(endOffset, start, static_cast<int>(value.size()));
        return value.mid(start, end - start);
    }
    int characterCount() const override { return static_cast<int>(bars()->accessibleValue().size()); }
    // Both offsets are set to 0, matching selectionCount's report of no selections.
    void selection(int, int* startOffset, int* endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QRect characterRect(int) const override { return {}; }
    // -1 means no character is under the point, because characterRect gives no geometry.
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    // The whole text is one run with no attributes.
    QString attributes(int, int* startOffset, int* endOffset) const override {
        *startOffset = 0;
        *endOffset = characterCount();
        return {};
    }

private:
    // The cast relies on the factory building this object only for widgets whose uiKind property
    // is "WaveformBars".
    WaveformBars* bars() const { return static_cast<WaveformBars*>(widget()); }
};

// Matches on the uiKind property, not on the class name. Returning nullptr for every other object
// leaves them to Qt's other factories and defaults.
QAccessibleInterface* waveformAccessibleFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget != nullptr && widget->property("uiKind").toString() == QLatin1String("WaveformBars")) {
        return new WaveformAccessible(widget);
    }
    return nullptr;
}

// Active chips are solid accent with white text and a faint accent stroke. Inactive chips are a
// translucent muted surface with the border colour and primary text.
PillButton::Look chipLook(bool active) {
    PillButton::Look look;
    look.verticalPadding = 7;
    look.spacing = 7;
    look.symbolSize = 11;
    look.cornerRadius = 8;
    look.font = textFont(TextStyle::caption, QFont::DemiBold);
    look.disabledFillOpacity = 0.6;
    look.fill = active ? ColorSpec{ColorRole::accent, 1.0} : ColorSpec{ColorRole::mutedSurface, 0.82};
    look.stroke = active ? ColorSpec{ColorRole::accent, 0.34} : ColorSpec{ColorRole::border, 1.0};
    look.foreground = active ? ColorRole::white : ColorRole::primary;
    return look;
}

// The fixed size is taken from sizeHint after setContent, so the chip's width follows its current
// title and loading state. Reversing the two calls would size the chip for the old content.
void applyChip(PillButton* button, const PlaybackChipState& chip) {
    button->setLook(chipLook(chip.isActive));
    button->setContent(std::string(chip.title), std::string(chip.symbol), chip.isLoading);
    button->setFixedSize(button->sizeHint());
}

}  // namespace

// --- WaveformBars ---------------------------------------------------------------------

WaveformBars::WaveformBars(QWidget* parent) : QWidget(parent) {
    // The static local runs the install only once per process, however many WaveformBars are
    // built.
    static const bool installed = [] {
        QAccessible::installFactory(waveformAccessibleFactory);
        return true;
    }();
    (void)installed;
    // This property is what waveformAccessibleFactory matches on to give this widget its slider
    // interface.
    setProperty("uiKind", QStringLiteral("WaveformBars"));
    setFixedHeight(cardHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // TabFocus lets keyboard users reach the card, while mouse presses seek without taking focus.
    setFocusPolicy(Qt::TabFocus);
    updateAccessibility();
}

void WaveformBars::setValues(const std::vector<float>& values) {
    // The shapingCount_ > 0 test makes the first call always shape, even when it passes the same
    // empty vector the widget starts with. Each later shaping increments the count, which
    // invalidates both cached layers.
    if (values == values_ && shapingCount_ > 0) return;
    values_ = values;
    display_ = waveformDisplayValues(values_);
    ++shapingCount_;
    update();
}

void WaveformBars::setPlayback(std::optional<double> progress, std::optional<std::string> timeText,
                               bool isSeekEnabled) {
    // Identical ticks return here, so they cause no accessibility events and no repaint.
    if (progress == progress_ && timeText == timeText_ && isSeekEnabled == seekEnabled_) return;
    const bool moved = progress != progress_;
    progress_ = progress;
    // The old text is kept so the text-update event can report what it replaced.
    const std::optional<std::string> oldText = std::exchange(timeText_, std::move(timeText));
    seekEnabled_ = isSeekEnabled;
    setCursor(seekEnabled_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
    updateAccessibility();
    // Events are built only while an assistive tool is listening. A value event goes out only when
    // the progress moved, and a text event only when the time text changed.
    if (QAccessible::isActive()) {
        if (moved) {
            QAccessibleValueChangeEvent event(this, playbackFraction());
            QAccessible::updateAccessibility(&event);
        }
        if (timeText_ != oldText) {
            QAccessibleTextUpdateEvent event(this, 0, QString::fromStdString(oldText.value_or("")), accessibleValue());
            QAccessible::updateAccessibility(&event);
        }
    }
    update();
}

QString WaveformBars::accessibleValue() const { return QString::fromStdString(timeText_.value_or("")); }

double WaveformBars::playbackFraction() const {
    const double fraction = progress_.value_or(0);
    // NaN or infinite progress reads as 0; otherwise the value is clamped, so 1.3 reads as 1.0 and
    // no progress reads as 0.
    return std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
}

void WaveformBars::seekToFraction(double fraction) {
    // The fraction is clamped before it reaches the seek action, so assistive tools can never seek
    // outside [0, 1].
    if (!seekEnabled_ || !seek_ || !std::isfinite(fraction)) return;
    seek_(std::clamp(fraction, 0.0, 1.0));
}

void WaveformBars::updateAccessibility() {
    setAccessibleName(seekEnabled_ ? QStringLiteral("音声レベルとシーク") : QStringLiteral("音声レベル"));
    setAccessibleDescription(seekEnabled_ ? QStringLiteral("クリックまたはドラッグで再生位置を移動できます。") : QString());
    setToolTip(seekEnabled_ ? QStringLiteral("クリックまたはドラッグで再生位置を移動") : QString());
}

QRect WaveformBars::canvasRect() const {
    // The width is floored at 0, so a card narrower than 20 px gets an empty canvas instead of a
    // negative one.
    return {canvasInset, (cardHeight - canvasHeight) / 2, std::max(0, width() - 2 * canvasInset), canvasHeight};
}

void WaveformBars::drawBars(QPainter& painter, QSizeF size, const QColor& color) const {
    const auto layout = waveformLayout(display_, size.width(), size.height(), std::nullopt);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    const double radius = layout.metrics.cornerRadius;
    for (const auto& bar : layout.bars) {
        painter.drawRoundedRect(QRectF(bar.x, bar.y, bar.width, bar.height), radius, radius);
    }
}

const QImage& WaveformBars::layer(bool active, QSize size, qreal ratio) const {
    const QColor color = Palette::color(active ? ColorRole::waveformActive : ColorRole::waveformIdle, palette());
    Layer& cached = active ? activeLayer_ : idleLayer_;
    // A layer is redrawn only when the shaping count, the logical size, the device pixel ratio or
    // the resolved colour differs from the one it was drawn with. A palette change is caught by
    // comparing colours.
    if (cached.generation != shapingCount_ || cached.size != size || cached.ratio != ratio || cached.color != color) {
        // The image is allocated in device pixels (380×92 at ratio 2 gives 760×184) and tagged
        // with the ratio, so drawBars works in logical coordinates.
        cached.image = QImage(size * ratio, QImage::Format_ARGB32_Premultiplied);
        cached.image.setDevicePixelRatio(ratio);
        cached.image.fill(Qt::transparent);
        QPainter painter(&cached.image);
        painter.setRenderHint(QPainter::Antialiasing);
        drawBars(painter, QSizeF(size), color);
        cached.generation = shapingCount_;
        cached.size = size;
        cached.ratio = ratio;
        cached.color = color;
    }
    return cached.image;
}

void WaveformBars::paintCanvas(QPainter& painter, QSizeF size) const {
    const auto metrics = waveformBarMetrics(size.width(), size.height(), display_.size());
    // Without metrics, for example a canvas too small for the bars, nothing is drawn.
    if (!metrics) return;
    // The bars are drawn once per levels, size and colour; a playback tick only
    // splits the two layers at the played bar and moves the playhead.
    const QSize pixels(static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height())));
    const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    const QImage& idle = layer(false, pixels, ratio);
    if (!progress_) {
        painter.drawImage(QPointF(0, 0), idle);
        return;
    }
    // Non-finite progress is treated as 0, as in playbackFraction.
    const double p = std::isfinite(*progress_) ? std::clamp(*progress_, 0.0, 1.0) : 0.0;
    const double n = static_cast<double>(display_.size());
    // The played bar is floor(p × n), held within the last index. With 40 bars, p = 0.5 gives bar
    // 20 and p = 1.0 gives 40, which is clamped to 39, so the final bar lights up at the end.
    const double activeIndex = std::clamp(std::floor(p * n), 0.0, n - 1);
    // Everything left of the gap after the played bar is active, the rest idle.
    const double split = activeIndex * metrics->step + metrics->barWidth + metrics->gap / 2;
    painter.save();
    // The idle image is drawn right of the split and the active image left of it, each through its
    // own clip. The save and restore drop both clips before the playhead is drawn.
    painter.setClipRect(QRectF(split, 0, std::max(0.0, size.width() - split), size.height()));
    painter.drawImage(QPointF(0, 0), idle);
    painter.setClipRect(QRectF(0, 0, split, size.height()));
    painter.drawImage(QPointF(0, 0), layer(true, pixels, ratio));
    painter.restore();
    // The playhead is kept 1 px inside each edge so the 2 px line stays visible. On a 380 px
    // canvas, p = 0 gives x = 1 and p = 1 gives x = 379.
    const double x = std::min(std::max(size.width() * p, 1.0), size.width() - 1);
    const QPalette& pal = palette();
    // A faint accent tint covers the played span up to the playhead.
    painter.fillRect(QRectF(0, 0, x, size.height()), Palette::color(ColorSpec{ColorRole::accent, 0.08}, pal));
    painter.setPen(QPen(Palette::color(ColorSpec{ColorRole::accent, 0.92}, pal), 2, Qt::SolidLine, Qt::FlatCap));
    painter.drawLine(QPointF(x, 4), QPointF(x, size.height() - 4));
}

void WaveformBars::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    paintRoundedRect(painter, QRectF(rect()), 10, Palette::color(ColorSpec{ColorRole::mutedSurface, 0.72}, pal),
                     Palette::color(ColorRole::border, pal));
    const QRect canvas = canvasRect();
    // paintCanvas is only reached with at least one display value; with none, a placeholder is
    // shown instead.
    if (display_.empty()) {
        const QColor secondary = Palette::color(ColorRole::secondary, pal);
        const QFont font = textFont(TextStyle::caption);
        const QString text = QStringLiteral("音声レベルは未作成です");
        const int textWidth = QFontMetrics(font).horizontalAdvance(text);
        // The icon (12 px) and the text start 16 px apart, and the pair is centred as one group by
        // subtracting half of textWidth + 16 from the canvas centre.
        const double left = canvas.center().x() - (textWidth + 16) / 2.0;
        painter.drawPixmap(QPointF(left, canvas.center().y() - 6),
                           SymbolIcons::pixmap("waveform.path", 12, secondary, devicePixelRatioF()));
        painter.setFont(font);
        painter.setPen(secondary);
        painter.drawText(QRectF(left + 16, canvas.top(), textWidth + 2, canvas.height()), Qt::AlignVCenter, text);
    } else {
        // The painter is translated to the canvas origin because paintCanvas draws in canvas
        // coordinates starting at (0, 0).
        painter.save();
        painter.translate(canvas.topLeft());
        paintCanvas(painter, QSizeF(canvas.size()));
        painter.restore();
    }
    // The time badge sits 8 px from the bottom-right corner, padded 8 px left and right and 4 px
    // above and below the text. It is painted after the bars so it stays on top of them.
    if (timeText_) {
        const QFont font = textFont(TextStyle::caption, QFont::Medium);
        const QString text = QString::fromStdString(*timeText_);
        const QFontMetrics metrics(font);
        const QSizeF box(metrics.horizontalAdvance(text) + 16, metrics.height() + 8);
        const QRectF rect(width() - 8 - box.width(), height() - 8 - box.height(), box.width(), box.height());
        paintRoundedRect(painter, rect, 6, Palette::color(ColorSpec{ColorRole::surface, 0.82}, pal), QColor());
        painter.setFont(font);
        painter.setPen(Palette::color(ColorRole::secondary, pal));
        painter.drawText(rect, Qt::AlignCenter, text);
    }
}

void WaveformBars::seekTo(double x) {
    // Seeking needs seeking to be on, at least one bar and a seek action. x is converted from
    // widget to canvas coordinates before waveformSeekFraction turns it into a fraction.
    if (!seekEnabled_ || display_.empty() || !seek_) return;
    const QRect canvas = canvasRect();
    if (const auto fraction = waveformSeekFraction(x - canvas.left(), canvas.width())) seek_(*fraction);
}

void WaveformBars::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) seekTo(event->position().x());
}

void WaveformBars::mouseMoveEvent(QMouseEvent* event) {
    // Moving with the left button held keeps seeking, which gives drag-to-scrub.
    if (event->buttons() & Qt::LeftButton) seekTo(event->position().x());
}

// --- AudioPlaybackControls ------------------------------------------------------------

AudioPlaybackControls::AudioPlaybackControls(const host::Clock& clock, RecordingAudioPlayer& player,
                                             std::shared_ptr<AudioPlaybackControlsModel> model, QWidget* parent)
    : QWidget(parent), clock_(clock), player_(player), model_(std::move(model)) {
    setProperty("uiKind", QStringLiteral("AudioPlaybackControls"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    row_ = new QHBoxLayout;
    row_->setSpacing(8);
    column->addLayout(row_);
    // Restart and stop are made once and kept. Only the channel chips are rebuilt when the
    // channels change.
    restart_ = new PillButton(clock_, this);
    stop_ = new PillButton(clock_, this);
    applyChip(restart_, kestovy::restartChip);
    applyChip(stop_, kestovy::stopChip);
    // Restart and stop talk to the player directly, while channel chips go through the model's
    // togglePlayback.
    QObject::connect(restart_, &QAbstractButton::clicked, this, [this] { player_.restart(); });
    QObject::connect(stop_, &QAbstractButton::clicked, this, [this] { player_.stop(); });

    errorRow_ = new QWidget(this);
    auto* errorLayout = new QHBoxLayout(errorRow_);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    errorLayout->setSpacing(6);
    auto* errorSymbol = new SymbolView(14, 12, errorRow_);
    errorSymbol->setSymbol("exclamationmark.triangle", ColorSpec{ColorRole::danger, 1.0});
    error_ = new StyledLabel(TextStyle::caption, QFont::Normal, ColorSpec{ColorRole::danger, 1.0}, errorRow_);
    error_->setSingleLine(false);
    errorLayout->addWidget(errorSymbol, 0, Qt::AlignTop);
    errorLayout->addWidget(error_, 1);
    column->addWidget(errorRow_);
    // The error row stays hidden until refresh finds an error message on the player.
    errorRow_->hide();
}

// channels_ and chips_ are parallel vectors, matched by index. A channel the recording does not
// offer gives nullptr.
PillButton* AudioPlaybackControls::chip(RecordingArtifactChannel channel) const {
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        if (channels_[i] == channel) return chips_[i];
    }
    return nullptr;
}

void AudioPlaybackControls::setRecording(const Recording& recording) {
    const auto channels = libraryPlaybackChannels(recording);
    recording_ = recording;
    // Chips are rebuilt only when the channel list changes, so the same recording set again keeps
    // its buttons and their focus.
    if (channels != channels_) {
        channels_ = channels;
        rebuildChips();
    }
    refresh();
}

void AudioPlaybackControls::rebuildChips() {
    // deleteLater defers the destruction of the old chips to the event loop.
    for (auto* chip : chips_) chip->deleteLater();
    chips_.clear();
    while (row_->count() > 0) delete row_->takeAt(0);
    for (const auto channel : channels_) {
        auto* chip = new PillButton(clock_, this);
        chip->setObjectName(QString::fromUtf8(enumRawValue(channel).data()));
        QObject::connect(chip, &QAbstractButton::clicked, this, [this, channel] {
            // channel is captured by value, so each chip keeps toggling its own channel after
            // later rebuilds.
            if (recording_) model_->togglePlayback(*recording_, channel);
        });
        chips_.push_back(chip);
    }
}

void AudioPlaybackControls::refresh() {
    if (!recording_) return;
    const auto& preparing = model_->preparingChannel();
    // The 80 ms progress ticks change none of this: the row is laid out again only
    // when what it shows changes.
    RowKey key{recording_->sessionID, player_.playingKey(), player_.isPlaybackPaused(), preparing,
               player_.errorMessage(), channels_};
    // If the session, the playing key, the paused flag, the preparing channel, the error and the
    // channels all match the last layout, the row is left as it is.
    if (key == rowKey_) return;
    rowKey_ = std::move(key);
    while (row_->count() > 0) delete row_->takeAt(0);
    bool anyCurrent = false;
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        const bool current = player_.isCurrent(*recording_, channels_[i]);
        applyChip(chips_[i], playbackChipState(channels_[i], preparing, current, player_.isPlaybackPaused()));
        // While any channel is preparing, every chip plus restart and stop is disabled and carries
        // the preparing reason. The reason is cleared again once preparing ends.
        chips_[i]->setEnabled(!preparing);
        setDisabledReason(*chips_[i], preparing ? playbackPreparingReason : std::string_view());
        row_->addWidget(chips_[i]);
        if (current) {
            anyCurrent = true;
            row_->addWidget(restart_);
            row_->addWidget(stop_);
        }
    }
    // With no current chip, restart and stop are not added to the row and are hidden.
    restart_->setVisible(anyCurrent);
    stop_->setVisible(anyCurrent);
    restart_->setEnabled(!preparing);
    stop_->setEnabled(!preparing);
    for (PillButton* button : {restart_, stop_}) {
        setDisabledReason(*button, preparing ? playbackPreparingReason : std::string_view());
    }
    // The trailing stretch keeps the chips packed to the left.
    row_->addStretch(1);
    // Tab follows the row's order.
    focusOrder_.clear();
    for (int i = 0; i < row_->count(); ++i) {
        QWidget* widget = row_->itemAt(i)->widget();
        // The stretch item has no widget and is skipped, so the focus order holds only buttons.
        if (widget == nullptr) continue;
        if (!focusOrder_.empty()) QWidget::setTabOrder(focusOrder_.back(), widget);
        focusOrder_.push_back(widget);
    }
    const auto& message = player_.errorMessage();
    errorRow_->setVisible(message.has_value());
    error_->setPlainText(message.value_or(""));
    if (message) {
        const QFontMetrics metrics(error_->font());
        // The error label is capped at two lines of its font.
        error_->setMaximumHeight(2 * metrics.lineSpacing());
    }
}

// --- SignalOverview --------------------------------------------------------------------

namespace {

// "録音を保存しています" beside a spinner while the capture is being saved.
QWidget* makeSavingPlaceholder(const host::Clock& clock, QWidget* parent) {
    auto* card = new RoundedCard(parent);
    card->setProperty("uiKind", QStringLiteral("RecordingSavingStatusView"));
    card->setFill(ColorSpec{ColorRole::mutedSurface, 1.0});
    card->setStroke(std::nullopt);
    card->setMinimumHeight(86);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    auto* spinner = new Spinner(clock, 16, card);
    // The spinner is marked decorative, so only the texts describe the saving state.
    spinner->setProperty("decorative", true);
    row->addWidget(spinner);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* title = new StyledLabel(TextStyle::caption, QFont::DemiBold, ColorSpec{ColorRole::primary, 1.0}, card);
    title->setPlainText("録音を保存しています");
    auto* detail = new StyledLabel(TextStyle::caption, QFont::Normal, ColorSpec{ColorRole::secondary, 1.0}, card);
    detail->setPlainText("音声ファイル、波形、エコー補正マイクを確定しています。");
    detail->setSingleLine(false);
    column->addWidget(title);
    column->addWidget(detail);
    row->addLayout(column, 1);
    return card;
}

}  // namespace

SignalOverview::SignalOverview(const host::Clock& clock, RecordingAudioPlayer& player,
                               std::shared_ptr<AudioPlaybackControlsModel> controls, QWidget* parent)
    : QWidget(parent), player_(player) {
    setProperty("uiKind", QStringLiteral("SignalOverview"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    auto* header = new QHBoxLayout;
    title_ = new StyledLabel(TextStyle::headline, QFont::DemiBold, ColorSpec{ColorRole::primary, 1.0}, this);
    title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    duration_ = new StyledLabel(TextStyle::caption, QFont::Normal, ColorSpec{ColorRole::secondary, 1.0}, this);
    duration_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    header->addWidget(title_);
    header->addStretch(1);
    header->addWidget(duration_);
    column->addLayout(header);

    controls_ = new AudioPlaybackControls(clock, player, std::move(controls), this);
    column->addWidget(controls_);
    live_ = new LevelStrip(true, 86, this);
    column->addWidget(live_);
    saving_ = makeSavingPlaceholder(clock, this);
    column->addWidget(saving_);
    waveform_ = new WaveformBars(this);
    // Clicks, drags and assistive seeks on the bars all end up in player_.seek with a fraction
    // between 0 and 1.
    waveform_->setSeekAction([this](double fraction) { player_.seek(fraction); });
    column->addWidget(waveform_);
}

void SignalOverview::setState(const Recording& recording, const RecordingContentPreview& preview, bool isLive,
                              bool isSaving, bool canPlayAudio) {
    recording_ = recording;
    canPlayAudio_ = canPlayAudio;
    title_->setPlainText(isLive ? "録音レベル" : "音声");
    duration_->setPlainText(durationText(recording));
    // The chips show only when audio can be played, the recording is neither live nor saving, and
    // it offers at least one playback channel.
    const bool showsChips = canPlayAudio && !isLive && !isSaving && !libraryPlaybackChannels(recording).empty();
    controls_->setVisible(showsChips);
    // setRecording is skipped while the chips are hidden, so hidden controls keep their last
    // recording.
    if (showsChips) controls_->setRecording(recording);
    live_->setVisible(isLive);
    // Live wins over saving: a live recording shows only the level strip, even if isSaving is also
    // true.
    saving_->setVisible(!isLive && isSaving);
    waveform_->setVisible(!isLive && !isSaving);
    // Levels are passed on even while the bars are hidden, so they are already shaped when the
    // bars appear. An unchanged vector costs only the equality check.
    waveform_->setValues(preview.waveformBuckets);
    refreshPlayback();
}

void SignalOverview::refreshPlayback() {
    if (!recording_) return;
    // isVisibleTo(this) lets the chips refresh while the card itself is not yet shown, as long as
    // setState has made them visible within it.
    if (controls_->isVisible() || controls_->isVisibleTo(this)) controls_->refresh();
    // Seeking is on only when audio can be played and the player has this recording's audio
    // loaded.
    waveform_->setPlayback(player_.playbackProgress(*recording_), player_.playbackTimeText(*recording_),
                           canPlayAudio_ && player_.hasLoadedAudio(*recording_));
}

void SignalOverview::setLiveLevels(std::span<const float> levels) {
    // Levels are dropped unless setState has made the live strip visible.
    if (live_->isVisibleTo(this)) live_->setLevels(levels);
}

void SignalOverview::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Draws the card's own rounded background and border behind all of its children.
    paintRoundedRect(painter, QRectF(rect()), 8, Palette::color(ColorRole::surface, palette()),
                     Palette::color(ColorRole::border, palette()));
}

}  // namespace kestovy::ui
