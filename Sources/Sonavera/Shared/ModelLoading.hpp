#pragma once

// Model loading from the cache with one automatic recovery (DownloadUtils::loadModels,
// defined in ModelLoading.cpp) and the file errors it reports for damaged bundles.

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace sonavera {

// The platform's file errors for a model bundle that is missing or damaged. what() is
// the localized description.
class ModelFileError : public std::exception {
public:
    enum class Code { fileNoSuchFile = 4, fileReadCorruptFile = 259 };

    // "Model file not found: <name>" at R/<name>.
    static ModelFileError notFound(const std::filesystem::path& path, const std::string& name);
    // "Model path is not a directory: <name>" at R/<name>.
    static ModelFileError notADirectory(const std::filesystem::path& path, const std::string& name);
    // "Missing coremldata.bin in model: <name>" at R/<name>/coremldata.bin.
    static ModelFileError missingCompiledData(const std::filesystem::path& path, const std::string& name);
    // The same error with `text` added to its description.
    ModelFileError appending(std::string_view text) const;

    Code code() const noexcept { return code_; }
    const std::filesystem::path& filePath() const noexcept { return path_; }
    const std::string& modelName() const noexcept { return name_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    ModelFileError(Code code, std::filesystem::path path, std::string name, std::string description)
        : code_(code), path_(std::move(path)), name_(std::move(name)), description_(std::move(description)) {}
    Code code_;
    std::filesystem::path path_;
    std::string name_;
    std::string description_;
};

// True for a load failure that neither a fresh download nor a second attempt can mend:
// a whole model of another format (host::ml::MLError foreignFormat, such as a compiled
// Core ML model where a bundle of ours belongs). Loaders report it at once.
bool isFinalModelFailure(const std::exception_ptr& error);

}  // namespace sonavera
