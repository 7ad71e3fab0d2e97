/*
 * Helpers the Paraformer manager uses to turn audio into model inputs and model outputs into text.
 * runPreprocessor scales samples to the 16-bit range and checks the shape of the features.
 * speechInput copies the valid frames into a fixed bucket, and readFloats and floatsOf read arrays
 * of any layout as flat float32. rowMaxIndices picks the best id of each score row, optionally
 * across a small thread team from makeScoreTeam, and joinPieces turns the chosen vocabulary pieces
 * into text. The remaining functions load vocab.json, compiled or packaged models and downloads,
 * and report failures as ASRError::processingFailed.
 */
#include "Sonavera/ASR/Paraformer/FeatureFrontEnd.hpp"

#include "Host/Concurrency/ParallelTeam.hpp"
#include "Host/DSP/VectorOps.hpp"
#include "Sonavera/Shared/ASRConstants.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/Shared/ModelFile.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <cstring>
#include <thread>

namespace sonavera::FeatureFrontEnd {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;

// A one-element int32 array, the form that the length and count inputs take.
MultiArrayPtr int32Value(int value) {
    auto array = MultiArray::make({1}, MultiArrayDataType::int32);
    *array->data<std::int32_t>() = value;
    return array;
}

std::vector<float> readFloats(const MultiArray& array, std::size_t count) {
    // The count is clamped, so a request past the end reads only what the array holds and the
    // result may be shorter than asked.
    count = std::min(count, static_cast<std::size_t>(array.count()));
    std::vector<float> values(count);
    // Only dense float32 can be copied as raw bytes; any other element type or stride goes through
    // number(), which reads by logical index and converts each value.
    if (array.dataType() == MultiArrayDataType::float32 && array.isContiguous()) {
        std::memcpy(values.data(), array.dataPointer(), count * sizeof(float));
    } else {
        for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(array.number(static_cast<std::int64_t>(i)));
    }
    return values;
}

const float* floatsOf(const MultiArray& array, std::size_t count, std::vector<float>& scratch) {
    // The returned pointer aliases the array's own storage, so it is valid only while `array`
    // lives; otherwise it points into `scratch` and is valid until `scratch` changes.
    if (array.dataType() == MultiArrayDataType::float32 && array.isContiguous() &&
        count <= static_cast<std::size_t>(array.count()))
        return array.data<const float>();
    scratch = readFloats(array, count);
    // Pads with zeros when the array holds fewer than `count` values, so callers can always read
    // `count` floats.
    scratch.resize(count, 0.0F);
    return scratch.data();
}

MultiArrayPtr runPreprocessor(const host::ml::Model& preprocessor, const std::vector<float>& audio,
                              std::string_view engine) {
    auto waveform = MultiArray::make({1, static_cast<std::int64_t>(audio.size())}, MultiArrayDataType::float32);
    float* out = waveform->data<float>();
    // Samples in [-1, 1] are scaled to the 16-bit integer range, so 0.5 becomes 16384.
    for (std::size_t i = 0; i < audio.size(); ++i) out[i] = audio[i] * 32768.0F;
    const host::ml::DictionaryFeatureProvider input(host::ml::FeatureMap{{"waveform", host::ml::FeatureValue(waveform)}});
    const auto output = preprocessor.prediction(input);
    const auto& features = output.multiArray("features");
    if (!features) throw ASRError::processingFailed(std::string(engine) + " preprocessor produced no `features`");
    const auto& shape = features->shape();
    // The last dimension must be featureDim (560); the frame count in the middle may be any value.
    if (shape.size() != 3 || shape[0] != 1 || shape[2] != featureDim)
        throw ASRError::processingFailed(std::string(engine) + " preprocessor `features` have shape " +
                                         host::ml::shapeText(shape) + "; expected [1, frames, 560]");
    return features;
}

MultiArrayPtr speechInput(const MultiArray& features, int validLen, int bucket) {
    auto speech = MultiArray::make({1, bucket, featureDim}, MultiArrayDataType::float32);
    // Frames are clamped to [0, bucket]. For example, validLen 300 with bucket 512 copies 300 x
    // 560 floats, and no other rows of `speech` are written.
    const auto count = static_cast<std::size_t>(std::max(0, std::min(validLen, bucket))) * featureDim;
    std::vector<float> scratch;
    const float* values = floatsOf(features, std::min(count, static_cast<std::size_t>(features.count())), scratch);
    std::memcpy(speech->dataPointer(), values, std::min(count, static_cast<std::size_t>(features.count())) * sizeof(float));
    return speech;
}

std::shared_ptr<host::ParallelTeam> makeScoreTeam() {
    // A few threads reach most of the memory speed a pass can use; more only crowd the cores.
    constexpr unsigned mostThreads = 4;
    // hardware_concurrency may report 0, so at least one thread is asked for.
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    return std::make_shared<host::ParallelTeam>(std::min(mostThreads, cores));
}

std::vector<std::size_t> rowMaxIndices(const float* scores, std::size_t rows, std::size_t width,
                                       host::ParallelTeam* team) {
    std::vector<std::size_t> best(rows);
    const auto scan = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) best[i] = host::dsp::maxWithIndex(scores + i * width, width).index;
    };
    // Below about a megabyte of scores the threads' start-up costs more than it saves.
    constexpr std::size_t fewestScoresToShare = std::size_t{1} << 18;
    // Small or single-row work, or a team with fewer than two parts, is scanned on the calling
    // thread; the answer is the same either way.
    if (team == nullptr || team->parts() < 2 || rows < 2 || rows * width < fewestScoresToShare) {
        scan(0, rows);
        return best;
    }
    // Rows are taken a few at a time as threads come free: each row is read once, so no
    // thread gains from owning rows, and a thread held up on a busy machine leaves its
    // share to the others.
    constexpr std::size_t rowsPerTake = 8;
    // A shared cursor: each fetch_add hands out the next 8 rows, and a thread stops once its start
    // reaches `rows`. Each index of `best` is written by one thread only, so no lock is needed.
    std::atomic<std::size_t> next{0};
    team->run([&](std::size_t) {
        for (std::size_t begin = next.fetch_add(rowsPerTake); begin < rows; begin = next.fetch_add(rowsPerTake)) {
            scan(begin, std::min(rows, begin + rowsPerTake));
        }
    });
    return best;
}

std::optional<TokenVocabulary> parseVocabulary(std::string_view json) {
    nlohmann::json document;
    std::string why;
    // Invalid JSON gives nothing. So does any non-string value; all values are checked before any
    // entry is stored, so a bad file never yields a partial vocabulary.
    if (!parseModelJSON(json, document, why)) return std::nullopt;
    TokenVocabulary vocabulary;
    if (document.is_array()) {
        for (const auto& value : document) {
            if (!value.is_string()) return std::nullopt;
        }
        // Array form: the position is the id, so ["x", "y"] maps 0 to "x" and 1 to "y".
        for (std::size_t i = 0; i < document.size(); ++i) vocabulary[static_cast<int>(i)] = document[i].get<std::string>();
        return vocabulary;
    }
    if (!document.is_object()) return std::nullopt;
    for (const auto& item : document.items()) {
        if (!item.value().is_string()) return std::nullopt;
    }
    for (const auto& item : document.items()) {
        std::string_view key = item.key();
        // Object form: keys are decimal ids with an optional leading plus. "+7" gives 7 and "-3"
        // gives -3, while "+-3", "7a", " 7", "+", "" and out-of-range numbers are skipped rather
        // than failing the whole file.
        if (key.starts_with('+')) key.remove_prefix(1);
        int id = 0;
        const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id, 10);
        if (key.empty() || error != std::errc{} || end != key.data() + key.size()) continue;
        if (item.key().starts_with('+') && key.starts_with('-')) continue;
        vocabulary[id] = item.value().get<std::string>();
    }
    return vocabulary;
}

TokenVocabulary loadVocabulary(const std::filesystem::path& folder) {
    const auto path = folder / "vocab.json";
    // The read is capped at ModelFileLimits::textBytes, and file errors pass through unchanged.
    auto vocabulary = parseVocabulary(ModelFile::readWhole(path, ModelFileLimits::textBytes));
    if (!vocabulary) throw ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)");
    return std::move(*vocabulary);
}

std::shared_ptr<host::ml::Model> loadModel(const std::string& name, const std::filesystem::path& folder,
                                           host::ml::ComputeUnits units, std::string_view engine) {
    const auto configuration = MLModelConfigurationUtils::defaultConfiguration(units);
    const auto compiled = folder / (name + ".mlmodelc");
    std::error_code ignored;
    // A compiled bundle wins over a package. An error while checking existence counts as absent,
    // so the next form is tried.
    if (std::filesystem::exists(compiled, ignored)) return host::ml::Model::load(compiled, configuration);
    // A package is compiled into the private temporary folder on every load; the model
    // folder keeps only what was downloaded.
    const auto package = folder / (name + ".mlpackage");
    if (std::filesystem::exists(package, ignored))
        return host::ml::Model::load(host::ml::compileModel(package), configuration);
    throw ASRError::processingFailed(std::string(engine) + " model not found: " + name);
}

std::string trimSpacesAndTabs(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t");
    // Empty text, or text made only of spaces and tabs, gives an empty string.
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t");
    return std::string(text.substr(begin, end - begin + 1));
}

bool allPresent(const std::filesystem::path& folder, std::initializer_list<std::string> names) {
    std::error_code ignored;
    for (const std::string& name : names) {
        // Stops at the first missing name; a filesystem error counts as missing.
        if (!std::filesystem::exists(folder / name, ignored)) return false;
    }
    return true;
}

std::filesystem::path ensureDownloaded(const std::filesystem::path& folder, bool present, bool force, Repo repo,
                                       std::string_view engine, const AppLogger& logger,
                                       const DownloadUtils::ProgressHandler& progress) {
    const std::string name(engine);
    // `force` removes the folder and then always downloads, whatever `present` says.
    if (force) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    } else if (present) {
        logger.info(name + " models already present at: " + folder.string());
        return folder;
    }
    logger.info("Downloading " + name + " models from HuggingFace...");
    // The repo goes into the parent of `folder`, and the returned path is `folder` itself.
    DownloadUtils::downloadRepo(repo, folder.parent_path(), std::nullopt, {}, progress);
    logger.info("Successfully downloaded " + name + " models");
    return folder;
}

std::string joinPieces(const std::vector<std::string_view>& pieces) {
    std::string joined;
    const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
    for (const std::string_view piece : pieces) {
        for (std::size_t at = 0; at < piece.size();) {
            // Each occurrence of the word-boundary mark, which may be several bytes long, becomes
            // one space. For example, pieces "▁ni" and "hao" join to " nihao", which trims to
            // "nihao".
            if (piece.substr(at).starts_with(mark)) {
                joined.push_back(' ');
                at += mark.size();
            } else {
                joined.push_back(piece[at++]);
            }
        }
    }
    return trimSpacesAndTabs(joined);
}

}  // namespace sonavera::FeatureFrontEnd
