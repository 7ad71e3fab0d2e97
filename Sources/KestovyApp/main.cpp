// kestovy-app: the desktop application. One instance per user; it builds the
// process's services and serves the command line when the user enabled it.

#include "Host/Bundle/Bundle.hpp"
#include "Host/Concurrency/BackgroundPriority.hpp"
#include "Host/DSP/Blas.hpp"
#include "Host/Defaults/FileUserDefaults.hpp"
#include "Host/FileSystem/AppFolders.hpp"
#include "Host/Log/LogSink.hpp"
#include "Host/Log/Logger.hpp"
#include "Host/ML/Model.hpp"
#include "Host/Process/HeapTrim.hpp"
#include "KestovyApp/ArgumentDomainUserDefaults.hpp"
#include "KestovyApp/KestovyAppCommands.hpp"
#include "KestovyApp/KestovyAppCompositionRoot.hpp"
#include "KestovyApp/KestovyAppLaunchCleanup.hpp"
#include "KestovyApp/KestovyAppShell.hpp"
#include "KestovyApp/KestovyAppSingleInstance.hpp"
#include "KestovyApp/QtFileViewer.hpp"
#include "KestovyApp/QtMainExecutor.hpp"
#include "KestovyCLIBridge/KestovyCLIPathRules.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyUI/Model/AppModel.hpp"
#include "KestovyUI/Views/InterfaceTranslations.hpp"
#include "KestovyUI/Views/RecordingLibraryWindowPresenter.hpp"

#include <QApplication>
#include <QMetaObject>
#include <QSessionManager>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

const host::Logger& lifecycleLogger() {
    static const host::Logger logger("Kestovy", "Lifecycle");
    return logger;
}

// SIGINT, SIGTERM and SIGHUP ask the application to quit (a capture is saved first);
// SIGUSR1 is another start of the application handing over to this one. Libraries may
// start threads before main, so the signals cannot be kept out of every thread: the
// handler, wherever it runs, only writes a byte to a pipe that one waiting thread
// reads and passes to the GUI thread, so no other work runs inside it.
class ApplicationSignals {
public:
    ApplicationSignals() {
        if (::pipe2(pipe_, O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
        writeEnd_ = pipe_[1];
        struct sigaction action {};
        action.sa_handler = [](int signal) {
            const int saved = errno;
            const char byte = signal == SIGUSR1 ? 'r' : 't';
            [[maybe_unused]] const ssize_t written = ::write(writeEnd_, &byte, 1);
            errno = saved;
        };
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) ::sigaction(signal, &action, nullptr);
    }

    void watch(std::function<void()> quit, std::function<void()> reopen) {
        waiter_ = std::thread([this, quit = std::move(quit), reopen = std::move(reopen)] {
            char byte = 0;
            while (true) {
                const ssize_t n = ::read(pipe_[0], &byte, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || stopping_) return;
                QMetaObject::invokeMethod(QCoreApplication::instance(), byte == 'r' ? reopen : quit,
                                          Qt::QueuedConnection);
            }
        });
    }

    ~ApplicationSignals() {
        if (waiter_.joinable()) {
            stopping_ = true;
            const char byte = 'x';
            [[maybe_unused]] const ssize_t written = ::write(pipe_[1], &byte, 1);
            waiter_.join();
        }
    }

private:
    static inline int writeEnd_ = -1;
    int pipe_[2]{-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread waiter_;
};

// Without a display the application runs on Qt's offscreen platform instead of
// failing to start.
void chooseHeadlessPlatform() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0') &&
        (platform == nullptr || *platform == '\0')) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestovy;
    host::useOneHeapArena();  // before any thread: a day of jobs must not ratchet memory up
    // OpenBLAS loads when first used and reads its pool size from the environment: set
    // now, before any thread, to the networks' process-wide count.
    host::dsp::setBlasThreadCount(host::ml::inferenceThreadCount());
    const auto startedAt = std::chrono::system_clock::now();
    host::addLogSink(std::make_shared<host::StderrSink>());
    ApplicationSignals applicationSignals;
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const host::Bundle& bundle = host::Bundle::main();

    // Single instance: a second start hands over to the first and ends quietly.
    if (const std::optional<std::string> identifier = bundle.identifier()) {
        try {
            const auto instance =
                KestovyAppSingleInstance::acquire(host::AppFolders().applicationSupport(), *identifier);
            if (const auto* other = std::get_if<KestovyAppSingleInstance::AlreadyRunning>(&instance)) {
                lifecycleLogger().error(
                    "Another Kestovy instance is already running (pid %{public}d); terminating this one.",
                    {static_cast<int>(other->processID)});
                // The lock holder is this user's own application: it opens its library window.
                if (other->processID > 0) ::kill(other->processID, SIGUSR1);
                return 0;
            }
        } catch (const std::exception& failure) {
            lifecycleLogger().fault("Kestovy cannot start: %{public}s", {failure.what()});
            return 1;
        }
    }

    // Leftover audio copies of earlier runs can be gigabytes; a day-old one belongs to no
    // run still going.
    try {
        host::removeStaleTemporaryItems();
    } catch (const std::exception& failure) {
        lifecycleLogger().error("Could not sweep the temporary folder: %{public}s", {failure.what()});
    }
    // Reading every record is the longest step of a large library's start: the store's
    // first listing is made beside the construction of the windows, and the store is
    // handed to them. A store that cannot be made here is made (and reported) there.
    std::shared_ptr<RecordingStore> store;
    try {
        store = KestovyAppCompositionRoot::makeDefaultStore();
    } catch (const std::exception&) {
        store.reset();
    }
    std::jthread launchReading([store] {
        try {
            if (store) store->sessionCount();
        } catch (const std::exception&) {
            // The model's own listing meets the same failure and shows it.
        }
    });

    chooseHeadlessPlatform();
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (!ui::installInterfaceTranslations(application)) {
        lifecycleLogger().info("Qt's Japanese translations are not installed; its dialogs keep their English texts.");
    }

    const auto defaults =
        std::make_shared<ArgumentDomainUserDefaults>(std::make_shared<host::FileUserDefaults>(), arguments);
    QtMainExecutor executor;
    // Declared before the shell, so the window outlives the model it shows.
    std::unique_ptr<ui::RecordingLibraryWindowPresenter> library;
    std::unique_ptr<KestovyAppShell> shell;
    try {
        ui::RecordingLibraryWindowPresenter::Dependencies libraryDependencies;
        libraryDependencies.defaults = defaults;
        libraryDependencies.executor = &executor;
        libraryDependencies.hooks.hubBaseURL = bundle.string("KestovyModelHubURL").value_or("");
        library = std::make_unique<ui::RecordingLibraryWindowPresenter>(std::move(libraryDependencies));

        KestovyAppShell::Options options;
        options.overrides.store = store;
        options.overrides.application.fileViewer = app::makeQtFileViewer();
        // Exports and imports killed mid-write leave hidden files in Downloads and the
        // library. The sweep reads every session folder: the model runs it once the first
        // rows are in, at the lowest priority. It touches only files from before
        // `startedAt`, never this run's.
        options.overrides.application.adjustModel = [startedAt](AppModelDependencies& dependencies) {
            dependencies.startupHousekeeping = [startedAt] {
                host::runAtBackgroundPriority([startedAt] {
                    try {
                        removeLeftoversOfInterruptedRuns(startedAt, KestovyCLIPathRules::defaultAllowedCLIDirectories(),
                                                         RecordingStore::defaultRootDirectory());
                    } catch (const std::exception& failure) {
                        lifecycleLogger().error("Could not sweep leftovers of interrupted runs: %{public}s",
                                                {failure.what()});
                    }
                });
            };
        };
        options.libraryWindow.show = [&library, &shell](const std::shared_ptr<AppModel>& model) {
            library->show(model);
            if (shell && shell->commands() && library->window()) shell->commands()->attach(library->window());
        };
        options.libraryWindow.requestRequiredPermissions = [&library, &shell](const std::shared_ptr<AppModel>& model) {
            library->requestRequiredPermissions(model);
            if (shell && shell->commands() && library->window()) shell->commands()->attach(library->window());
        };
        options.libraryWindow.isVisible = [&library] { return library->window() && library->window()->isVisible(); };
        shell = std::make_unique<KestovyAppShell>(bundle, defaults, executor, std::move(options));
    } catch (const std::exception& failure) {
        lifecycleLogger().fault("Kestovy cannot start: %{public}s", {failure.what()});
        return 1;
    }

    applicationSignals.watch([&shell] { shell->requestQuit(); }, [&shell] { shell->reopen(); });
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, qApp, [&shell](QSessionManager&) {
        shell->requestQuit();
    });
    QApplication::exec();
    return 0;
}
