#include "Host/FileSystem/AppFolders.hpp"
#include "Host/ML/MLError.hpp"
#include "Host/ML/Model.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace host::ml {

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw MLError(MLError::Kind::invalidBundle, "The model package has no readable model.json: " + file.string());
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// A fresh folder of our own, never an existing one.
fs::path uniqueFolder(const fs::path& parent) {
    std::string pattern = (parent / "compiled-model-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw fs::filesystem_error("cannot create a folder for the compiled model", parent,
                                   std::error_code(errno, std::generic_category()));
    return pattern;
}

}  // namespace

fs::path compileModel(const fs::path& package) {
    std::error_code error;
    const auto status = fs::symlink_status(package, error);
    if (!fs::exists(status)) throw MLError(MLError::Kind::bundleNotFound, "No model package at " + package.string());
    if (!fs::is_directory(status))
        throw MLError(MLError::Kind::invalidBundle, "The model package is not a folder: " + package.string());
    const auto description = readAll(package / "model.json");
    const auto document = nlohmann::json::parse(description, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        throw MLError(MLError::Kind::invalidDescription,
                      "The model package's model.json is not a JSON object: " + package.string());
    // Copying follows nothing: a link could pull files from outside the package.
    for (auto it = fs::recursive_directory_iterator(package); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink())
            throw MLError(MLError::Kind::invalidBundle,
                          "The model package holds a symbolic link: " + it->path().string());
    }

    const auto folder = uniqueFolder(privateTemporaryDirectory());
    auto name = package.filename();
    if (name.empty()) name = package.parent_path().filename();
    const auto bundle = folder / name.replace_extension(".mlmodelc");
    try {
        fs::create_directory(bundle);
        fs::copy(package, bundle, fs::copy_options::recursive);
        fs::remove(bundle / "model.json");
        std::ofstream out(bundle / "coremldata.bin", std::ios::binary | std::ios::trunc);
        out << description;
        out.close();
        if (!out) throw fs::filesystem_error("cannot write the compiled description", bundle, std::make_error_code(std::errc::io_error));
    } catch (...) {
        fs::remove_all(folder, error);
        throw;
    }
    return bundle;
}

}  // namespace host::ml
