#include "KestovyApp/KestovyStatusItemController.hpp"

#include "KestovyApp/KestovyAppCommands.hpp"
#include "KestovyApp/KestovyTrayPopover.hpp"
#include "KestovyUI/Model/AppModel.hpp"
#include "KestovyUI/Views/ChangeBridge.hpp"
#include "KestovyUI/Views/MenuBarModelBinding.hpp"
#include "KestovyUI/Views/MenuBarView.hpp"
#include "KestovyUI/Views/SymbolIcons.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace kestovy {

namespace {

// Qt shows the icon through a StatusNotifierItem host when one is registered; such
// hosts may show only the icon's menu and deliver no clicks.
bool trayUsesStatusNotifierItem() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface() != nullptr &&
           bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value();
}

// The system red of a light appearance.
const QColor recordingRed(255, 59, 48);

}  // namespace

KestovyStatusItemController::KestovyStatusItemController(AppModel& model, AppModelMenuBarActions::HostActions actions,
                                                         const host::Clock& clock, KestovyAppCommands& commands,
                                                         QObject* parent)
    : QObject(parent),
      model_(model),
      actions_(model, closingPopover(std::move(actions))),
      clock_(clock),
      commands_(commands),
      statusItem_(std::make_unique<QSystemTrayIcon>()) {
    QObject::connect(statusItem_.get(), &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger ||
                             (reason == QSystemTrayIcon::Context && !menu_)) {
                             togglePopover();
                         }
                     });
    if (trayUsesStatusNotifierItem()) {
        menu_ = std::make_unique<QMenu>();
        commands.fill(*menu_);
        statusItem_->setContextMenu(menu_.get());
    }

    // Redraws after the change has been applied: the notifier runs after the turn.
    auto* changes = new ui::ChangeBridge(this);
    QObject::connect(changes, &ui::ChangeBridge::changed, this, [this] { updateStatusItem(); });
    subscription_ = model_.subscribe(changes->notifier());
    updateStatusItem();
    statusItem_->show();
}

KestovyStatusItemController::~KestovyStatusItemController() {
    subscription_.reset();
    binding_.reset();
    if (statusItem_) statusItem_->setContextMenu(nullptr);
}

AppModelMenuBarActions::HostActions KestovyStatusItemController::closingPopover(
    AppModelMenuBarActions::HostActions actions) {
    // The popup is transient: an action that brings up a window steps it aside first,
    // so it never stays over the window it opened.
    const auto closingFirst = [this](std::function<void()> action) -> std::function<void()> {
        if (!action) return action;
        return [this, action = std::move(action)] {
            if (popover_ && popover_->isVisible() && popover_->isTransient()) popover_->hide();
            action();
        };
    };
    actions.openLibrary = closingFirst(std::move(actions.openLibrary));
    actions.openSettings = closingFirst(std::move(actions.openSettings));
    actions.requestPermissions = closingFirst(std::move(actions.requestPermissions));
    return actions;
}

QWidget& KestovyStatusItemController::popover() {
    if (popover_) return *popover_;
    // Made at its first showing: without a tray it may never show, and while it does
    // not exist the model's changes cost it nothing.
    popover_ = std::make_unique<KestovyTrayPopover>();
    popover_->setWindowTitle(QStringLiteral("Kestovy"));
    popover_->setAccessibleName(QStringLiteral("Kestovy"));
    auto* layout = new QVBoxLayout(popover_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new ui::MenuBarView(actions_, clock_, popover_.get());
    layout->addWidget(view_);
    binding_ = std::make_unique<ui::MenuBarModelBinding>(*view_, model_);
    commands_.attach(popover_.get());
    return *popover_;
}

ui::MenuBarView& KestovyStatusItemController::menuBarView() {
    popover();
    return *view_;
}

bool KestovyStatusItemController::hasTrayHost() { return QSystemTrayIcon::isSystemTrayAvailable(); }

QPixmap KestovyStatusItemController::image(const KestovyStatusItemImage& image, const QColor& templateColor,
                                           qreal devicePixelRatio) {
    constexpr int side = KestovyStatusItemImage::pointSize;
    const int pixels = qRound(side * devicePixelRatio);
    if (image.kind == KestovyStatusItemImage::Kind::symbol) {
        QPixmap canvas(pixels, pixels);
        canvas.setDevicePixelRatio(devicePixelRatio);
        canvas.fill(Qt::transparent);
        const QPixmap symbol = ui::SymbolIcons::pixmap(image.symbol, KestovyStatusItemImage::symbolPointSize,
                                                       templateColor, devicePixelRatio);
        if (!symbol.isNull()) {
            QPainter painter(&canvas);
            const qreal offset = (side - KestovyStatusItemImage::symbolPointSize) / 2.0;
            painter.drawPixmap(QPointF(offset, offset), symbol);
        }
        return canvas;
    }

    QPixmap canvas(pixels, pixels);
    canvas.setDevicePixelRatio(devicePixelRatio);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Drawn in 22 × 22 points with y downwards; the shapes are those of a y-up drawing,
    // mirrored about y = 11.
    if (image.kind == KestovyStatusItemImage::Kind::recordingDot) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(recordingRed);
        painter.drawEllipse(QRectF(6, 6, 10, 10));
        return canvas;
    }
    painter.setPen(QPen(templateColor, 1.6));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(3, 3, 16, 16));
    painter.setPen(Qt::NoPen);
    painter.setBrush(templateColor);
    const auto bar = [&](qreal x, qreal yUp, qreal height) {
        painter.drawRoundedRect(QRectF(x, side - yUp - height, 2, height), 1, 1);
    };
    bar(7, 11 - 2.5, 5);
    bar(10, 11 - 4.5, 9);
    bar(13, 11 - 3, 6);
    return canvas;
}

void KestovyStatusItemController::updateStatusItem() {
    // Every change of the model lands here; the icon is drawn (two sizes, a symbol
    // through the SVG renderer) only when what it shows changes.
    const MenuBarStatus status = model_.menuBarStatus();
    const QColor text = QApplication::palette().color(QPalette::WindowText);
    if (iconColor_ == text && status == shownStatus_) return;
    shownStatus_ = status;
    iconColor_ = text;
    const KestovyStatusItemImage shown = statusItemImage(shownStatus_);
    QIcon icon;
    for (const qreal ratio : {1.0, 2.0}) icon.addPixmap(image(shown, text, ratio));
    statusItem_->setIcon(icon);
    statusItem_->setToolTip(QString::fromUtf8(shown.statusText.data(), static_cast<qsizetype>(shown.statusText.size())));
}

void KestovyStatusItemController::togglePopover() {
    popover();
    if (popover_->isVisible()) {
        popover_->hide();
        return;
    }
    popover_->adjustSize();
    placePopover();
    popover_->show();
    popover_->raise();
    popover_->activateWindow();
    // Keyboard input goes to the primary button at once: Space or Return starts (or
    // stops) a recording.
    view_->focusPrimaryButton();
}

void KestovyStatusItemController::showPopoverAsWindow() {
    popover();
    popover_->becomeWindow();
    popover_->adjustSize();
    placePopover();
    popover_->show();
    popover_->activateWindow();
    view_->focusPrimaryButton();
}

void KestovyStatusItemController::placePopover() {
    const QSize size = popover_->sizeHint().expandedTo(popover_->minimumSizeHint());
    const QRect icon = statusItem_->geometry();
    QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, size.width(), size.height());

    QPoint origin;
    if (icon.isValid() && !icon.isEmpty()) {
        // Below an icon in the upper half of the screen, above one in the lower half.
        const bool below = icon.center().y() < area.center().y();
        origin = QPoint(icon.center().x() - size.width() / 2, below ? icon.bottom() + 1 : icon.top() - size.height());
    } else {
        // No geometry from the tray: the top right corner.
        origin = QPoint(area.right() + 1 - size.width(), area.top());
    }
    origin.setX(std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
    origin.setY(std::clamp(origin.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
    popover_->resize(size);
    popover_->move(origin);
}

}  // namespace kestovy
