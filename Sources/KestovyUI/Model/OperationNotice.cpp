/*
 * Builds the library window's message for a failed export by rethrowing the stored exception and
 * matching its type and error case, naming the destination file in each file-specific text.
 */
#include "KestovyUI/Model/OperationNotice.hpp"

#include "KestovyRecordingImport/RecordingImportExportError.hpp"
#include "KestovyRecordingStore/RecordingStoreError.hpp"
#include "KestovyUI/Model/RecordingOperationBookkeeping.hpp"

namespace kestovy {

std::string exportFailureMessage(const std::filesystem::path& destination, const std::exception_ptr& error) {
    // Only the file name, not the full path, is shown, wrapped in corner brackets; it is built
    // before the try so every branch can use it.
    const std::string name = "「" + destination.filename().string() + "」";
    try {
        // A null error skips the rethrow and reaches the generic message at the end.
        if (error) std::rethrow_exception(error);
    } catch (const RecordingStoreError& storeError) {
        // Any other store error case leaves the catch and also gets the generic message.
        if (storeError.errorCase() == RecordingStoreError::Case::operationAlreadyActive) {
            return std::string(RecordingOperationBookkeeping::operationAlreadyActiveMessage) +
                   "。終わってから、もう一度書き出してください。";
        }
    } catch (const RecordingImportExportError& exportError) {
        using Case = RecordingImportExportError::Case;
        switch (exportError.errorCase()) {
            case Case::missingArtifact: return "書き出すファイルが録音のフォルダに見つかりません。";
            case Case::destinationIsSource:
                return name + "は録音のファイルそのものです。ほかの場所か名前を選んでください。";
            case Case::writeFailed:
                return name + "に書き込めませんでした。書き出し先のフォルダと空き容量を確かめてください。";
            default: break;
        }
    } catch (...) {
    }
    return name + "に書き出せませんでした。";
}

}  // namespace kestovy
