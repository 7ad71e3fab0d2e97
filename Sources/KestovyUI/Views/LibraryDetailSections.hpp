#pragma once

#include "KestovyUI/Model/LibraryDetailViewState.hpp"

#include <QWidget>

#include <vector>

class QVBoxLayout;

namespace kestovy::ui {

class StyledLabel;
class SymbolView;
class RecordingContentDiagnosticLabel;

// The content sections' card: the surface in a rounded rectangle with a 1-point
// border, the content padded by `padding`.
class SectionCard : public QWidget {
public:
    explicit SectionCard(int padding = 16, QWidget* parent = nullptr);
    QVBoxLayout* column() const { return column_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* column_;
};

// The pane without a selection.
class EmptyLibraryDetailView : public QWidget {
public:
    explicit EmptyLibraryDetailView(QWidget* parent = nullptr);
};

// A section's stand-in while the content preview loads.
class LoadingSection : public SectionCard {
public:
    explicit LoadingSection(const std::string& title, QWidget* parent = nullptr);
};

// The preview's visible diagnostics, one wrapped row each, at most a bounded number of
// them and then one line counting the rest; rows are reused from one record to the next.
class ContentDiagnosticsSection : public SectionCard {
public:
    explicit ContentDiagnosticsSection(QWidget* parent = nullptr);
    void setDiagnostics(const ContentDiagnosticsListing& listing);
    // The rows in use (the first listing.shown.size() of them).
    std::vector<RecordingContentDiagnosticLabel*> rows() const;
    // "ほか…件", hidden when every diagnostic has its row.
    StyledLabel* moreLabel() const { return more_; }

private:
    ContentDiagnosticsListing listing_;
    bool set_ = false;
    std::vector<RecordingContentDiagnosticLabel*> rows_;
    StyledLabel* more_;
};

// The summary: loading, the summary (sections, or the Markdown as typed), the
// unreadable-summary notice, or nothing. Texts are plain and the bodies selectable.
class SummaryDetailSection : public QWidget {
public:
    explicit SummaryDetailSection(QWidget* parent = nullptr);
    // Rebuilds only when the state or the shown texts change.
    void setContent(const Recording& recording, const RecordingContentPreview& preview);
    SummarySectionState state() const { return state_; }

private:
    void rebuild(const RecordingContentPreview& preview);

    SummarySectionState state_ = SummarySectionState::hidden;
    bool built_ = false;
    std::optional<std::string> title_;
    std::vector<RecordingSummarySection> sections_;
    std::optional<std::string> markdown_;
    QWidget* card_ = nullptr;
};

// One saved file: its icon, its name and whether it exists.
class ArtifactTileView : public QWidget {
public:
    explicit ArtifactTileView(QWidget* parent = nullptr);
    void setTile(const ArtifactTile& tile);
    const ArtifactTile& tile() const { return tile_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ArtifactTile tile_;
    SymbolView* icon_;
    StyledLabel* title_;
    SymbolView* mark_;
};

// "保存ファイル" over seven tiles in as many 150-point columns as fit.
class ArtifactRail : public QWidget {
public:
    explicit ArtifactRail(QWidget* parent = nullptr);
    void setTiles(const std::vector<ArtifactTile>& tiles);
    int columns() const { return columns_; }
    const std::vector<ArtifactTileView*>& tiles() const { return tiles_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void relayout();
    int tileHeight() const;

    StyledLabel* heading_;
    std::vector<ArtifactTileView*> tiles_;
    int columns_ = 1;
};

}  // namespace kestovy::ui
