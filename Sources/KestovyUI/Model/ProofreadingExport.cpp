/*
 * Turns a proofreading revision into an export file by choosing the destination path, rendering
 * the bytes in one of three formats and writing them to disk. The three steps share no state: a
 * caller resolves the path with resolveProofreadingExportURL, builds the bytes with
 * proofreadingExportData, then passes both to writeProofreadingExportData. The bytes go to a
 * temporary sibling from ReplacingFileWrite, which is placed over the target only after every byte
 * is written and synced.
 */
#include "KestovyUI/Model/ProofreadingExport.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Text/Text.hpp"
#include "KestovyAudioIO/ReplacingFileWrite.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyProofreading/ProofreadingTextRenderer.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyUI/Model/RecordingContentPreview.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace kestovy {

std::string defaultFileName(ProofreadingExportFormat format, std::string_view sessionID) {
    switch (format) {
        case ProofreadingExportFormat::text: return std::string(sessionID) + "-proofread.txt";
        case ProofreadingExportFormat::speakerText: return std::string(sessionID) + "-proofread-speakers.txt";
        case ProofreadingExportFormat::json: return std::string(sessionID) + "-proofread.json";
    }
    // Reached only for a value outside the enumerators, which gets the plain text name.
    return std::string(sessionID) + "-proofread.txt";
}

std::filesystem::path resolveProofreadingExportURL(const std::filesystem::path& destinationURL, std::string_view sessionID,
                                                   ProofreadingExportFormat format) {
    // A trailing separator leaves no filename after normalizing, so "/a/out/" resolves to the
    // folder "/a/out".
    const std::filesystem::path destination = std::filesystem::absolute(destinationURL).lexically_normal();
    const std::filesystem::path target = destination.has_filename() ? destination : destination.parent_path();
    std::error_code error;
    // The error_code overload does not throw. A path that cannot be examined gets type none, so it
    // is treated as missing and falls into the create branches below.
    const auto status = std::filesystem::status(target, error);
    if (!std::filesystem::exists(status)) {
        // The extension decides what a missing path is. "/a/report.txt" becomes the file and "/a"
        // is created; "/a/exports" becomes a new folder, giving
        // "/a/exports/<sessionID>-proofread.txt".
        if (target.has_extension()) {
            std::filesystem::create_directories(target.parent_path());
            return target;
        }
        std::filesystem::create_directories(target);
        return target / defaultFileName(format, sessionID);
    }
    if (std::filesystem::is_directory(status)) {
        return target / defaultFileName(format, sessionID);
    }
    // An existing non-directory is returned as it is, and the writer replaces it.
    return target;
}

std::string proofreadingExportData(const ProofreadingRevisionDocument& revision, const Recording& recording,
                                   RecordingStore& store, ProofreadingExportFormat format) {
    switch (format) {
        // The JSON form is produced even when the revision has no corrected text, unlike the two
        // text forms.
        case ProofreadingExportFormat::json: return KestovyJSON::makeEncoder(true).encode(revision);
        case ProofreadingExportFormat::text: {
            std::string text = ProofreadingTextRenderer::correctedBodyText(revision, {}, true);
            // Blank output becomes an empty string, which the header documents as the sign that
            // there is nothing to export.
            return host::Text::isBlank(text) ? std::string() : text;
        }
        case ProofreadingExportFormat::speakerText: {
            std::optional<TranscriptDocument> transcript;
            // The transcript is read only when the recording lists one. The read is confined
            // beneath the session directory and capped at maximumDocumentByteCount. Without a
            // transcript, null is passed to the speaker renderer.
            if (const auto& entry = recording.artifacts.transcript) {
                transcript = KestovyJSON::makeDecoder().decode<TranscriptDocument>(
                    host::readFileBeneath(store.sessionDirectory(recording.sessionID), entry->jsonPath,
                                          RecordingStore::maximumDocumentByteCount));
            }
            std::string text = proofreadingSpeakerText(revision, transcript ? &*transcript : nullptr);
            if (host::Text::isBlank(text)) {
                return {};
            }
            // Only the speaker form gains a trailing newline; the plain text is returned as
            // rendered.
            return text + "\n";
        }
    }
    return {};
}

void writeProofreadingExportData(std::string_view data, const std::filesystem::path& url) {
    std::filesystem::create_directories(url.parent_path());
    ReplacingFileWrite write(url);
    // O_EXCL and O_NOFOLLOW make the open fail if any file or symlink already sits at the
    // temporary path, instead of writing through it.
    const int fd = ::open(write.temporaryPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot create " + write.temporaryPath().string());
    }
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        // An interrupted write is retried. A short write just advances `written`, and the loop
        // sends the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because close may overwrite it.
            const int code = errno;
            ::close(fd);
            throw std::system_error(code, std::generic_category(), "Cannot write " + url.string());
        }
        written += static_cast<std::size_t>(n);
    }
    // The fsync result and its errno are captured before close. If fsync failed, its code is
    // reported; if only close failed, close's errno is reported.
    const bool synced = ::fsync(fd) == 0;
    const int code = errno;
    if (::close(fd) != 0 || !synced) {
        throw std::system_error(synced ? errno : code, std::generic_category(), "Cannot write " + url.string());
    }
    // The target changes only after the data is synced; any throw above leaves it untouched.
    write.place(true);
}

}  // namespace kestovy
