/*
 * Checks how the Qt file viewer reveals files and opens folders when called from a worker thread
 * while the main thread serves Qt events. A fake freedesktop file manager is exported on the
 * session bus, and a catcher takes over "file" URLs. A reveal goes through the fake manager while
 * it is registered, and falls back to opening the item's URL once it is gone. With PATH pointing
 * nowhere, the call throws an error that names the path.
 */
#include "KestovyApp/QtFileViewer.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <functional>
#include <thread>

namespace kestovy::app {
namespace {

// Exported on the session bus under the FileManager1 interface; it records the URIs passed to
// ShowItems instead of showing them.
class FakeFileManager final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString&) { shown += uris; }
};

// Installed as the QDesktopServices handler for "file" URLs, so opened URLs are recorded instead
// of launched.
class UrlCatcher final : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl& url) { opened.push_back(url); }
};

// Creates one offscreen QGuiApplication for the whole process. The platform variable must be set
// before construction, and later calls return the same application.
QGuiApplication& application() {
    static int argc = 1;
    static char name[] = "file-viewer-tests";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(argc, argv);
    return app;
}

// Runs `call` on a worker, as the model does, while this thread serves Qt.
std::exception_ptr callFromWorker(const std::function<void()>& call) {
    std::atomic<bool> done{false};
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            call();
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    });
    // The main thread pumps Qt events in 10 ms slices until the worker is done, so work the viewer
    // hands to this thread can run meanwhile.
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    worker.join();
    return error;
}

TEST(QtFileViewer, SelectsThroughTheFileManagerElseOpensTheFolderItself) {
    application();
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected()) << "no D-Bus session bus";
    FakeFileManager manager;
    ASSERT_TRUE(bus.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService("org.freedesktop.FileManager1"));
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "open");

    const auto viewer = makeQtFileViewer();
    EXPECT_FALSE(callFromWorker([&] { viewer->revealItem("/tmp/lib/S 1"); }));
    // The space in the path is percent-encoded, and the file manager handled the reveal, so
    // nothing went through the URL handler.
    EXPECT_EQ(manager.shown, QStringList{"file:///tmp/lib/S%201"});
    EXPECT_TRUE(catcher.opened.isEmpty());

    // With the service gone, revealItem opens the item's own URL and openFolder opens the folder.
    bus.unregisterService("org.freedesktop.FileManager1");
    EXPECT_FALSE(callFromWorker([&] { viewer->revealItem("/tmp/lib/S2"); }));
    EXPECT_FALSE(callFromWorker([&] { viewer->openFolder("/tmp/lib"); }));
    ASSERT_EQ(catcher.opened.size(), 2);
    EXPECT_EQ(catcher.opened[0], QUrl::fromLocalFile("/tmp/lib/S2"));
    EXPECT_EQ(catcher.opened[1], QUrl::fromLocalFile("/tmp/lib"));
    QDesktopServices::unsetUrlHandler("file");

    // Nothing can open it (no launcher on the path): an error that names the folder,
    // for the status line.
    const QByteArray path = qgetenv("PATH");
    // With PATH pointing nowhere, no launcher can be found, so the reveal must fail and report the
    // path.
    qputenv("PATH", "/nonexistent");
    const std::exception_ptr error = callFromWorker([&] { viewer->revealItem("/tmp/lib/S3"); });
    qputenv("PATH", path);
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        EXPECT_STREQ(failure.what(), "No file manager could open /tmp/lib/S3");
    }
    // The object is unregistered so the bus holds nothing from this test afterwards.
    bus.unregisterObject("/org/freedesktop/FileManager1");
}

}  // namespace
}  // namespace kestovy::app

#include "QtFileViewerTests.moc"
