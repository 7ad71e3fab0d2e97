#pragma once

#include <exception>
#include <string>

namespace kestovy {

// Bad input to import or export, and failed writes. what() is the English text shown
// to the user as it is, e.g. "Import source was not found: /tmp/a.wav".
class RecordingImportExportError : public std::exception {
public:
    enum class Case {
        sourceNotFound,       // text: the source path
        sourceIsDirectory,    // text: the source path
        unsupportedFormat,    // text: a detail
        invalidChannel,       // text: the channel's raw value
        missingArtifact,      // sessionID, text: the channel's raw value
        destinationIsSource,  // text: the destination path
        writeFailed,          // text: a detail
    };

    static RecordingImportExportError sourceNotFound(std::string path);
    static RecordingImportExportError sourceIsDirectory(std::string path);
    static RecordingImportExportError unsupportedFormat(std::string detail);
    static RecordingImportExportError invalidChannel(std::string channel);
    static RecordingImportExportError missingArtifact(std::string sessionID, std::string channel);
    static RecordingImportExportError destinationIsSource(std::string path);
    static RecordingImportExportError writeFailed(std::string detail);

    Case errorCase() const noexcept { return case_; }
    const std::string& text() const noexcept { return text_; }
    const std::string& sessionID() const noexcept { return sessionID_; }  // missingArtifact only
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const RecordingImportExportError& a, const RecordingImportExportError& b) noexcept {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.sessionID_ == b.sessionID_;
    }

private:
    RecordingImportExportError(Case errorCase, std::string sessionID, std::string text, std::string description);

    Case case_;
    std::string sessionID_;
    std::string text_;
    std::string description_;
};

}  // namespace kestovy
