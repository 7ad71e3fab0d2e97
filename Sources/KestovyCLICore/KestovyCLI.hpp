#pragma once

#include "KestovyCLICore/KestovyCLIBuildChannel.hpp"
#include "KestovyCLICore/KestovyCLICommand.hpp"
#include "KestovyCLICore/KestovyCLIResult.hpp"
#include "KestovyCLICore/KestovyCLIStatusConnecting.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy::cli {

// The command line's logic: one argument vector in, one KestovyCLIResult out. It
// parses, calls at most two client operations and renders their outcome; it prints
// nothing itself, never ends the process and never throws.
class KestovyCLI {
public:
    // The version used when the executable carries none of its own.
    static constexpr std::string_view fallbackVersion = "0.2.0";

    // Receives one rendered line per transcription notification; any thread.
    using ProgressWriter = std::function<void(const std::string&)>;
    // Whether an application the client would start can be found at all.
    using InstallationProbe = std::function<bool()>;

    // Time-outs in seconds. `operatingSystemSupported` is the status snapshot's
    // voice.os_supported. Without `appInstalled`, an unreachable application is
    // reported as not installed.
    KestovyCLI(std::string version, KestovyCLIBuildChannel buildChannel, bool operatingSystemSupported,
               std::shared_ptr<KestovyCLIStatusConnecting> statusClient, double transcribeWaitTimeout,
               double summaryWaitTimeout, double micCleanRepairWaitTimeout, ProgressWriter progressWriter,
               InstallationProbe appInstalled = {});

    const std::string& version() const { return version_; }
    KestovyCLIBuildChannel buildChannel() const { return buildChannel_; }

    // `arguments` is the whole vector, the program's name first.
    KestovyCLIResult run(const std::vector<std::string>& arguments) const;

private:
    KestovyCLIResult renderImport(const RecordingsImportCommandOptions& options) const;
    KestovyCLIResult renderExport(const RecordingsExportCommandOptions& options) const;
    KestovyCLIResult renderStatus(const KestovyCLIClientOutcome<KestovyCLIConnectedStatus>& outcome) const;
    template <class Record>
    KestovyCLIResult renderJSON(const KestovyCLIClientOutcome<Record>& outcome) const;
    KestovyCLIResult renderList(KestovyCLIClientOutcome<KestovyCLIRecordingsListOutput> outcome) const;
    static KestovyCLIResult errorResult(const KestovyCLIStatusConnectError& error);
    static std::string renderProgress(const KestovyCLITranscribeNotification& notification);
    KestovyCLIProgressHandler progressHandler() const;

    std::string version_;
    KestovyCLIBuildChannel buildChannel_;
    bool operatingSystemSupported_;
    std::shared_ptr<KestovyCLIStatusConnecting> statusClient_;
    double transcribeWaitTimeout_;
    double summaryWaitTimeout_;
    double micCleanRepairWaitTimeout_;
    ProgressWriter progressWriter_;
    InstallationProbe appInstalled_;
};

}  // namespace kestovy::cli
