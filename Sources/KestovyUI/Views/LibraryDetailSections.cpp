/*
 * Builds the cards of the recording detail pane: a rounded card base, the placeholder shown with
 * no selection, a loading card, the diagnostics list, the summary section and the rail of
 * saved-file tiles. Each section keeps a copy of what it last showed and returns early when given
 * the same again, so updates with unchanged content cost nothing. The diagnostics section grows
 * and reuses its rows, the summary section deletes and rebuilds its one card, and the rail places
 * a fixed set of tiles by hand in columns. The rail's resize layout and its height-for-width use
 * the same arithmetic, so the height it asks for is the height its tiles fill.
 */
#include "KestovyUI/Views/LibraryDetailSections.hpp"

#include "KestovyUI/Model/RecordingContentDiagnosticLabelState.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/RecordingContentDiagnosticLabel.hpp"
#include "KestovyUI/Views/RoundedCard.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/SymbolView.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace kestovy::ui {
namespace {

// Both at full opacity; headings and most text use one of these two.
constexpr ColorSpec primary{ColorRole::primary, 1.0};
constexpr ColorSpec secondary{ColorRole::secondary, 1.0};

StyledLabel* heading(const std::string& text, QWidget* parent) {
    auto* label = new StyledLabel(TextStyle::headline, QFont::DemiBold, primary, parent);
    label->setPlainText(text);
    return label;
}

// A symbol beside a wrapped text, both secondary.
QWidget* symbolLabel(const std::string& symbol, const std::string& text, TextStyle style, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = new SymbolView(14, 12, row);
    icon->setSymbol(symbol, secondary);
    auto* label = new StyledLabel(style, QFont::Normal, secondary, row);
    label->setSingleLine(false);
    label->setPlainText(text);
    // Top-aligned so the icon stays beside the first line when the text wraps; the label takes all
    // remaining width.
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(label, 1);
    return row;
}

StyledLabel* selectableBody(const std::string& text, QWidget* parent) {
    auto* label = new StyledLabel(TextStyle::callout, QFont::Normal, secondary, parent);
    label->setSingleLine(false);
    label->setPlainText(text);
    // Mouse and keyboard selection let the summary text be copied.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

}  // namespace

SectionCard::SectionCard(int padding, QWidget* parent) : QWidget(parent) {
    // Expanding width lets each card fill the pane's column; height follows the content.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(padding, padding, padding, padding);
    // Keeps the children packed at the top when the card is taller than they need.
    column_->setAlignment(Qt::AlignTop);
}

void SectionCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Radius 8, surface fill and border colour, both taken from the widget's palette so they
    // follow theme changes.
    paintRoundedRect(painter, QRectF(rect()), 8, Palette::color(ColorRole::surface, palette()),
                     Palette::color(ColorRole::border, palette()));
}

EmptyLibraryDetailView::EmptyLibraryDetailView(QWidget* parent) : QWidget(parent) {
    setProperty("uiKind", QStringLiteral("EmptyLibraryDetailView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(10);
    // Stretches above and below centre the symbol and texts vertically.
    column->addStretch(1);
    auto* symbol = new SymbolView(40, 34, this);
    symbol->setSymbol("rectangle.stack", secondary);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    auto* title = heading("録音を選択してください", this);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    auto* detail = new StyledLabel(TextStyle::caption, QFont::Normal, secondary, this);
    detail->setPlainText("詳細、文字起こし、要約、書き出し操作がここに表示されます。");
    detail->setAlignment(Qt::AlignHCenter);
    detail->setSingleLine(false);
    column->addWidget(detail);
    column->addStretch(1);
}

LoadingSection::LoadingSection(const std::string& title, QWidget* parent) : SectionCard(16, parent) {
    setProperty("uiKind", QStringLiteral("LoadingSection"));
    column()->setSpacing(10);
    column()->addWidget(heading(title, this));
    column()->addWidget(symbolLabel("hourglass", "読み込み中", TextStyle::caption, this));
}

ContentDiagnosticsSection::ContentDiagnosticsSection(QWidget* parent) : SectionCard(12, parent) {
    setProperty("uiKind", QStringLiteral("ContentDiagnosticsSection"));
    column()->setSpacing(8);
    more_ = new StyledLabel(TextStyle::caption, QFont::Normal, secondary, this);
    more_->hide();
    column()->addWidget(more_);
}

void ContentDiagnosticsSection::setDiagnostics(const ContentDiagnosticsListing& listing) {
    // `set_` makes the first call always build, even when the listing equals the default
    // `listing_`.
    if (set_ && listing == listing_) return;
    set_ = true;
    listing_ = listing;
    // Rows only ever grow. Each new row is inserted at index rows_.size(), ahead of `more_`, which
    // stays last: with 2 rows and 4 shown, rows go in at 2 and 3 and `more_` moves to 4.
    while (rows_.size() < listing_.shown.size()) {
        auto* row = new RecordingContentDiagnosticLabel(TextStyle::caption, this);
        column()->insertWidget(static_cast<int>(rows_.size()), row);
        rows_.push_back(row);
    }
    // Rows past the shown count are hidden, not deleted, so a later longer listing reuses them.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const bool used = i < listing_.shown.size();
        if (used) rows_[i]->apply(recordingContentDiagnosticLabelState(listing_.shown[i]));
        rows_[i]->setVisible(used);
    }
    // With nothing more to report the text is cleared as well as hidden.
    more_->setPlainText(listing_.moreCount > 0 ? moreContentDiagnosticsText(listing_.moreCount) : std::string());
    more_->setVisible(listing_.moreCount > 0);
}

std::vector<RecordingContentDiagnosticLabel*> ContentDiagnosticsSection::rows() const {
    // Only the rows in use, the first min(rows, shown) of them; before any listing both are zero
    // and the result is empty.
    return {rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(std::min(rows_.size(), listing_.shown.size()))};
}

SummaryDetailSection::SummaryDetailSection(QWidget* parent) : QWidget(parent) {
    setProperty("uiKind", QStringLiteral("SummaryDetailSection"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
}

void SummaryDetailSection::setContent(const Recording& recording, const RecordingContentPreview& preview) {
    // The state and every summary field the card shows are compared, so a change to any one
    // rebuilds; `built_` forces the first build.
    const auto state = summarySectionState(recording, preview);
    if (built_ && state == state_ && preview.summaryTitle == title_ && preview.summarySections == sections_
        && preview.summaryMarkdown == markdown_) {
        return;
    }
    built_ = true;
    state_ = state;
    title_ = preview.summaryTitle;
    sections_ = preview.summarySections;
    markdown_ = preview.summaryMarkdown;
    rebuild(preview);
}

void SummaryDetailSection::rebuild(const RecordingContentPreview& preview) {
    // Deleting the old card also takes it out of the layout before a new one is added.
    delete card_;
    card_ = nullptr;
    // The hidden state returns before the add below, which never runs with a null card.
    setVisible(state_ != SummarySectionState::hidden);
    switch (state_) {
        case SummarySectionState::hidden: return;
        case SummarySectionState::loading: card_ = new LoadingSection("要約", this); break;
        case SummarySectionState::unreadable: {
            auto* card = new SectionCard(16, this);
            card->column()->setSpacing(10);
            card->column()->addWidget(heading("要約", card));
            card->column()->addWidget(symbolLabel("exclamationmark.triangle",
                                                  "要約を読み込めませんでした。再要約してください。",
                                                  TextStyle::callout, card));
            card_ = card;
            break;
        }
        case SummarySectionState::summary: {
            auto* card = new SectionCard(16, this);
            card->column()->setSpacing(12);
            card->column()->addWidget(heading("要約", card));
            if (preview.summaryTitle && !preview.summaryTitle->empty()) {
                auto* title = new StyledLabel(TextStyle::title3, QFont::DemiBold, primary, card);
                title->setSingleLine(false);
                title->setPlainText(*preview.summaryTitle);
                // Caps the summary title at two lines of its own font.
                title->setMaximumHeight(2 * QFontMetrics(title->font()).lineSpacing());
                card->column()->addWidget(title);
            }
            // Without sections the raw Markdown is the body; a missing one gives an empty body.
            if (preview.summarySections.empty()) {
                // The Markdown as typed: its marks are shown, not rendered.
                card->column()->addWidget(selectableBody(preview.summaryMarkdown.value_or(""), card));
            } else {
                auto* list = new QVBoxLayout;
                list->setSpacing(10);
                for (const auto& section : preview.summarySections) {
                    auto* entry = new QVBoxLayout;
                    entry->setSpacing(4);
                    auto* sectionTitle = new StyledLabel(TextStyle::callout, QFont::DemiBold, primary, card);
                    sectionTitle->setSingleLine(false);
                    sectionTitle->setPlainText(section.title);
                    entry->addWidget(sectionTitle);
                    entry->addWidget(selectableBody(section.body, card));
                    list->addLayout(entry);
                }
                card->column()->addLayout(list);
            }
            card_ = card;
            break;
        }
    }
    layout()->addWidget(card_);
}

ArtifactTileView::ArtifactTileView(QWidget* parent) : QWidget(parent) {
    setProperty("uiKind", QStringLiteral("ArtifactTile"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(8);
    icon_ = new SymbolView(18, 14, this);
    title_ = new StyledLabel(TextStyle::caption, QFont::Medium, primary, this);
    title_->setProperty("decorative", true);
    mark_ = new SymbolView(16, 14, this);
    row->addWidget(icon_);
    row->addWidget(title_, 1);
    row->addSpacing(8);
    row->addWidget(mark_);
}

void ArtifactTileView::setTile(const ArtifactTile& tile) {
    tile_ = tile;
    const ColorSpec accent{ColorRole::accent, 1.0};
    // Available files are drawn in the accent colour, the rest in secondary.
    icon_->setSymbol(std::string(tile.systemImage), tile.isAvailable ? accent : secondary);
    title_->setPlainText(std::string(tile.title));
    mark_->setSymbol(tile.isAvailable ? "checkmark.circle.fill" : "circle",
                     tile.isAvailable ? accent : ColorSpec{ColorRole::secondary, 0.45});
    // Converted with an explicit length from data() and size(), so the title need not end in a
    // terminator.
    setAccessibleName(QString::fromUtf8(tile.title.data(), static_cast<qsizetype>(tile.title.size())));
}

void ArtifactTileView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Same corner radius as the section cards, on the muted surface colour.
    paintRoundedRect(painter, QRectF(rect()), 8, Palette::color(ColorRole::mutedSurface, palette()), QColor());
}

ArtifactRail::ArtifactRail(QWidget* parent) : QWidget(parent) {
    setProperty("uiKind", QStringLiteral("ArtifactRail"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Lets the parent layout ask heightForWidth, so the rail grows taller as narrower widths add
    // rows.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    heading_ = heading("保存ファイル", this);
    // Seven tiles are made once; setTiles only updates them, never adds or removes.
    for (int i = 0; i < 7; ++i) tiles_.push_back(new ArtifactTileView(this));
}

void ArtifactRail::setTiles(const std::vector<ArtifactTile>& tiles) {
    // Tiles past the given count keep whatever they showed before.
    for (std::size_t i = 0; i < tiles.size() && i < tiles_.size(); ++i) tiles_[i]->setTile(tiles[i]);
}

// Every tile is taken to be as tall as the first; the list is never empty since seven are made.
int ArtifactRail::tileHeight() const { return tiles_.front()->sizeHint().height(); }

int ArtifactRail::heightForWidth(int width) const {
    const int columns = artifactRailColumns(width);
    // Ceiling division: 7 tiles in 3 columns give (7 + 2) / 3 = 3 rows, so the height is the
    // heading, 10, three tile heights and two 10-pixel gaps.
    const int rows = (static_cast<int>(tiles_.size()) + columns - 1) / columns;
    return heading_->sizeHint().height() + 10 + rows * tileHeight() + (rows - 1) * 10;
}

// Preferred and minimum widths of 470 and 150, each with the height its column count needs.
QSize ArtifactRail::sizeHint() const { return {470, heightForWidth(470)}; }
QSize ArtifactRail::minimumSizeHint() const { return {150, heightForWidth(150)}; }

void ArtifactRail::resizeEvent(QResizeEvent*) { relayout(); }

// Tiles are placed by hand rather than by a layout; this must match heightForWidth or tiles
// overflow or leave a gap.
void ArtifactRail::relayout() {
    columns_ = artifactRailColumns(width());
    const int headingHeight = heading_->sizeHint().height();
    heading_->setGeometry(0, 0, width(), headingHeight);
    // Width less the 10-pixel gaps, split evenly and clamped at zero: 470 wide in 3 columns gives
    // (470 - 20) / 3 = 150.
    const int tileWidth = std::max(0, (width() - (columns_ - 1) * 10) / columns_);
    const int height = tileHeight();
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        const int row = static_cast<int>(i) / columns_;
        const int column = static_cast<int>(i) % columns_;
        // Row-major order: tile i sits at column i % columns and row i / columns, below the
        // heading and its 10-pixel gap.
        tiles_[i]->setGeometry(column * (tileWidth + 10), headingHeight + 10 + row * (height + 10), tileWidth, height);
    }
}

}  // namespace kestovy::ui
