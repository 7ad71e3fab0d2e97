#pragma once

#include "KestovyCLIBridge/KestovyCLIRequestBridge.hpp"
#include "KestovyUI/Model/ModelChangeNotifier.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace host {
class Bundle;
class HttpClient;
class Keychain;
class MainExecutor;
class UserDefaults;
}  // namespace host

namespace kestovy {

class AppModel;
class AppPermissionProviding;
class AppSettingsModel;
class FeedAppUpdater;
class FileViewer;
class KestovyCLISocketServer;
class LaunchAtLoginServicing;
class ProofreadingSettingsModel;
class RecordingStore;
class RecordingTranscribing;
class SystemAudioCapturePermissionRequesting;
struct AppModelDependencies;

// Builds the process's long-lived objects in their fixed order and holds them for
// the life of the application: the recording store, the settings, the application
// model with its stores and permission services, the updater, the windows and the
// tray (through the caller's interface builder), the command-line request bridge
// (always) and, when the user default KestovyCLIEnabled reads true, the socket server,
// started at once. Without an executor only the store, the bridge and the server are
// built (the command line without an application). `defaults` must outlive the root.
// A server start failure is logged and the application runs on without the command
// line; the server object stays, not listening.
class KestovyAppCompositionRoot {
public:
    // What the bridge's two calls into the main executor wait for it at most; after
    // that "status" answers the last published permissions and "open_library" that the
    // window is unavailable, so a busy or quitting application never hangs a client.
    static constexpr std::chrono::seconds mainExecutorWaitLimit{2};

    struct Application {
        host::MainExecutor* executor = nullptr;  // absent: no model, no interface
        std::shared_ptr<host::UserDefaults> defaults;  // the settings; required with an executor
        std::shared_ptr<AppPermissionProviding> permissionProvider;  // absent: the system's
        std::shared_ptr<SystemAudioCapturePermissionRequesting> systemAudioPermissionRequester;  // absent: a trial capture
        std::shared_ptr<LaunchAtLoginServicing> launchAtLogin;  // absent: the XDG autostart entry
        std::shared_ptr<FileViewer> fileViewer;
        // Last changes to the model's dependencies before it is made (tests: controllers).
        std::function<void(AppModelDependencies&)> adjustModel;
        // The windows, the tray and the shared commands, once the model exists.
        std::function<void(KestovyAppCompositionRoot&)> buildInterface;
        // Main thread: brings up the library window; false when there is none to show.
        // Absent: "open_library" answers that the window is unavailable.
        std::function<bool()> showLibraryWindow;
    };

    struct Overrides {
        std::shared_ptr<RecordingStore> store;  // absent: the library in the data folder
        KestovyCLIRequestBridge::OpenLibraryAction openLibraryAction;  // absent: the application's
        KestovyCLIRequestBridge::PermissionStatusProvider permissionStatusProvider;  // absent: the model's, or the system's
        std::shared_ptr<RecordingTranscribing> transcriber;  // absent: the default transcriber
        std::shared_ptr<host::Keychain> keychain;            // absent: the user's Secret Service
        Application application{};
    };

    // Throws host::FileSystemError only when no library folder can be named.
    KestovyAppCompositionRoot(const host::Bundle& bundle, const host::UserDefaults& defaults, Overrides overrides);
    ~KestovyAppCompositionRoot();

    // The user's library (RecordingStore::defaultRootDirectory()), its listing kept
    // between runs in the user's cache folder.
    static std::shared_ptr<RecordingStore> makeDefaultStore();

    KestovyAppCompositionRoot(const KestovyAppCompositionRoot&) = delete;
    KestovyAppCompositionRoot& operator=(const KestovyAppCompositionRoot&) = delete;

    static constexpr const char* cliEnabledDefaultsKey = "KestovyCLIEnabled";
    static constexpr std::int64_t cliMaxConcurrentConnections = 8;
    // The keychain service of the proofreading API keys.
    static std::string proofreadingKeychainService(const host::Bundle& bundle);

    // Present exactly when the command line is enabled, also after a failed start.
    KestovyCLISocketServer* cliSocketServer() const { return cliSocketServer_.get(); }
    const std::shared_ptr<RecordingStore>& store() const { return store_; }
    const std::shared_ptr<const KestovyCLIRequestBridge>& bridge() const { return bridge_; }
    // Present exactly when an executor was given.
    const std::shared_ptr<AppModel>& model() const { return model_; }
    const std::shared_ptr<AppSettingsModel>& settingsModel() const { return settingsModel_; }
    const std::shared_ptr<ProofreadingSettingsModel>& proofreadingSettingsModel() const {
        return proofreadingSettingsModel_;
    }
    FeedAppUpdater* appUpdater() const { return appUpdater_.get(); }

    // Termination: stops serving the command line and cancels the requests being served,
    // ends the model, which cancels and joins its tasks, waits for those requests to be
    // answered, and has the store keep its listing for the next start. Main thread, or a
    // thread of the caller's while the main thread waits (and bounds the wait).
    void windDown();

private:
    void buildApplication(const host::Bundle& bundle, const std::shared_ptr<host::Keychain>& keychain,
                          Application& application);
    KestovyCLIRequestBridge::PermissionStatusProvider modelPermissionStatus(host::MainExecutor& executor);
    KestovyCLIRequestBridge::OpenLibraryAction libraryOpener(host::MainExecutor& executor,
                                                             std::function<bool()> showLibraryWindow);

    std::shared_ptr<RecordingStore> store_;
    std::shared_ptr<host::HttpClient> http_;
    std::shared_ptr<AppSettingsModel> settingsModel_;
    std::shared_ptr<ProofreadingSettingsModel> proofreadingSettingsModel_;
    std::shared_ptr<AppModel> model_;
    std::unique_ptr<FeedAppUpdater> appUpdater_;
    ModelChangeNotifier::Subscription permissionSubscription_;
    std::shared_ptr<std::mutex> publishedPermissionsMutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::optional<cli::KestovyCLIPermissionStatus>> publishedPermissions_ =
        std::make_shared<std::optional<cli::KestovyCLIPermissionStatus>>();
    std::shared_ptr<const KestovyCLIRequestBridge> bridge_;
    std::unique_ptr<KestovyCLISocketServer> cliSocketServer_;
};

}  // namespace kestovy
