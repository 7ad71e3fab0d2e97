/*
 * Defines the parsed command as a variant over option structs for commands that carry values and
 * empty tag structs for those that don't. Every type compares member-wise, so a parser result can
 * be checked against an expected command with ==.
 */
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace kestovy::cli {

// outPath is nullopt when `--out` was not given.
struct TranscribeCommandOptions {
    std::string filePath;
    std::optional<std::string> outPath;
    friend bool operator==(const TranscribeCommandOptions&, const TranscribeCommandOptions&) = default;
};

struct RecordingsShowCommandOptions {
    std::string id;
    friend bool operator==(const RecordingsShowCommandOptions&, const RecordingsShowCommandOptions&) = default;
};

struct RecordingsDeleteCommandOptions {
    std::string id;
    friend bool operator==(const RecordingsDeleteCommandOptions&, const RecordingsDeleteCommandOptions&) = default;
};

// transcribe defaults to true; the parser sets it false only for `--no-transcribe`.
struct RecordingsImportCommandOptions {
    std::string filePath;
    bool transcribe = true;
    friend bool operator==(const RecordingsImportCommandOptions&, const RecordingsImportCommandOptions&) = default;
};

// channel keeps the spelling the user typed; overwrite is set only by a trailing `--overwrite`.
struct RecordingsExportCommandOptions {
    std::string sessionID;
    std::string channel;
    std::string outPath;
    bool overwrite = false;
    friend bool operator==(const RecordingsExportCommandOptions&, const RecordingsExportCommandOptions&) = default;
};

struct RecordingsTranscribeCommandOptions {
    std::string id;
    friend bool operator==(const RecordingsTranscribeCommandOptions&,
                           const RecordingsTranscribeCommandOptions&) = default;
};

struct RecordingsRepairMicCleanCommandOptions {
    std::string id;
    friend bool operator==(const RecordingsRepairMicCleanCommandOptions&,
                           const RecordingsRepairMicCleanCommandOptions&) = default;
};

// force is set only by a trailing `--force`.
struct RecordingsSummarizeCommandOptions {
    std::string id;
    bool force = false;
    friend bool operator==(const RecordingsSummarizeCommandOptions&,
                           const RecordingsSummarizeCommandOptions&) = default;
};

// One parsed command line. The alternatives without options are empty tags.
struct KestovyCLICommand {
    // A malformed line, with the one-line message that says what is wrong.
    struct Usage {
        // Says what is wrong with the line, e.g. "Unknown command."; the full usage text lives in
        // kestovyCLIUsageText.
        std::string message;
        friend bool operator==(const Usage&, const Usage&) = default;
    };
    struct Status {
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct Library {
        friend bool operator==(const Library&, const Library&) = default;
    };
    struct RecordingsList {
        friend bool operator==(const RecordingsList&, const RecordingsList&) = default;
    };
    // Returned for no arguments, and for help, --help or -h alone.
    struct Help {
        friend bool operator==(const Help&, const Help&) = default;
    };

    using Value = std::variant<TranscribeCommandOptions, RecordingsShowCommandOptions, RecordingsDeleteCommandOptions,
                               RecordingsImportCommandOptions, RecordingsExportCommandOptions,
                               RecordingsRepairMicCleanCommandOptions, RecordingsTranscribeCommandOptions,
                               RecordingsSummarizeCommandOptions, Usage, Status, Library, RecordingsList, Help>;

    // A default-constructed command holds TranscribeCommandOptions with an empty path, since that
    // is the variant's first type.
    Value value;

    // Equal only when both hold the same alternative with equal members.
    friend bool operator==(const KestovyCLICommand&, const KestovyCLICommand&) = default;
};

}  // namespace kestovy::cli
