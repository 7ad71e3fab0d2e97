#pragma once

#include "Host/Time/TimeZone.hpp"
#include "KestovyUI/Model/LibraryDetailViewState.hpp"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLineEdit;
class QMenu;
class QToolButton;

namespace host {
class Clock;
}

namespace kestovy::ui {

class PillButton;
class StatusBadge;
class StyledLabel;
class SymbolView;

// What the header's controls call; each acts on the shown recording.
struct RecordingDetailActions {
    std::function<void()> transcribe;
    std::function<void()> summarize;
    std::function<void()> proofread;
    std::function<void()> diarize;
    std::function<void(RecordingArtifactChannel)> exportChannel;
    std::function<void(ProofreadingExportFormat)> exportProofreading;
    std::function<void(std::optional<std::string>)> updateTitle;
    std::function<void()> reveal;
    std::function<void()> remove;
};

// The bar of action pills: four operations, two export menus, the folder and delete.
// One row when it fits the width, else the primary and utility actions on two rows.
class ActionCluster : public QWidget {
public:
    ActionCluster(const host::Clock& clock, QWidget* parent = nullptr);

    void setState(const ActionClusterState& state);
    void setActions(const RecordingDetailActions* actions) { actions_ = actions; }

    PillButton* pill(ActionPillID id) const { return pills_[static_cast<std::size_t>(id)]; }
    QMenu* audioMenu() const { return audioMenu_; }
    QMenu* textMenu() const { return textMenu_; }
    bool isTwoRows() const { return twoRows_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void relayout();
    int oneRowWidth() const;
    // Where each pill stands at `width`; the height it takes through `height`.
    std::vector<QPoint> positions(int width, int* height) const;
    int rowHeight() const;
    void fillMenu(QMenu* menu, const std::vector<ExportMenuItem>& items);
    void activate(ActionPillID id);

    const RecordingDetailActions* actions_ = nullptr;
    std::vector<PillButton*> pills_;
    QMenu* audioMenu_;
    QMenu* textMenu_;
    ActionClusterState state_;
    bool twoRows_ = false;
};

// One statistic: an icon, a label and a value on a muted tile.
class DetailStatView : public QWidget {
public:
    explicit DetailStatView(QWidget* parent = nullptr);
    void setStat(const DetailStat& stat);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SymbolView* icon_;
    StyledLabel* label_;
    StyledLabel* value_;
};

// The title in 30-point semibold on at most two lines, shrinking to 0.82 of that
// before it is cut. Plain text always. Whatever the title's length, only the head
// that can show is decoded and laid out, and no more lines are counted than show.
class DetailTitleLabel : public QWidget {
public:
    // The most of a title that is ever decoded; a longer one is cut with an ellipsis.
    static constexpr std::size_t maxTitleBytes = 4096;

    explicit DetailTitleLabel(QWidget* parent = nullptr);
    void setTitle(const std::string& title);
    // The decoded head of the title.
    const QString& title() const { return title_; }
    // The pixel size the title is drawn at for the current width.
    double fittedPixelSize() const { return fitted_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Fit {
        double pixelSize;
        int lines;
    };
    Fit fit(int width) const;
    // The part of the title laid out at `width`; `cut` tells whether more follows.
    QString shownText(int width, bool* cut) const;

    std::string source_;
    QString title_;
    bool cut_ = false;
    double fitted_ = 30;
    mutable std::vector<std::pair<int, Fit>> fits_;
};

// The top of the detail pane: status badge and creation time, the title with its
// editor, the session id, five statistics and the action cluster.
class RecordingDetailHeader : public QWidget {
public:
    RecordingDetailHeader(const host::Clock& clock, QWidget* parent = nullptr);

    // A new session ends an unfinished edit without sending it.
    void setRecording(const Recording& recording, const ActionClusterState& cluster, bool hasProofreading);
    void setActions(const RecordingDetailActions* actions);
    // The locale and zone of the creation time; by default the user's.
    void setDateLocale(std::string localeID, host::TimeZone zone);

    bool isEditingTitle() const { return editing_; }
    const std::string& draftTitle() const { return draft_; }
    void beginTitleEdit();
    void commitTitleEdit();
    void cancelTitleEdit();
    void revertTitle();

    StatusBadge* badge() const { return badge_; }
    DetailTitleLabel* titleLabel() const { return title_; }
    QToolButton* editButton() const { return editButton_; }
    QToolButton* revertButton() const { return revertButton_; }
    QLineEdit* titleField() const { return field_; }
    QToolButton* commitButton() const { return commitButton_; }
    QToolButton* cancelButton() const { return cancelButton_; }
    ActionCluster* cluster() const { return cluster_; }
    StyledLabel* setupNote() const { return setupNote_; }
    const std::vector<DetailStatView*>& stats() const { return stats_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showEditing(bool editing);

    const RecordingDetailActions* actions_ = nullptr;
    std::optional<Recording> recording_;
    std::string localeID_;
    host::TimeZone zone_ = host::TimeZone::current();
    bool editing_ = false;
    std::string draft_;

    StatusBadge* badge_;
    StyledLabel* created_;
    QWidget* display_;
    DetailTitleLabel* title_;
    QToolButton* editButton_;
    QToolButton* revertButton_;
    QWidget* editor_;
    QLineEdit* field_;
    QToolButton* commitButton_;
    QToolButton* cancelButton_;
    StyledLabel* sessionID_;
    std::vector<DetailStatView*> stats_;
    ActionCluster* cluster_;
    StyledLabel* setupNote_;
};

}  // namespace kestovy::ui
