#include "KestovyApp/KestovyTrayPopover.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>

namespace kestovy {

namespace {

// Read as a window: Qt reads a plain top-level widget as a filler.
QAccessibleInterface* popoverAccessible(const QString&, QObject* object) {
    if (auto* popover = dynamic_cast<KestovyTrayPopover*>(object)) {
        return new QAccessibleWidget(popover, QAccessible::Window);
    }
    return nullptr;
}

}  // namespace

KestovyTrayPopover::KestovyTrayPopover(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    static const bool installed = [] {
        QAccessible::installFactory(popoverAccessible);
        return true;
    }();
    (void)installed;
}

KestovyTrayPopover::~KestovyTrayPopover() {
    if (filtering_ && qApp != nullptr) qApp->removeEventFilter(this);
}

void KestovyTrayPopover::becomeWindow() {
    const bool shown = isVisible();
    if (shown) hide();
    transient_ = false;
    setWindowFlags(Qt::Window);
    if (shown) show();
}

void KestovyTrayPopover::grab(bool on) {
    QWindow* window = windowHandle();
    if (window == nullptr) return;
    // A grab fails on a window not yet mapped; the expose that follows the mapping asks
    // again. The keyboard is left free: a grab of it would also take the keys of a
    // screen reader's commands, and the popup has the focus anyway.
    window->setMouseGrabEnabled(on);
}

bool KestovyTrayPopover::contains(const QWidget* widget) const {
    // Across windows: a menu or list opened from inside the popup is part of it.
    for (; widget != nullptr; widget = widget->parentWidget()) {
        if (widget == this) return true;
    }
    return false;
}

bool KestovyTrayPopover::event(QEvent* event) {
    if (!transient_) return QWidget::event(event);
    switch (event->type()) {
        case QEvent::Show:
            if (!filtering_) {
                qApp->installEventFilter(this);
                filtering_ = true;
            }
            if (QWindow* window = windowHandle()) window->installEventFilter(this);
            grab(true);
            break;
        case QEvent::Hide:
            grab(false);
            if (filtering_) {
                qApp->removeEventFilter(this);
                filtering_ = false;
            }
            break;
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
                hide();
                return true;
            }
            break;
        case QEvent::WindowDeactivate:
            // Another window took the keyboard: the popup has lost its moment.
            if (isVisible()) hide();
            break;
        default: break;
    }
    return QWidget::event(event);
}

bool KestovyTrayPopover::eventFilter(QObject* watched, QEvent* event) {
    if (!transient_ || !isVisible()) return false;
    if (watched == windowHandle()) {
        if (event->type() == QEvent::Expose && windowHandle()->isExposed()) grab(true);
        return false;
    }
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick &&
        type != QEvent::NonClientAreaMouseButtonPress) {
        return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr) return false;
    // Grabbed clicks outside arrive at the popup itself, at a point off its face.
    const QPoint at = mapFromGlobal(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
    if (contains(widget) && (widget->window() != this || rect().contains(at))) return false;
    // The click that closes the popup does nothing else, on the tray icon above all:
    // that would open it again.
    hide();
    return true;
}

}  // namespace kestovy
