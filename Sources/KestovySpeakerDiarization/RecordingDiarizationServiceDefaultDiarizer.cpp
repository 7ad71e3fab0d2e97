// The service with the library's diarizer, in a file of its own so that a program
// that always passes its own diarizer does not pull in the inference runtime's code.

#include "KestovySpeakerDiarization/RecordingDiarizationService.hpp"
#include "KestovySpeakerDiarization/SpeakerDiarizer.hpp"

#include <utility>

namespace kestovy {

RecordingDiarizationService::RecordingDiarizationService(std::shared_ptr<RecordingStore> store,
                                                         std::filesystem::path modelsDirectory,
                                                         std::string modelVersion)
    : RecordingDiarizationService(std::move(store), std::move(modelsDirectory), std::move(modelVersion),
                                  [](const std::filesystem::path& folder, const std::string& version) {
                                      return std::make_unique<SpeakerDiarizer>(folder, version);
                                  }) {}

}  // namespace kestovy
