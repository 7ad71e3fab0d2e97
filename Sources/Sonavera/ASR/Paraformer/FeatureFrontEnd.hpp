#pragma once

// The waveform-to-features step and array reading shared by the Paraformer and
// SenseVoice recognisers.

#include "Host/ML/Model.hpp"
#include "Sonavera/ASR/Parakeet/ASRConfig.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {
class ParallelTeam;
}

namespace sonavera::FeatureFrontEnd {

inline constexpr int featureDim = 560;

// Runs the preprocessor on the samples x 32768 and returns "features", checked to be
// [1, frames, 560]. Throws ASRError::processingFailed naming `engine` otherwise.
host::ml::MultiArrayPtr runPreprocessor(const host::ml::Model& preprocessor, const std::vector<float>& audio,
                                        std::string_view engine);
// [1, bucket, 560]: the first validLen frames of `features`, zeros after them.
host::ml::MultiArrayPtr speechInput(const host::ml::MultiArray& features, int validLen, int bucket);
host::ml::MultiArrayPtr int32Value(int value);
// The first `count` values in row-major order, read through the strides.
std::vector<float> readFloats(const host::ml::MultiArray& array, std::size_t count);
// The array's own storage when it is dense float32, else `scratch` filled by readFloats.
const float* floatsOf(const host::ml::MultiArray& array, std::size_t count, std::vector<float>& scratch);

// The threads that share a pass over score rows: the pass is bound by memory speed, and
// one core reaches only part of the machine's.
std::shared_ptr<host::ParallelTeam> makeScoreTeam();
// For each of `rows` rows of `width` scores, the first index holding the row's maximum
// (host::dsp::maxWithIndex). Rows are shared among the team's threads when there are
// enough of them; each row is still scanned whole by one thread, so the result never
// depends on the team.
std::vector<std::size_t> rowMaxIndices(const float* scores, std::size_t rows, std::size_t width,
                                       host::ParallelTeam* team);

// "vocab.json" as an array of strings (index = id) or an object of decimal-integer keys;
// nothing for any other form or invalid JSON.
std::optional<TokenVocabulary> parseVocabulary(std::string_view json);
// Reads <folder>/vocab.json as a ModelFile (no FIFO wait, no symbolic link, at most 64 MiB);
// throws host::FileSystemError, or ASRError::processingFailed for a bad form.
TokenVocabulary loadVocabulary(const std::filesystem::path& folder);
// <folder>/<name>.mlmodelc, else <folder>/<name>.mlpackage compiled into a private bundle
// (host::ml::compileModel); throws ASRError::processingFailed "<engine> model not found:
// <name>" when neither is there, the compiler's or loader's error otherwise.
std::shared_ptr<host::ml::Model> loadModel(const std::string& name, const std::filesystem::path& folder,
                                           host::ml::ComputeUnits units, std::string_view engine);

// Whether every named file or folder is in `folder`.
bool allPresent(const std::filesystem::path& folder, std::initializer_list<std::string> names);
// `folder` after downloading `repo` into its parent, unless `present` and not `force`
// (`force` removes the folder first). Logs under `engine`.
std::filesystem::path ensureDownloaded(const std::filesystem::path& folder, bool present, bool force, Repo repo,
                                       std::string_view engine, const AppLogger& logger,
                                       const DownloadUtils::ProgressHandler& progress);

// Joined texts with "▁" as spaces, spaces and tabs trimmed from both ends.
std::string joinPieces(const std::vector<std::string_view>& pieces);
std::string trimSpacesAndTabs(std::string_view text);

}  // namespace sonavera::FeatureFrontEnd
