/*
 * Reveals or opens folders for the model through the desktop. A folder is first shown selected by
 * a blocking call to the session bus's FileManager1 service. Failing that, it is opened through
 * QDesktopServices, which is always run on the application's thread and waited for at most five
 * seconds. Either path failing ends in a std::runtime_error. Both waits share one timeout
 * constant.
 */
#include "KestovyApp/QtFileViewer.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QMetaObject>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestovy::app {

namespace {

// Five seconds, used both for the bus call's reply and for the wait on the application's thread.
constexpr int showItemsTimeoutMilliseconds = 5000;

QUrl fileURL(const std::filesystem::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }

// QDesktopServices belongs to the application's thread. The wait is bounded, so a
// caller that the application's thread itself is waiting for (at quit) cannot hang it.
bool openOnApplicationThread(const QUrl& url) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) {
        return false;
    }
    if (QThread::currentThread() == application->thread()) {
        return QDesktopServices::openUrl(url);
    }
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<bool> opened;
    };
    // Shared with the queued lambda, because after a timed-out wait the caller has already
    // returned and the lambda may still run and write here later.
    const auto answer = std::make_shared<Answer>();
    QMetaObject::invokeMethod(
        application,
        [answer, url] {
            const bool opened = QDesktopServices::openUrl(url);
            {
                const std::lock_guard lock(answer->mutex);
                answer->opened = opened;
            }
            answer->ready.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(answer->mutex);
    answer->ready.wait_for(lock, std::chrono::milliseconds(showItemsTimeoutMilliseconds),
                           [&] { return answer->opened.has_value(); });
    // A timeout leaves `opened` empty, which reads as a failure.
    return answer->opened.value_or(false);
}

bool showItemSelected(const std::filesystem::path& item) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    // ShowItems takes a list of URIs and a string: one file URL is sent, followed by an empty
    // string.
    call << QStringList{fileURL(item).toString(QUrl::FullyEncoded)} << QString();
    const QDBusMessage reply = bus.call(call, QDBus::Block, showItemsTimeoutMilliseconds);
    // An error reply, including a timed-out call, counts as not shown, so revealItem falls back to
    // opening the folder.
    return reply.type() == QDBusMessage::ReplyMessage;
}

class QtFileViewer final : public FileViewer {
public:
    void revealItem(const std::filesystem::path& folder) override {
        if (showItemSelected(folder)) {
            return;
        }
        // Without a file manager to select it, the recording's own folder is opened:
        // never its parent, where the user would have to find it among all the others.
        if (!openOnApplicationThread(fileURL(folder))) {
            throw std::runtime_error("No file manager could open " + folder.string());
        }
    }
    void openFolder(const std::filesystem::path& folder) override {
        if (!openOnApplicationThread(fileURL(folder))) {
            throw std::runtime_error("No application could open " + folder.string());
        }
    }
};

}  // namespace

// Each call makes a new viewer, and the viewer keeps no state.
std::shared_ptr<FileViewer> makeQtFileViewer() { return std::make_shared<QtFileViewer>(); }

}  // namespace kestovy::app
