#pragma once

#include "KestovyApp/KestovyStatusItemImage.hpp"
#include "KestovyUI/Model/MenuBarModelInputs.hpp"
#include "KestovyUI/Model/ModelChangeNotifier.hpp"

#include <QColor>
#include <QObject>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <memory>

class QMenu;
class QWidget;

namespace host {
class Clock;
}

namespace kestovy {

class AppModel;
class KestovyAppCommands;
class KestovyTrayPopover;

namespace ui {
class MenuBarModelBinding;
class MenuBarView;
}  // namespace ui

// The application's tray icon and its popup. The icon shows the model's status at a
// glance (image and tooltip by statusItemImage); a left or right click toggles a
// popup (KestovyTrayPopover) holding the menu-bar view beside the icon (in a screen corner when
// the tray does not say where the icon is), focused so it takes typing at once.
// Trays that keep clicks to themselves (StatusNotifierItem hosts showing only a menu)
// get the shared commands as the icon's menu. GUI thread only.
class KestovyStatusItemController final : public QObject {
    Q_OBJECT
public:
    KestovyStatusItemController(AppModel& model, AppModelMenuBarActions::HostActions actions,
                                const host::Clock& clock, KestovyAppCommands& commands, QObject* parent = nullptr);
    ~KestovyStatusItemController() override;

    // Whether a tray host is there to show the icon.
    static bool hasTrayHost();

    void updateStatusItem();
    void togglePopover();
    // Without a tray and without a library window: the popup's content as an ordinary
    // window, so the application can still be reached.
    void showPopoverAsWindow();

    QSystemTrayIcon& statusItem() { return *statusItem_; }
    QWidget& popover();
    ui::MenuBarView& menuBarView();
    MenuBarStatus shownStatus() const { return shownStatus_; }

    // The icon of a status, 22 points square at `devicePixelRatio`: templates in
    // `templateColor`, the recording dot in red.
    static QPixmap image(const KestovyStatusItemImage& image, const QColor& templateColor,
                         qreal devicePixelRatio = 1.0);

private:
    AppModelMenuBarActions::HostActions closingPopover(AppModelMenuBarActions::HostActions actions);
    void placePopover();

    AppModel& model_;
    AppModelMenuBarActions actions_;
    const host::Clock& clock_;
    KestovyAppCommands& commands_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    std::unique_ptr<KestovyTrayPopover> popover_;
    ui::MenuBarView* view_ = nullptr;
    std::unique_ptr<ui::MenuBarModelBinding> binding_;
    std::unique_ptr<QMenu> menu_;
    MenuBarStatus shownStatus_ = MenuBarStatus::idle;
    QColor iconColor_;  // the template colour the icon was drawn in; invalid until drawn
    ModelChangeNotifier::Subscription subscription_;
};

}  // namespace kestovy
