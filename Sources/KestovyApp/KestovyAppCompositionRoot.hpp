#pragma once

#include "KestovyCLIBridge/KestovyCLIRequestBridge.hpp"

#include <memory>

namespace host {
class Bundle;
class Keychain;
class UserDefaults;
}  // namespace host

namespace kestovy {

class KestovyCLISocketServer;
class RecordingStore;
class RecordingTranscribing;

// Builds the process's long-lived objects in their fixed order and holds them for
// the life of the application: the recording store, the command-line request
// bridge (always) and, when the user default KestovyCLIEnabled reads true, the
// socket server, started at once. The bridge gets the transcription services, the
// microphone-cleaning repair and a summary service whose language model is taken
// from the settings at each run, so an endpoint configured later is used without a
// restart; `defaults` must outlive the root. A start failure is logged and the application
// runs on without the command line; the server object stays, not listening.
class KestovyAppCompositionRoot {
public:
    struct Overrides {
        std::shared_ptr<RecordingStore> store;  // absent: the library in the data folder
        KestovyCLIRequestBridge::OpenLibraryAction openLibraryAction;
        KestovyCLIRequestBridge::PermissionStatusProvider permissionStatusProvider;
        std::shared_ptr<RecordingTranscribing> transcriber;  // absent: the default transcriber
        std::shared_ptr<host::Keychain> keychain;            // absent: the user's Secret Service
    };

    // Throws host::FileSystemError only when no library folder can be named.
    KestovyAppCompositionRoot(const host::Bundle& bundle, const host::UserDefaults& defaults, Overrides overrides);
    ~KestovyAppCompositionRoot();

    KestovyAppCompositionRoot(const KestovyAppCompositionRoot&) = delete;
    KestovyAppCompositionRoot& operator=(const KestovyAppCompositionRoot&) = delete;

    static constexpr const char* cliEnabledDefaultsKey = "KestovyCLIEnabled";
    static constexpr std::int64_t cliMaxConcurrentConnections = 8;

    // Present exactly when the command line is enabled, also after a failed start.
    KestovyCLISocketServer* cliSocketServer() const { return cliSocketServer_.get(); }
    const std::shared_ptr<RecordingStore>& store() const { return store_; }
    const std::shared_ptr<const KestovyCLIRequestBridge>& bridge() const { return bridge_; }

private:
    std::shared_ptr<RecordingStore> store_;
    std::shared_ptr<const KestovyCLIRequestBridge> bridge_;
    std::unique_ptr<KestovyCLISocketServer> cliSocketServer_;
};

}  // namespace kestovy
