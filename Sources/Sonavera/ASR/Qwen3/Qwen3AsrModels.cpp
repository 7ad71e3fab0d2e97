/*
 * Fetches and loads the Qwen3-ASR model set. It has an audio encoder and a stateful decoder, each
 * compiled from a package on first use, a memory-mapped float16 embedding table checked against
 * the config, and a JSON vocabulary from ids to byte-level pieces. load reads them in that order
 * and throws at the first missing or malformed part, so a partial set is never returned. download
 * either fills the variant's default cache folder or stages files inside a caller-chosen folder
 * and moves them up; downloadAndLoad chains the two without forcing.
 */
#include "Sonavera/ASR/Qwen3/Qwen3AsrModels.hpp"

#include "Host/DSP/Float16.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/Logger.hpp"
#include "Host/Text/JSONNesting.hpp"
#include "Sonavera/ASR/Qwen3/Qwen3AsrConfig.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace sonavera {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t headerBytes = 8;
// The header is two little-endian int32 values, vocab size then hidden size, followed by one
// float16 row of 1024 values per token: 8 + 151936 × 1024 × 2 = 311164936 bytes.
constexpr std::size_t expectedFileBytes =
    headerBytes + static_cast<std::size_t>(Qwen3AsrConfig::vocabSize) * Qwen3AsrConfig::hiddenSize * 2;
static_assert(expectedFileBytes == 311164936);

const host::Logger& logger() {
    static const host::Logger instance(AppLogger::defaultSubsystem(), "Qwen3AsrModels");
    return instance;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Assembles the value byte by byte, so the result depends neither on host byte order nor on
// pointer alignment.
std::int32_t readInt32LE(const std::uint8_t* bytes) {
    const std::uint32_t value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                                static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    return static_cast<std::int32_t>(value);
}

// Errors while checking count as absent instead of throwing.
bool isPresent(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// A compiled model already in the folder is used as is. Otherwise the package beside it is
// compiled into that same path, so later loads skip compiling, and neither being present throws
// modelNotFound with the bare name.
std::shared_ptr<host::ml::Model> loadModel(std::string_view name, const fs::path& folder,
                                           const host::ml::ModelConfiguration& configuration) {
    const std::string base(name);
    const fs::path compiled = folder / (base + ".mlmodelc");
    if (!isPresent(compiled)) {
        const fs::path package = folder / (base + ".mlpackage");
        if (!isPresent(package)) throw Qwen3AsrError::modelNotFound(base);
        logger().info("Compiling %{public}s.mlpackage -> .mlmodelc ...", {base});
        const auto start = std::chrono::steady_clock::now();
        host::ml::compileModel(package, compiled);
        logger().info("  %{public}s: compiled in %.2fs", {base, secondsSince(start)});
    }
    const auto start = std::chrono::steady_clock::now();
    auto model = host::ml::Model::load(compiled, configuration);
    logger().debug("  %{public}s: loaded in %.2fs", {base, secondsSince(start)});
    return model;
}

// Moves everything in `from` into `to`, replacing items of the same name.
void moveContents(const fs::path& from, const fs::path& to) {
    // The target may be new. An item of the same name is removed first (errors ignored) so rename
    // can replace directories, and a failing rename throws and stops the move.
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        const fs::path target = to / entry.path().filename();
        std::error_code ignored;
        fs::remove_all(target, ignored);
        fs::rename(entry.path(), target);
    }
}

}  // namespace

// Any variant other than int8 reads as f32.
std::string_view rawValue(Qwen3AsrVariant variant) { return variant == Qwen3AsrVariant::int8 ? "int8" : "f32"; }

std::optional<Qwen3AsrVariant> qwen3AsrVariantFromRawValue(std::string_view raw) {
    for (const auto variant : allQwen3AsrVariants) {
        if (rawValue(variant) == raw) return variant;
    }
    return std::nullopt;
}

Repo repo(Qwen3AsrVariant variant) { return variant == Qwen3AsrVariant::int8 ? Repo::qwen3AsrInt8 : Repo::qwen3Asr; }

EmbeddingWeights::EmbeddingWeights(const fs::path& file) {
    // Non-blocking, so that a pipe in the file's place is refused rather than waited on.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // Each failure path below closes fd before throwing.
    if (fd < 0) throw host::FileSystemError("open", file, errno);
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        // errno is copied before close, which may overwrite it.
        const int error = errno;
        ::close(fd);
        throw host::FileSystemError("read the size of", file, error);
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        throw host::FileSystemError("read", file, std::string("not a regular file"));
    }
    const auto length = static_cast<std::size_t>(status.st_size);
    std::uint8_t header[headerBytes] = {};
    // A file shorter than the header, or a short read, is reported as invalidVocabulary.
    if (length < headerBytes || ::pread(fd, header, headerBytes, 0) != static_cast<ssize_t>(headerBytes)) {
        ::close(fd);
        throw Qwen3AsrError::invalidVocabulary();
    }
    vocabSize_ = readInt32LE(header);
    hiddenSize_ = readInt32LE(header + 4);
    std::string problem;
    // The checks run in order and only the first mismatch is reported. For example, a correct
    // header with one extra byte fails the size check with 311164937 against 311164936.
    if (vocabSize_ != Qwen3AsrConfig::vocabSize) {
        problem = "Embedding vocab size " + std::to_string(vocabSize_) + " != config " +
                  std::to_string(Qwen3AsrConfig::vocabSize);
    } else if (hiddenSize_ != Qwen3AsrConfig::hiddenSize) {
        problem = "Embedding hidden size " + std::to_string(hiddenSize_) + " != config " +
                  std::to_string(Qwen3AsrConfig::hiddenSize);
    } else if (length != expectedFileBytes) {
        problem = "Embedding file size mismatch: expected " + std::to_string(expectedFileBytes) + ", got " +
                  std::to_string(length);
    }
    if (!problem.empty()) {
        ::close(fd);
        throw Qwen3AsrError::generationFailed(problem);
    }
    // The whole file is mapped read-only and private; the mapping stays valid after the descriptor
    // is closed, so fd is not kept.
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    const int error = errno;
    ::close(fd);
    if (mapped == MAP_FAILED) throw host::FileSystemError("map", file, error);
    data_ = static_cast<const std::uint8_t*>(mapped);
    size_ = length;
}

EmbeddingWeights::~EmbeddingWeights() {
    // Unmaps the full length mapped by the constructor.
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

// Converts the id's float16 row into hiddenSize floats in out. Row id starts at byte 8 + id ×
// 2048, so id 1 starts at 2056. An out-of-range id writes a zero row instead of failing.
void EmbeddingWeights::embedding(std::int64_t id, float* out) const {
    const auto width = static_cast<std::size_t>(hiddenSize_);
    if (id < 0 || id >= vocabSize_) {
        std::memset(out, 0, width * sizeof(float));
        return;
    }
    // The row's offset is even, so its halves can be read as aligned 16-bit values.
    const auto* row = reinterpret_cast<const std::uint16_t*>(data_ + headerBytes + static_cast<std::size_t>(id) * width * 2);
    host::dsp::convertFloat16ToFloat32(row, out, width);
}

std::vector<float> EmbeddingWeights::embedding(std::int64_t id) const {
    std::vector<float> row(static_cast<std::size_t>(hiddenSize_));
    embedding(id, row.data());
    return row;
}

std::vector<std::vector<float>> EmbeddingWeights::embeddings(std::span<const std::int32_t> ids) const {
    std::vector<std::vector<float>> rows;
    rows.reserve(ids.size());
    for (const std::int32_t id : ids) rows.push_back(embedding(id));
    return rows;
}

fs::path Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo(variant));
}

// Only compiled models count, so a folder holding just .mlpackage files reads as absent and
// download fetches again.
bool Qwen3AsrModels::modelsExist(const fs::path& folder) {
    for (const std::string& name : {std::string(audioEncoderName) + ".mlmodelc", std::string(decoderName) + ".mlmodelc",
                                    std::string(embeddingsFile), std::string(vocabularyFile)}) {
        if (!isPresent(folder / name)) return false;
    }
    return true;
}

fs::path Qwen3AsrModels::download(Qwen3AsrVariant variant, std::optional<fs::path> folder, bool force,
                                  const DownloadUtils::ProgressHandler& progress) {
    const fs::path defaultFolder = defaultCacheDirectory(variant);
    const fs::path target = folder.value_or(defaultFolder);
    const std::string name(rawValue(variant));
    // force wipes the target (errors ignored) and always downloads; without it, a complete folder
    // is returned untouched.
    if (force) {
        std::error_code ignored;
        fs::remove_all(target, ignored);
    } else if (modelsExist(target)) {
        logger().info("Qwen3-ASR %{public}s models already present at: %s", {name, target.string()});
        return target;
    }
    logger().info("Downloading Qwen3-ASR %{public}s models from HuggingFace...", {name});
    // Normalisation makes spellings such as a/./b match the default folder without touching the
    // disk.
    if (target.lexically_normal() == defaultFolder.lexically_normal()) {
        DownloadUtils::downloadRepo(repo(variant), MLModelConfigurationUtils::defaultModelsDirectory(), std::nullopt,
                                    {}, progress);
    } else {
        // The downloader writes beneath <base>/<repository folder>; a folder the caller
        // names gets the files from a staging base inside it. The staging folder stays
        // after a failure, so a second attempt fetches only what is missing.
        const fs::path staging = target / ".download";
        DownloadUtils::downloadRepo(repo(variant), staging, std::nullopt, {}, progress);
        moveContents(staging / repo(variant).folderName(), target);
        fs::remove_all(staging);
    }
    logger().info("Successfully downloaded Qwen3-ASR %{public}s models", {name});
    return target;
}

// Any throw means nothing is returned, which is why loadModels keeps its earlier set on failure.
Qwen3AsrModels Qwen3AsrModels::load(const fs::path& folder, host::ml::ComputeUnits computeUnits) {
    host::ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    logger().info("Loading Qwen3-ASR models (2-model pipeline) from %s", {folder.string()});
    const auto start = std::chrono::steady_clock::now();

    Qwen3AsrModels models;
    models.audioEncoder = loadModel(audioEncoderName, folder, configuration);
    models.decoderStateful = loadModel(decoderName, folder, configuration);

    const fs::path table = folder / embeddingsFile;
    // Checked first so that a missing table reports modelNotFound rather than an open error.
    if (!isPresent(table)) throw Qwen3AsrError::modelNotFound(std::string(embeddingsFile));
    const auto tableStart = std::chrono::steady_clock::now();
    models.embeddingWeights = std::make_shared<const EmbeddingWeights>(table);
    logger().info("Loaded embedding weights in %.2fs (%ld x %ld)",
                  {secondsSince(tableStart), static_cast<long>(models.embeddingWeights->vocabSize()),
                   static_cast<long>(models.embeddingWeights->hiddenSize())});
    logger().info("Loaded Qwen3-ASR models (2-model) in %.2fs", {secondsSince(start)});

    const fs::path vocabulary = folder / vocabularyFile;
    if (!isPresent(vocabulary)) throw Qwen3AsrError::modelNotFound(std::string(vocabularyFile));
    models.vocabulary = parseVocabulary(ModelFile::readWhole(vocabulary, ModelFileLimits::textBytes));
    logger().info("Loaded vocabulary: %ld tokens", {static_cast<long>(models.vocabulary.size())});
    return models;
}

Qwen3AsrModels Qwen3AsrModels::downloadAndLoad(Qwen3AsrVariant variant, std::optional<fs::path> folder,
                                               host::ml::ComputeUnits computeUnits,
                                               const DownloadUtils::ProgressHandler& progress) {
    // Never forces a download, so a folder that is already complete is loaded directly.
    return load(download(variant, std::move(folder), false, progress), computeUnits);
}

// Expects a JSON object of piece to integer id. A parse failure, a non-object, a non-integer id or
// an id outside int32 rejects the whole file with invalidVocabulary.
TokenVocabulary Qwen3AsrModels::parseVocabulary(std::string_view json) {
    nlohmann::json document;
    std::string why;
    if (!parseModelJSON(json, document, why) || !document.is_object()) throw Qwen3AsrError::invalidVocabulary();
    TokenVocabulary vocabulary;
    vocabulary.reserve(document.size());
    for (const auto& [piece, id] : document.items()) {
        if (!id.is_number_integer()) throw Qwen3AsrError::invalidVocabulary();
        const auto value = id.get<std::int64_t>();
        if (value < INT32_MIN || value > INT32_MAX) throw Qwen3AsrError::invalidVocabulary();
        // Of two pieces with one id, the one that sorts first stays.
        vocabulary.emplace(static_cast<int>(value), piece);
    }
    return vocabulary;
}

}  // namespace sonavera
