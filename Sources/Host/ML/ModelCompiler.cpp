/*
 * Compiles a package into a fresh private temporary folder, naming the bundle after the package
 * and removing that folder when compilation fails.
 */
#include "Host/FileSystem/AppFolders.hpp"
#include "Host/ML/Model.hpp"

#include <cstdlib>
#include <system_error>

namespace host::ml {

namespace fs = std::filesystem;

fs::path compileModel(const fs::path& package) {
    // A fresh folder of our own, never an existing one.
    std::string pattern = (privateTemporaryDirectory() / "compiled-model-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the created folder's path.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw fs::filesystem_error("cannot create a folder for the compiled model", pattern,
                                   std::error_code(errno, std::generic_category()));
    const fs::path folder = pattern;
    auto name = package.filename();
    // A trailing slash leaves filename() empty, so "pkgs/Foo/" takes "Foo" from its parent path
    // and yields "Foo.mlmodelc".
    if (name.empty()) name = package.parent_path().filename();
    const auto bundle = folder / name.replace_extension(".mlmodelc");
    try {
        compileModel(package, bundle);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw;
    }
    return bundle;
}

}  // namespace host::ml
