/*
 * Reads and writes the combined import-and-transcribe output object: both keys are required on
 * decode, and encode writes them in the same order.
 */
#include "KestovyCLICore/KestovyCLIStatusConnecting.hpp"

#include "KestovyCore/JSON.hpp"

namespace kestovy::cli {

KestovyCLITranscribeWaitPayload KestovyCLITranscribeWaitPayload::decode(const ObjectReader& reader) {
    return KestovyCLITranscribeWaitPayload{
        .importResult = reader.required<KestovyCLIRecordingImportResult>("import_result"),
        .transcribeResult = reader.required<KestovyCLIRecordingTranscribeResult>("transcribe_result"),
    };
}

void KestovyCLITranscribeWaitPayload::encode(ObjectWriter& writer) const {
    writer.required("import_result", importResult);
    writer.required("transcribe_result", transcribeResult);
}

}  // namespace kestovy::cli
