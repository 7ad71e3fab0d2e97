/*
 * Defines the settings window and how it is shown. KestovySettingsView builds one tab per entry of
 * settingsTabItems and asks the pane factory for each page. It wraps padded panes in a scroll area
 * and tags each pane so pane() can find it later. SettingsWindow holds the view centred, restores
 * its kept frame from user defaults when it is built, and writes it back on every hide; Escape or
 * the platform's close shortcut closes it. KestovySettingsWindowPresenter builds the window on the
 * first show only. Later calls only un-minimise, raise and activate it, and ignore the factory
 * they are given.
 */
#include "KestovyUI/Views/SettingsWindow.hpp"

#include "Host/Defaults/UserDefaults.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/SymbolIcons.hpp"
#include "KestovyUI/Views/ViewAccessibility.hpp"

#include <QScrollArea>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScreen>
#include <QTabBar>
#include <QVBoxLayout>

namespace kestovy::ui {
namespace {

using M = SettingsWindowMetrics;

// An unknown tab falls back to index 0, the first tab.
int tabIndex(SettingsTab tab) {
    for (std::size_t i = 0; i < settingsTabItems.size(); ++i) {
        if (settingsTabItems[i].tab == tab) return static_cast<int>(i);
    }
    return 0;
}

// The conversion passes an explicit length, so the view need not end in a null character.
QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

KestovySettingsView::KestovySettingsView(const SettingsPaneFactory& panes, SettingsTab initialTab, QWidget* parent)
    : QTabWidget(parent) {
    setDocumentMode(false);
    setFixedWidth(M::tabViewWidth);
    setMinimumHeight(M::tabViewMinimumHeight);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    const QColor iconColor = Palette::color(ColorRole::secondary, palette());
    for (const SettingsTabItem& item : settingsTabItems) {
        // The page starts without a parent; addTab gives it one.
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        const int padding = item.padded ? M::panePadding : 0;
        layout->setContentsMargins(padding, padding, padding, padding);
        QWidget* pane = panes ? panes(item.tab, page) : nullptr;
        // A missing factory or a null pane still gets a placeholder, so tab indices stay in line
        // with settingsTabItems.
        if (pane == nullptr) pane = new QWidget(page);
        // pane() looks the pane up by this object name.
        pane->setObjectName(QStringLiteral("settingsPane"));
        if (item.padded) {
            // A form taller than the window scrolls rather than squeezing its last cards.
            auto* scroller = new QScrollArea(page);
            scroller->setFrameShape(QFrame::NoFrame);
            scroller->setFocusPolicy(Qt::NoFocus);
            // A resizable widget follows the viewport's width, and with the horizontal bar off,
            // only vertical scrolling remains.
            scroller->setWidgetResizable(true);
            scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            scroller->setWidget(pane);
            // The viewport draws no background, so the page's background shows through behind the
            // pane.
            scroller->viewport()->setAutoFillBackground(false);
            layout->addWidget(scroller);
        } else {
            layout->addWidget(pane);
        }
        // The icon colour is read once here, at construction.
        const QIcon icon(SymbolIcons::pixmap(item.symbol, 16, iconColor, devicePixelRatioF()));
        addTab(page, icon, qtext(item.label));
    }
    setCurrentIndex(tabIndex(initialTab));
    setAccessibleName(qtext(M::title));
    tabBar()->setAccessibleName(QStringLiteral("設定の項目"));
}

SettingsTab KestovySettingsView::selectedTab() const {
    const int index = currentIndex();
    // An index of -1 (no tabs) or one past the list falls back to the general tab.
    return index >= 0 && index < static_cast<int>(settingsTabItems.size()) ? settingsTabItems[index].tab
                                                                          : SettingsTab::general;
}

void KestovySettingsView::selectTab(SettingsTab tab) { setCurrentIndex(tabIndex(tab)); }

QWidget* KestovySettingsView::pane(SettingsTab tab) const {
    QWidget* page = widget(tabIndex(tab));
    if (page == nullptr) return nullptr;
    // An unpadded pane is a direct child of its page. A padded one sits inside the scroll area's
    // viewport, so the search then falls back to the scroll area's widget.
    if (auto* pane = page->findChild<QWidget*>(QStringLiteral("settingsPane"), Qt::FindDirectChildrenOnly)) return pane;
    const auto* scroller = page->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
    return scroller != nullptr ? scroller->widget() : nullptr;
}

SettingsWindow::SettingsWindow(const SettingsPaneFactory& panes, host::UserDefaults& defaults)
    : QWidget(nullptr, Qt::Window), defaults_(defaults) {
    installViewAccessibility();
    setWindowTitle(qtext(M::title));
    // Closing only hides the window, so the presenter can show the same instance again.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setMinimumSize(M::minimumWidth, M::minimumHeight);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 10, 0, 10);
    view_ = new KestovySettingsView(panes, SettingsTab::general, this);
    // The view has a fixed width, so centring splits any extra window width evenly on both sides.
    layout->addWidget(view_, 0, Qt::AlignHCenter);
    resize(M::contentWidth, M::contentHeight);

    // Centred, unless a frame was kept from an earlier session; restoreGeometry moves a
    // kept frame back onto a screen that is present now.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        // The window is centred first; a stored frame read just below then overrides this
        // position.
        move(frame.topLeft());
    }
    if (auto kept = defaults_.stringValue(M::frameKey)) {
        // The stored string is the base64 form of the bytes from saveGeometry, as written by
        // saveFrame.
        restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(*kept)));
    }
}

QSize SettingsWindow::sizeHint() const { return {M::contentWidth, M::contentHeight}; }

void SettingsWindow::saveFrame() { defaults_.setString(M::frameKey, saveGeometry().toBase64().toStdString()); }

void SettingsWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    try {
        // Closing also hides the window, so the frame is saved on every close as well.
        saveFrame();
    } catch (const std::exception&) {
        // The frame is a convenience: a store that cannot write keeps the value in memory
        // and writes it with its next change.
    }
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
    // Escape closes only without modifiers; the platform close shortcut matches whatever keys it
    // has.
    if ((event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) ||
        event->matches(QKeySequence::Close)) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

KestovySettingsWindowPresenter::KestovySettingsWindowPresenter(std::shared_ptr<host::UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

KestovySettingsWindowPresenter::~KestovySettingsWindowPresenter() = default;

void KestovySettingsWindowPresenter::show(const SettingsPaneFactory& panes) {
    // The window is built only once, from the first factory passed in.
    if (!window_) window_ = std::make_unique<SettingsWindow>(panes, *defaults_);
    SettingsWindow& window = *window_;
    // Only the minimised bit is cleared, so a maximised window comes back maximised.
    if (window.isMinimized()) window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

}  // namespace kestovy::ui
