// Model packages prepared into private bundles before loading.
#include "Host/ML/MLError.hpp"
#include "Host/ML/Model.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using host::ml::MLError;

// The package is written as a bundle and then moved into package layout, so the test shows that
// loading refuses it and that compiling yields a loadable bundle while leaving the package
// unchanged.
TEST(ModelCompilerTest, PreparesAPackageIntoAPrivateBundleAndLeavesItAsItWas) {
    kestovy::test::TempDirectory root;
    kestovy::test::ScopedEnvironment env;
    // Pointing the cache at the temporary root puts compiled bundles under the root's cache
    // folder, where the test can find and inspect them.
    env.set("XDG_CACHE_HOME", (root / "cache").string());
    // The backend is bound to the name "compiled-copy", which the description written below names,
    // and copies inputs to outputs.
    kestovy::test::ScriptedModelBackend backend("compiled-copy", kestovy::test::ScriptedModelBackend::copyInputsToOutputs);
    const auto package = root / "Copy.mlpackage";
    kestovy::test::writeModelBundle(package, "compiled-copy", {{"x", {1, 2}}}, {{"y", {1, 2}}});
    // With the description renamed to model.json and no coremldata.bin, the folder has the package
    // layout, which Model::load refuses.
    fs::rename(package / "coremldata.bin", package / "model.json");
    fs::create_directories(package / "weights");
    kestovy::test::writeFile(package / "weights" / "w.bin", "1234");
    EXPECT_THROW(host::ml::Model::load(package), MLError);

    const auto bundle = host::ml::compileModel(package);
    EXPECT_EQ(bundle.filename(), "Copy.mlmodelc");
    // Two parent_path steps: the bundle sits in a folder of its own under tmp, as in
    // tmp/<folder>/Copy.mlmodelc.
    EXPECT_EQ(bundle.parent_path().parent_path(), root / "cache" / "kestovy" / "tmp");
    EXPECT_EQ(kestovy::test::readFile(bundle / "weights" / "w.bin"), "1234");
    // The result holds no model.json, yet Model::load accepts it and reads its input names.
    EXPECT_FALSE(fs::exists(bundle / "model.json"));
    const auto model = host::ml::Model::load(bundle);
    EXPECT_EQ(model->modelDescription().inputNames, std::vector<std::string>{"x"});
    // The package keeps its model.json and gains no coremldata.bin.
    EXPECT_TRUE(fs::exists(package / "model.json"));
    EXPECT_FALSE(fs::exists(package / "coremldata.bin"));
    // Each preparation gets a folder of its own.
    EXPECT_NE(host::ml::compileModel(package), bundle);
}

// Each folder fails in its own way and has its own error kind: a Core ML package is foreign, an
// absent path is not found, a plain file, an empty folder or a folder holding a link is an invalid
// bundle, and a JSON array is an invalid description.
TEST(ModelCompilerTest, RefusesWhatIsNotAPackage) {
    kestovy::test::TempDirectory root;
    kestovy::test::ScopedEnvironment env;
    env.set("XDG_CACHE_HOME", (root / "cache").string());
    fs::create_directories(root / "empty.mlpackage");
    kestovy::test::writeFile(root / "file.mlpackage", "x");
    fs::create_directories(root / "array.mlpackage");
    kestovy::test::writeFile(root / "array.mlpackage" / "model.json", "[]");
    fs::create_directories(root / "linked.mlpackage");
    kestovy::test::writeFile(root / "linked.mlpackage" / "model.json", "{}");
    kestovy::test::writeFile(root / "secret", "s");
    // The link points outside the package, to a file that must not be copied into a bundle.
    fs::create_symlink(root / "secret", root / "linked.mlpackage" / "weights.bin");
    // A Core ML package: a manifest and the model under Data/, no model.json.
    fs::create_directories(root / "CoreML.mlpackage" / "Data" / "com.apple.CoreML" / "weights");
    kestovy::test::writeFile(root / "CoreML.mlpackage" / "Manifest.json", R"({"fileFormatVersion": "1.0.0"})");
    kestovy::test::writeFile(root / "CoreML.mlpackage" / "Data" / "com.apple.CoreML" / "model.mlmodel", "\x08\x07");
    const std::vector<std::pair<std::string, MLError::Kind>> cases = {
        {"CoreML.mlpackage", MLError::Kind::foreignFormat},
        {"missing.mlpackage", MLError::Kind::bundleNotFound},
        {"file.mlpackage", MLError::Kind::invalidBundle},
        {"empty.mlpackage", MLError::Kind::invalidBundle},
        {"array.mlpackage", MLError::Kind::invalidDescription},
        {"linked.mlpackage", MLError::Kind::invalidBundle},
    };
    // compileModel must throw for every row; returning normally is recorded as a failure naming
    // the folder.
    for (const auto& [name, kind] : cases) {
        try {
            host::ml::compileModel(root / name);
            ADD_FAILURE() << "prepared " << name;
        } catch (const MLError& error) {
            EXPECT_EQ(error.kind(), kind) << name << ": " << error.what();
            // Only the foreign-format message is compared in full, since it must tell the user
            // which format runs instead.
            if (kind == MLError::Kind::foreignFormat) {
                EXPECT_EQ(std::string(error.what()),
                          (root / name).string() + " is a Core ML model package, which cannot run here: Sonavera on "
                          "Linux loads TorchScript model bundles (a JSON description in coremldata.bin beside a "
                          "TorchScript network), as Sources/Sonavera/BUNDLE-FORMAT.md in the Kestovy source tree "
                          "describes");
            }
        }
    }
    // Nothing was left behind by the refusals.
    const auto temporary = root / "cache" / "kestovy" / "tmp";
    // The tmp folder may never have been made; absent or empty both show that no refusal left a
    // partial bundle behind.
    EXPECT_TRUE(!fs::exists(temporary) || fs::is_empty(temporary));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
