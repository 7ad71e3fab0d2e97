#include "KestovyApp/KestovyAppCompositionRoot.hpp"

#include "Host/Bundle/Bundle.hpp"
#include "Host/Log/Logger.hpp"
#include "KestovyApp/ArgumentDomainUserDefaults.hpp"
#include "KestovyCLIBridge/KestovyCLISocketServer.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <utility>

namespace kestovy {

namespace {

const host::Logger& lifecycleLogger() {
    static const host::Logger logger("Kestovy", "Lifecycle");
    return logger;
}

bool commandLineEnabled(const host::UserDefaults& defaults) {
    const std::optional<host::DefaultsValue> value = defaults.value(KestovyAppCompositionRoot::cliEnabledDefaultsKey);
    return value && userDefaultsBoolReading(*value);
}

}  // namespace

KestovyAppCompositionRoot::KestovyAppCompositionRoot(const host::Bundle& bundle, const host::UserDefaults& defaults,
                                                     Overrides overrides)
    : store_(overrides.store ? std::move(overrides.store)
                             : std::make_shared<RecordingStore>(RecordingStore::defaultRootDirectory())) {
    KestovyCLIRequestBridge::Options options;
    options.appVersion = bundle.shortVersion();
    options.appBuild = bundle.buildVersion();
    options.openLibraryAction = std::move(overrides.openLibraryAction);
    options.permissionStatusProvider = std::move(overrides.permissionStatusProvider);
    bridge_ = std::make_shared<const KestovyCLIRequestBridge>(store_, std::move(options));

    if (!commandLineEnabled(defaults)) {
        lifecycleLogger().info(
            "CLI socket server is disabled. Set KestovyCLIEnabled to true to enable local CLI access.");
        return;
    }
    try {
        cliSocketServer_ = std::make_unique<KestovyCLISocketServer>(cli::kestovyCLIDefaultBuildChannel, bridge_,
                                                                    cliMaxConcurrentConnections);
        cliSocketServer_->start();
    } catch (const std::exception& failure) {
        lifecycleLogger().error("CLI socket server failed to start: %{public}s. The kestovy CLI will be unavailable.",
                                {failure.what()});
    }
}

KestovyAppCompositionRoot::~KestovyAppCompositionRoot() = default;

}  // namespace kestovy
