// The methods whose services this build does not have yet.

#include "KestovyCLIBridge/KestovyCLIBridgeResponses.hpp"
#include "KestovyCLIBridge/KestovyCLIRequestBridge.hpp"
#include "KestovyCLIWire/KestovyCLIWireCodec.hpp"

namespace kestovy {

using namespace cli;

// Every method routed here is answered with operationFailed and the operation reason, naming the
// feature. The decoded request itself is discarded.
std::string KestovyCLIRequestBridge::handleUnavailable(std::int64_t id, std::string_view method,
                                                       std::string_view line) const {
    std::string what;
    // The parameters are decoded all the same, so a malformed request is reported as such.
    if (method == KestovyCLIMethod::recordingsRepairMicClean) {
        KestovyCLIWireCodec::decodeRequestLine<KestovyCLIJSONRPCRequest<KestovyCLIRecordingMicCleanRepairParams>>(line);
        what = "Microphone-cleaning repair";
    } else if (method == KestovyCLIMethod::recordingsTranscribe) {
        KestovyCLIWireCodec::decodeRequestLine<KestovyCLIJSONRPCRequest<KestovyCLIRecordingTranscribeParams>>(line);
        what = "Recording transcription";
    } else if (method == KestovyCLIMethod::recordingsSummarize) {
        KestovyCLIWireCodec::decodeRequestLine<KestovyCLIJSONRPCRequest<KestovyCLIRecordingSummarizeParams>>(line);
        what = "Recording summary";
    } else {
        // Any method other than the three above is decoded with the ephemeral transcription params
        // and reported as ephemeral transcription.
        KestovyCLIWireCodec::decodeRequestLine<KestovyCLIJSONRPCRequest<KestovyCLITranscribeEphemeralParams>>(line);
        what = "Ephemeral transcription";
    }
    return bridgeresponse::failure(id, KestovyCLIErrorCode::operationFailed, what + " is not available in this build.",
                                   KestovyCLIErrorReason::operation);
}

}  // namespace kestovy
