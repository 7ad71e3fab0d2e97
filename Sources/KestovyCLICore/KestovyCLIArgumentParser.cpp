/*
 * Parses the command line by matching the argument count and exact words against each supported
 * form in turn. The first match yields a command. An empty required value or an unknown export
 * channel yields Usage with a specific message, and anything unmatched yields Usage("Unknown
 * command.").
 */
#include "KestovyCLICore/KestovyCLIArgumentParser.hpp"

#include "KestovyCLIWire/KestovyCLIOperationRecords.hpp"

namespace kestovy::cli {

// Lists the forms parse accepts, except the `open library` alias, which it does not show.
const std::string_view kestovyCLIUsageText =
    "Usage:\n"
    "  kestovy status\n"
    "  kestovy library\n"
    "  kestovy recordings list\n"
    "  kestovy recordings show <id>\n"
    "  kestovy recordings delete <id>\n"
    "  kestovy recordings import <path> [--no-transcribe]\n"
    "  kestovy recordings repair-mic-clean <id>\n"
    "  kestovy recordings transcribe <id>\n"
    "  kestovy recordings summarize <id> [--force]\n"
    "  kestovy recordings export <id> <channel> <path> [--overwrite]\n"
    "  kestovy transcribe <path> [--out <path>]";

namespace {

KestovyCLICommand usage(std::string message) { return {KestovyCLICommand::Usage{std::move(message)}}; }

}  // namespace

KestovyCLICommand KestovyCLIArgumentParser::parse() const {
    // An empty vector gives an empty range instead of begin()+1 past its end; otherwise the
    // program's name is dropped, so {"kestovy","status"} becomes {"status"}.
    const std::vector<std::string> a(arguments_.empty() ? arguments_.end() : arguments_.begin() + 1,
                                     arguments_.end());
    const size_t n = a.size();

    if (n == 0 || (n == 1 && (a[0] == "help" || a[0] == "--help" || a[0] == "-h"))) {
        return {KestovyCLICommand::Help{}};
    }
    if (n == 1 && a[0] == "status") return {KestovyCLICommand::Status{}};
    if ((n == 1 && a[0] == "library") || (n == 2 && a[0] == "open" && a[1] == "library")) {
        return {KestovyCLICommand::Library{}};
    }
    // `--out` counts only as the third word: `transcribe --out b.txt a.wav` has a[2] == "b.txt"
    // and ends at Unknown command.
    if (n == 4 && a[0] == "transcribe" && a[2] == "--out") {
        if (a[1].empty() || a[3].empty()) return usage("Missing audio path or output path.");
        return {TranscribeCommandOptions{a[1], a[3]}};
    }
    if (n == 2 && a[0] == "transcribe") {
        if (a[1].empty()) return usage("Missing audio path.");
        return {TranscribeCommandOptions{a[1], std::nullopt}};
    }
    if (n == 2 && a[0] == "recordings" && a[1] == "list") return {KestovyCLICommand::RecordingsList{}};

    // Three words are an id verb or import; any other verb falls through the later checks to
    // Unknown command.
    if (n == 3 && a[0] == "recordings") {
        const std::string& verb = a[1];
        const std::string& value = a[2];
        if (verb == "show" || verb == "delete" || verb == "transcribe" || verb == "repair-mic-clean" ||
            verb == "summarize") {
            if (value.empty()) return usage("Missing recording id.");
            if (verb == "show") return {RecordingsShowCommandOptions{value}};
            if (verb == "delete") return {RecordingsDeleteCommandOptions{value}};
            if (verb == "transcribe") return {RecordingsTranscribeCommandOptions{value}};
            if (verb == "repair-mic-clean") return {RecordingsRepairMicCleanCommandOptions{value}};
            // Only summarize remains here, with force off.
            return {RecordingsSummarizeCommandOptions{value, false}};
        }
        if (verb == "import") {
            if (value.empty()) return usage("Missing import path.");
            // Import transcribes by default; only the four-word form ending in `--no-transcribe`
            // turns it off.
            return {RecordingsImportCommandOptions{value, true}};
        }
    }
    if (n == 4 && a[0] == "recordings" && a[1] == "import" && a[3] == "--no-transcribe") {
        if (a[2].empty()) return usage("Missing import path.");
        return {RecordingsImportCommandOptions{a[2], false}};
    }
    if (n == 4 && a[0] == "recordings" && a[1] == "summarize" && a[3] == "--force") {
        if (a[2].empty()) return usage("Missing recording id.");
        return {RecordingsSummarizeCommandOptions{a[2], true}};
    }
    // Five words export without overwriting; a sixth must be exactly `--overwrite`. For example,
    // `recordings export 7 ch out.wav -f` gives "Unknown export option: -f" before the channel is
    // even checked.
    if ((n == 5 || n == 6) && a[0] == "recordings" && a[1] == "export") {
        if (a[2].empty() || a[3].empty() || a[4].empty()) {
            return usage("Missing recording id, channel, or export path.");
        }
        if (n == 6 && a[5] != "--overwrite") return usage("Unknown export option: " + a[5]);
        // A name the application would refuse is a malformed line, with the names it takes.
        if (!KestovyCLIExportChannel::canonicalName(a[3])) {
            return usage("Unknown export channel: " + a[3] + ". The channels are " +
                         std::string(KestovyCLIExportChannel::canonicalNames()) + ".");
        }
        // The channel is passed on as typed; canonicalName only validated it.
        return {RecordingsExportCommandOptions{a[2], a[3], a[4], n == 6}};
    }
    return usage("Unknown command.");
}

}  // namespace kestovy::cli
