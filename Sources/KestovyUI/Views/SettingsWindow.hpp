#pragma once

#include "KestovyUI/Model/SettingsTabs.hpp"

#include <QTabWidget>
#include <QWidget>

#include <functional>
#include <memory>

namespace host {
class UserDefaults;
}

namespace kestovy::ui {

// Builds the pane of one tab, parented to the given widget.
using SettingsPaneFactory = std::function<QWidget*(SettingsTab, QWidget* parent)>;

// The five tabs over their panes; the selected tab is the view's own state.
class KestovySettingsView final : public QTabWidget {
    Q_OBJECT
public:
    KestovySettingsView(const SettingsPaneFactory& panes, SettingsTab initialTab, QWidget* parent = nullptr);

    SettingsTab selectedTab() const;
    void selectTab(SettingsTab tab);
    // The pane of a tab (inside its padding).
    QWidget* pane(SettingsTab tab) const;
};

// The settings window: closing only hides it, and its frame is kept in the user
// defaults under the frame key. Escape and the platform's close keys (Ctrl+W) close it
// when nothing inside took the key.
class SettingsWindow final : public QWidget {
    Q_OBJECT
public:
    SettingsWindow(const SettingsPaneFactory& panes, host::UserDefaults& defaults);

    KestovySettingsView* settingsView() const { return view_; }
    void saveFrame();
    QSize sizeHint() const override;

protected:
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    host::UserDefaults& defaults_;
    KestovySettingsView* view_;
};

// Owns the one settings window of the process, made by the first show() and kept.
class KestovySettingsWindowPresenter {
public:
    explicit KestovySettingsWindowPresenter(std::shared_ptr<host::UserDefaults> defaults);
    ~KestovySettingsWindowPresenter();
    KestovySettingsWindowPresenter(const KestovySettingsWindowPresenter&) = delete;
    KestovySettingsWindowPresenter& operator=(const KestovySettingsWindowPresenter&) = delete;

    // Shows the window, making it over these panes on the first call; later calls show
    // the same window with its panes and tab as they are.
    void show(const SettingsPaneFactory& panes);
    SettingsWindow* window() const { return window_.get(); }

private:
    std::shared_ptr<host::UserDefaults> defaults_;
    std::unique_ptr<SettingsWindow> window_;
};

}  // namespace kestovy::ui
