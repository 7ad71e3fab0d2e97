/*
 * Exercises host::ml::Model over bundle folders whose coremldata.bin describes a backend, named
 * inputs, outputs and state with shapes and types, and a network file. Model::load checks the
 * folder, the description and the network against one another; prediction checks the inputs and
 * any caller arrays for outputs before running the backend, then checks what it returns and writes
 * outputs and state. Bundles are built with writeModelBundle and writeTorchScriptNetwork, or bound
 * to a ScriptedModelBackend whose behaviour and prediction count the test controls. Most tests
 * assert an MLError kind and words of its message, which names the bundle.
 */
#include "Host/ML/MLError.hpp"
#include "Host/ML/Model.hpp"
#include "Host/ML/TorchScriptWriter.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace host::ml;
using kestovy::test::FeatureLayout;
using kestovy::test::TempDirectory;
using kestovy::test::writeModelBundle;

// Row-major 2×2, so W[i][j] is kW[i * 2 + j]: the rows are (0.5, -0.25) and (0.75, 0.125).
const std::vector<float> kW{0.5f, -0.25f, 0.75f, 0.125f};  // 2 x 2, row-major
// The weights applied to the carried state h, stored in the same layout.
const std::vector<float> kU{-0.5f, 0.3f, 0.2f, 0.9f};

// A recurrent cell: h' = tanh(x W + h U), y = 2 h' + x, with h carried as model state.
const char* kRecurrentSource = R"(
def forward(self, x, h):
    nh = torch.tanh(torch.matmul(x, self.w) + torch.matmul(h, self.u))
    return {"y": nh * 2.0 + x, "h": nh}
)";

// Writes a bundle for the recurrent cell with backend "torchscript", state h of shape [1, 2] and
// network cell.pt; the default input and output match the network's forward, and callers pass
// other lists to build bundles that disagree with it.
std::filesystem::path recurrentBundle(const TempDirectory& dir, const std::string& name = "Cell.mlmodelc",
                                      std::vector<FeatureLayout> inputs = {{"x", {1, 2}}},
                                      std::vector<FeatureLayout> outputs = {{"y", {1, 2}}}) {
    const auto bundle = dir / name;
    writeModelBundle(bundle, "torchscript", inputs, outputs, {{"h", {1, 2}}}, "cell.pt");
    // The names w and u become the self.w and self.u that the source reads.
    writeTorchScriptNetwork(bundle / "cell.pt", kRecurrentSource, {{"w", {{2, 2}, kW}}, {"u", {{2, 2}, kU}}});
    return bundle;
}

// Builds a 1×n array of the given type and fills it by flat index.
MultiArrayPtr row(std::vector<float> values, MultiArrayDataType type = MultiArrayDataType::float32) {
    auto array = MultiArray::make({1, static_cast<std::int64_t>(values.size())}, type);
    for (std::size_t i = 0; i < values.size(); ++i) array->setNumber(static_cast<std::int64_t>(i), values[i]);
    return array;
}

DictionaryFeatureProvider inputs(FeatureMap map) { return DictionaryFeatureProvider(std::move(map)); }

TEST(ModelTest, RecurrentNetworkCarriesStateAndWritesIntoAnAliasingBacking) {
    TempDirectory dir;
    // The configuration passed at load is reported back by configuration().
    const auto model = Model::load(recurrentBundle(dir), {ComputeUnits::cpuOnly, true});
    EXPECT_EQ(model->configuration().computeUnits, ComputeUnits::cpuOnly);
    EXPECT_EQ(model->modelDescription().stateNames, std::vector<std::string>{"h"});
    // One state serves all three steps, so h carries from each step into the next.
    auto state = model->makeState();

    const std::vector<std::vector<double>> steps{{1.0, -2.0}, {0.25, 0.5}, {-1.5, 3.0}};
    // The expected values come from the same formula in double, with h starting at zero as a fresh
    // state must. First step: x = (1, -2) gives sums 1·0.5 + (-2)·0.75 = -1 and 1·(-0.25) +
    // (-2)·0.125 = -0.5, so h ≈ (-0.762, -0.462) and y ≈ (-0.523, -2.924).
    std::vector<double> h{0, 0};
    for (const auto& x : steps) {
        std::vector<double> nh(2), y(2);
        for (int j = 0; j < 2; ++j) {
            double acc = 0;
            for (int i = 0; i < 2; ++i) acc += x[i] * kW[i * 2 + j] + h[i] * kU[i * 2 + j];
            nh[j] = std::tanh(acc);
            y[j] = 2 * nh[j] + x[j];
        }
        h = nh;

        // The output is written over the very array the input came from.
        auto xArray = row({static_cast<float>(x[0]), static_cast<float>(x[1])});
        PredictionOptions options;
        // Giving x's own array as the backing for y means the model must read x before it writes y
        // into the same memory.
        options.outputBackings["y"] = xArray;
        const auto provider = inputs({{"x", FeatureValue(xArray)}});
        const OutputFeatures out = model->prediction(provider, *state, options);
        // The output is the caller's array itself, not a copy.
        ASSERT_EQ(out.multiArray("y"), xArray);
        for (int j = 0; j < 2; ++j) {
            // A tolerance of 1e-5 allows for the network's float32 arithmetic against this double
            // reference.
            EXPECT_NEAR(xArray->number(j), y[j], 1e-5);
            EXPECT_NEAR(state->stateArray("h")->number(j), h[j], 1e-5);
        }
    }
}

TEST(ModelTest, OutputsReturningAnInputAreReadBeforeAnyBackingIsWritten) {
    TempDirectory dir;
    const auto bundle = dir / "Pass.mlmodelc";
    // Outputs y and z are matched to the network's tuple in order: y gets x * 3, z gets x itself.
    writeModelBundle(bundle, "torchscript", {{"x", {1, 2}}}, {{"y", {1, 2}}, {"z", {1, 2}}}, {}, "pass.pt");
    writeTorchScriptNetwork(bundle / "pass.pt", "def forward(self, x):\n    return (x * 3.0, x)\n");
    const auto model = Model::load(bundle);
    auto x = row({1.0f, 2.0f});
    PredictionOptions options;
    // Backing y with x means writing y overwrites the input that z returns, so z must be read
    // first: it shows 2, not 6.
    options.outputBackings["y"] = x;
    const OutputFeatures out = model->prediction(inputs({{"x", FeatureValue(x)}}), options);
    EXPECT_EQ(out.multiArray("y")->number(1), 6.0);
    EXPECT_EQ(out.multiArray("z")->number(1), 2.0);  // the original input, not the overwritten one
    // Feature names follow the description's order.
    EXPECT_EQ(out.featureNames(), (std::vector<std::string>{"y", "z"}));
}

TEST(ModelTest, HalfFloatFeaturesReachTheNetworkAsHalfFloats) {
    TempDirectory dir;
    const auto bundle = dir / "Half.mlmodelc";
    // Both features are declared float16 in the description.
    writeModelBundle(bundle, "torchscript", {{"x", {1, 2}, "float16"}}, {{"y", {1, 2}, "float16"}}, {}, "half.pt");
    // The float32 result is converted to the declared float16.
    writeTorchScriptNetwork(bundle / "half.pt",
                            "def forward(self, x):\n    assert x.element_size() == 2\n"
                            "    return torch.matmul(x.float(), self.w)\n",
                            {{"w", {{2, 2}, kW}}});
    const auto model = Model::load(bundle);
    // A float32 input is converted to the declared float16 too.
    for (auto type : {MultiArrayDataType::float16, MultiArrayDataType::float32}) {
        // One pass per input type; the assert in forward fails unless the network sees 2-byte
        // elements.
        const OutputFeatures out = model->prediction(inputs({{"x", FeatureValue(row({2.0f, 4.0f}, type))}}));
        const auto& y = out.multiArray("y");
        EXPECT_EQ(y->dataType(), MultiArrayDataType::float16);
        // 2·0.5 + 4·0.75 = 4 and 2·(-0.25) + 4·0.125 = 0 are exact in float16, so exact equality
        // holds despite the conversions.
        EXPECT_EQ(y->number(0), 2.0 * 0.5 + 4.0 * 0.75);
        EXPECT_EQ(y->number(1), 2.0 * -0.25 + 4.0 * 0.125);
    }
}

TEST(ModelTest, BundlesWhoseArgumentsDisagreeWithTheirNetworkAreRefusedAtLoad) {
    TempDirectory dir;
    struct Case {
        const char* name;
        std::vector<FeatureLayout> inputs;
        std::vector<FeatureLayout> outputs;
        MLError::Kind kind;
        const char* mention;
    };
    // Renamed declares q where forward takes x, so the message names 'x'; Extra declares gain, for
    // which forward has no argument. Both are caught while loading, before any prediction.
    const Case cases[] = {
        {"Renamed.mlmodelc", {{"q", {1, 2}}}, {{"y", {1, 2}}}, MLError::Kind::descriptionMismatch, "'x'"},
        {"Extra.mlmodelc", {{"x", {1, 2}}, {"gain", {1}}}, {{"y", {1, 2}}}, MLError::Kind::descriptionMismatch, "'gain'"},
    };
    for (const Case& c : cases) {
        const auto bundle = recurrentBundle(dir, c.name, c.inputs, c.outputs);
        try {
            // A load that returns is itself the failure.
            Model::load(bundle);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const MLError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
            // The message must name the feature at fault.
            EXPECT_NE(std::string(error.what()).find(c.mention), std::string::npos) << error.what();
        }
    }
}

TEST(ModelTest, OutputsThatDisagreeWithTheDescriptionFailAtPrediction) {
    TempDirectory dir;
    struct Case {
        const char* name;
        std::vector<FeatureLayout> outputs;
        const char* mention;
    };
    // Output shapes are known only once the network runs, so these bundles load and fail at
    // prediction: WrongOutput declares [1, 5] where the cell gives [1, 2], and NoOutput declares
    // 'out', which the network's result does not hold.
    const Case cases[] = {
        {"WrongOutput.mlmodelc", {{"y", {1, 5}}}, "'y' has shape [1, 2]; the description declares [1, 5]"},
        {"NoOutput.mlmodelc", {{"out", {1, 2}}}, "'out'"},
    };
    for (const Case& c : cases) {
        const auto model = Model::load(recurrentBundle(dir, c.name, {{"x", {1, 2}}}, c.outputs));
        // A fresh state per case, so the check below sees only this case's effect.
        auto state = model->makeState();
        try {
            model->prediction(inputs({{"x", FeatureValue(row({1, 2}))}}), *state);
            ADD_FAILURE() << c.name << " predicted";
        } catch (const MLError& error) {
            EXPECT_EQ(error.kind(), MLError::Kind::predictionFailed) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.mention), std::string::npos) << error.what();
        }
        // The network ran, yet the state stays zero: a prediction that fails its output check
        // leaves the state unchanged.
        EXPECT_EQ(state->stateArray("h")->number(0), 0.0);
    }
}

TEST(ModelTest, BrokenBundlesFailWithClearErrors) {
    TempDirectory dir;
    // A valid bundle that the link cases point at and that the Mismatch case takes its network
    // from.
    const auto good = recurrentBundle(dir);
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> damage;
        MLError::Kind kind;
        std::string mention = {};
    };
    // Makes a bundle folder holding only a coremldata.bin with the given text.
    const auto description = [](std::string text) {
        return [text](const std::filesystem::path& b) {
            std::filesystem::create_directories(b);
            kestovy::test::writeFile(b / "coremldata.bin", text);
        };
    };
    // The cases go through the folder itself, the description's format and JSON, the network file,
    // backend errors, limits on nesting and string length, shape rules, paths that leave the
    // bundle, foreign layouts, unknown backends and unreadable networks.
    const std::vector<Case> cases{
        {"Missing.mlmodelc", [](const auto&) {}, MLError::Kind::bundleNotFound},
        {"NoData.mlmodelc", [](const auto& b) { std::filesystem::create_directories(b); }, MLError::Kind::invalidBundle},
        {"File.mlmodelc", [](const auto& b) { kestovy::test::writeFile(b, "x"); }, MLError::Kind::invalidBundle},
        // A description of another format is final; a cut-off one of ours is damage.
        {"NotJSON.mlmodelc", description("\x01\x02"), MLError::Kind::foreignFormat,
         "NotJSON.mlmodelc is not a Sonavera model bundle: its coremldata.bin is not a JSON model description. "
         "Sonavera on Linux loads TorchScript model bundles"},
        {"CoreML.mlmodelc",
         [](const auto& b) {
             // A folder laid out like a compiled Core ML model: a non-JSON coremldata.bin, a
             // model.mil and a weights file.
             std::filesystem::create_directories(b / "weights");
             kestovy::test::writeFile(b / "coremldata.bin", std::string("\x08\x07\x12\x1a", 4) + "compiled");
             kestovy::test::writeFile(b / "model.mil", "program(1.0)");
             kestovy::test::writeFile(b / "weights" / "weight.bin", std::string(64, '\0'));
         },
         MLError::Kind::foreignFormat,
         "CoreML.mlmodelc is a compiled Core ML model, which cannot run here: Sonavera on Linux loads TorchScript "
         "model bundles (a JSON description in coremldata.bin beside a TorchScript network), as "
         "Sources/Sonavera/BUNDLE-FORMAT.md in the Kestovy source tree describes"},
        {"CutOff.mlmodelc", description("  {\"backend\": \"torchscript\", \"inp"), MLError::Kind::invalidDescription,
         "CutOff.mlmodelc is not a Sonavera model bundle: its coremldata.bin is not a JSON model description ("},
        {"List.mlmodelc", description("[1, 2]"), MLError::Kind::invalidDescription,
         "List.mlmodelc is not a Sonavera model bundle: its coremldata.bin is not a JSON model description (not an "
         "object). Sonavera on Linux loads TorchScript model bundles"},
        // A link is refused even to a good bundle, and says it is one.
        {"Linked.mlmodelc", [good](const auto& b) { std::filesystem::create_directory_symlink(good, b); },
         MLError::Kind::invalidBundle,
         "Model bundle is a symbolic link, which is refused: name the folder itself: " +
             (dir / "Linked.mlmodelc").string()},
        // A network the description names but the bundle lacks is said to be missing.
        {"NoNet.mlmodelc", [](const auto& b) { writeModelBundle(b, "torchscript", {{"x", {1}}}, {{"y", {1}}}, {}, "net.pt"); },
         MLError::Kind::networkLoadFailed,
         "The network " + (dir / "NoNet.mlmodelc" / "net.pt").string() + " that coremldata.bin names is missing"},
        {"NetFolder.mlmodelc",
         [](const auto& b) {
             // A folder stands where the network file should be.
             writeModelBundle(b, "torchscript", {{"x", {1}}}, {{"y", {1}}}, {}, "net.pt");
             std::filesystem::create_directories(b / "net.pt");
         },
         MLError::Kind::networkLoadFailed,
         "The network " + (dir / "NetFolder.mlmodelc" / "net.pt").string() + " that coremldata.bin names is not a file"},
        // Errors of the backend name the bundle too.
        {"Mismatch.mlmodelc",
         [good](const auto& b) {
             // The network is the cell's, so a description declaring an input 'extra' disagrees
             // with it; the mention checks that the bundle is appended to the backend's message.
             writeModelBundle(b, "torchscript", {{"x", {1, 2}}, {"extra", {1}}}, {{"y", {1, 2}}}, {}, "cell.pt");
             std::filesystem::copy_file(good / "cell.pt", b / "cell.pt");
         },
         MLError::Kind::descriptionMismatch,
         " is not declared in the model description (model bundle " + (dir / "Mismatch.mlmodelc").string() + ")"},
        {"Deep.mlmodelc", description(std::string(100000, '[') + std::string(100000, ']')),
         MLError::Kind::invalidDescription, "nests deeper than"},
        {"DeepInside.mlmodelc",
         description("{\"backend\": \"torchscript\", \"inputs\": " + std::string(100000, '[') +
                     std::string(100000, ']') + "}"),
         MLError::Kind::invalidDescription, "nests deeper than"},
        {"LongType.mlmodelc",
         description("{\"backend\": \"x\", \"outputs\": [], \"inputs\": [{\"name\": \"x\", \"shape\": [1], "
                     "\"dataType\": \"" + std::string(200000, 'f') + "\"}]}"),
         MLError::Kind::invalidDescription, "unknown dataType"},
        {"Both.mlmodelc",
         description(R"({"backend": "x", "outputs": [], "inputs": [{"name": "x", "dataType": "float32",
                     "shape": [1, 2], "shapeRange": [[1, 1], [1, 4]], "enumeratedShapes": [[1, 2]]}]})"),
         MLError::Kind::invalidDescription, "both shapeRange and enumeratedShapes"},
        {"OffSet.mlmodelc",
         description(R"({"backend": "x", "outputs": [], "inputs": [{"name": "x", "dataType": "float32",
                     "shape": [1, 3], "enumeratedShapes": [[1, 2], [1, 4]]}]})"),
         MLError::Kind::invalidDescription, "not among its enumerated shapes"},
        {"Escape.mlmodelc",
         [](const auto& b) { writeModelBundle(b, "torchscript", {{"x", {1}}}, {{"y", {1}}}, {}, "../Cell.mlmodelc/cell.pt"); },
         MLError::Kind::invalidDescription, "network path '../Cell.mlmodelc/cell.pt' does not lie inside the bundle"},
        {"Link.mlmodelc",
         [good](const auto& b) {
             // The link points at a valid network, yet it is refused.
             writeModelBundle(b, "torchscript", {{"x", {1}}}, {{"y", {1}}}, {}, "net.pt");
             std::filesystem::create_symlink(good / "cell.pt", b / "net.pt");
         },
         MLError::Kind::invalidDescription,
         "network path 'net.pt' goes through the symbolic link " + (dir / "Link.mlmodelc" / "net.pt").string() +
             "; the network must be a file inside the bundle, not a link"},
        // Description errors name the file, so of several bundles the wrong one is known.
        {"NoInputs.mlmodelc", description(R"({"backend": "torchscript", "outputs": []})"),
         MLError::Kind::invalidDescription,
         "Invalid model description: no \"inputs\" list in " + (dir / "NoInputs.mlmodelc" / "coremldata.bin").string()},
        {"NoNetwork.mlmodelc", [](const auto& b) { writeModelBundle(b, "torchscript", {{"x", {1}}}, {{"y", {1}}}); },
         MLError::Kind::invalidDescription, "in " + (dir / "NoNetwork.mlmodelc" / "coremldata.bin").string()},
        // An invalid shape says which rule it broke.
        {"Negative.mlmodelc",
         description(R"({"backend": "x", "outputs": [], "inputs": [{"name": "x", "dataType": "float32", "shape": [1, -2]}]})"),
         MLError::Kind::invalidDescription,
         "feature 'x' has an invalid shape [1,-2]: dimension 1 is -2, where each dimension is a non-negative integer"},
        {"Range.mlmodelc",
         description(R"({"backend": "x", "outputs": [], "inputs": [{"name": "x", "dataType": "float32",
                     "shape": [1, 2], "shapeRange": [[1, 1], [4, 3]]}]})"),
         MLError::Kind::invalidDescription, "lower is at least 0, and upper at least lower or -1 for unbounded"},
        {"Package.mlmodelc",
         [](const auto& b) {
             // The layout of a Core ML package rather than a compiled bundle.
             std::filesystem::create_directories(b / "Data" / "com.apple.CoreML");
             kestovy::test::writeFile(b / "Manifest.json", "{}");
         },
         MLError::Kind::foreignFormat, "Package.mlmodelc is a Core ML model package, which cannot run here"},
        {"Unknown.mlmodelc", [](const auto& b) { writeModelBundle(b, "nonesuch", {{"x", {1}}}, {{"y", {1}}}); },
         MLError::Kind::unknownBackend,
         "Model backend 'nonesuch' is not available (model bundle " + (dir / "Unknown.mlmodelc").string() + ")"},
        {"Corrupt.mlmodelc",
         [](const auto& b) {
             // Plain text where a TorchScript archive is expected.
             writeModelBundle(b, "torchscript", {{"x", {1}}}, {{"y", {1}}}, {}, "net.pt");
             kestovy::test::writeFile(b / "net.pt", "not a network");
         },
         MLError::Kind::networkLoadFailed,
         "net.pt is not a TorchScript archive. Save the module as TorchScript: torch.jit.script(module).save(path)"},
        {"Saved.mlmodelc",
         [](const auto& b) {
             writeModelBundle(b, "torchscript", {{"x", {1}}}, {{"y", {1}}}, {}, "net.pt");
             // An archive in the torch.save format, which the message tells apart from other files
             // that are not TorchScript.
             writeTorchSaveArchive(b / "net.pt");
         },
         MLError::Kind::networkLoadFailed,
         "net.pt is not a TorchScript archive but what torch.save writes (a pickle of tensors or of a Python object)"},
    };
    for (const Case& c : cases) {
        const auto bundle = dir / c.name;
        // Each case damages its own name under dir, so Cell.mlmodelc stays valid for the cases
        // that refer to it; Escape's ../Cell.mlmodelc/cell.pt exists, so its refusal comes only
        // from leaving the bundle.
        c.damage(bundle);
        try {
            Model::load(bundle);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const MLError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find(c.mention), std::string::npos) << error.what();
            // Under 600 characters even for the Deep and LongType descriptions, whose texts run to
            // 200000 characters, so messages must not echo their input.
            EXPECT_LT(std::string(error.what()).size(), 600u) << c.name;
        }
    }
}

TEST(ModelTest, PredictionRejectsBadInputsBeforeRunning) {
    TempDirectory dir;
    // Bound to the name "scripted-copy", which the bundle below names; it copies x to y and counts
    // its predictions.
    kestovy::test::ScriptedModelBackend backend("scripted-copy", kestovy::test::ScriptedModelBackend::copyInputsToOutputs);
    writeModelBundle(dir / "Copy.mlmodelc", "scripted-copy", {{"x", {1, 2}}}, {{"y", {1, 2}}});
    const auto model = Model::load(dir / "Copy.mlmodelc");
    auto y = MultiArray::make({1, 2}, MultiArrayDataType::float32);
    // 42 marks y, so any write to it by a refused prediction would show.
    y->setNumber(0, 42);
    struct Case {
        FeatureMap features;
        std::map<std::string, MultiArrayPtr, std::less<>> backings;
        MLError::Kind kind;
        std::string mention = {};
    };
    // A caller's array for an output is told in the caller's words, with the bundle.
    const std::string bundle = " (model bundle " + (dir / "Copy.mlmodelc").string() + ")";
    // Rows: no x, an x of shape [1, 3], an empty FeatureValue, then caller arrays for y of the
    // wrong type, for an undeclared output and of the wrong shape, and last a valid y array beside
    // a bad input, which must stay untouched.
    const std::vector<Case> cases{
        {{}, {}, MLError::Kind::missingFeature},
        {{{"x", FeatureValue(row({1, 2, 3}))}}, {}, MLError::Kind::featureShapeMismatch},
        {{{"x", FeatureValue()}}, {}, MLError::Kind::featureTypeMismatch},
        {{{"x", FeatureValue(row({1, 2}))}}, {{"y", row({0, 0}, MultiArrayDataType::float64)}}, MLError::Kind::featureTypeMismatch,
         "The caller's array for output 'y' is float64; the model declares float32" + bundle},
        {{{"x", FeatureValue(row({1, 2}))}}, {{"nope", row({0, 0})}}, MLError::Kind::missingFeature,
         "The caller has an array ready for output 'nope', which the model does not declare" + bundle},
        {{{"x", FeatureValue(row({1, 2}))}}, {{"y", row({0, 0, 0})}}, MLError::Kind::featureShapeMismatch,
         "The caller's array for output 'y' has shape "},
        {{{"x", FeatureValue(row({1, 2, 3}))}}, {{"y", y}}, MLError::Kind::featureShapeMismatch},
    };
    for (const Case& c : cases) {
        PredictionOptions options{c.backings};
        try {
            model->prediction(inputs(c.features), options);
            ADD_FAILURE() << "predicted";
        } catch (const MLError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.mention), std::string::npos) << error.what();
            // Messages speak of the caller's array and never use the word backing.
            EXPECT_EQ(std::string(error.what()).find("backing"), std::string::npos) << error.what();
        }
    }
    // No row got as far as the backend.
    EXPECT_EQ(backend.predictions(), 0);
    EXPECT_EQ(y->number(0), 42);  // a refused prediction writes nothing

    const auto a = inputs({{"x", FeatureValue(row({1, 2}))}});
    const auto b = inputs({{"x", FeatureValue(row({3, 4}))}});
    const FeatureProvider* batch[] = {&a, &b};
    // One result per provider, in order: b's x (3, 4) is copied to y, so y[1] is 4.
    const auto results = model->predictions(batch);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].multiArray("y")->number(1), 4);
    // The model declares no state, so asking for one throws.
    EXPECT_THROW(model->makeState(), MLError);
}

TEST(ModelTest, APackageIsCompiledBesideItsDestinationAndReplacesIt) {
    TempDirectory dir;
    // Written under a .mlpackage name with its description renamed to model.json, which is the
    // package layout.
    const auto package = recurrentBundle(dir, "Cell.mlpackage");
    std::filesystem::rename(package / "coremldata.bin", package / "model.json");
    const auto compiled = dir / "models" / "Cell.mlmodelc";
    // An existing compiled folder holding a stray old.txt, to show whether compiling replaces or
    // merges.
    std::filesystem::create_directories(compiled);
    std::ofstream(compiled / "old.txt") << "old";

    // A link could pull files from outside the package: refused, the folder in place kept.
    std::ofstream(dir / "outside.txt") << "secret";
    // The link points at a file outside the package, so compiling must be refused.
    std::filesystem::create_symlink(dir / "outside.txt", package / "link.txt");
    try {
        compileModel(package, compiled);
        ADD_FAILURE() << "compiled a package holding a link";
    } catch (const MLError& error) {
        EXPECT_EQ(error.kind(), MLError::Kind::invalidBundle);
    }
    // The refused compile left the destination as it was.
    EXPECT_TRUE(std::filesystem::exists(compiled / "old.txt"));
    std::filesystem::remove(package / "link.txt");

    // Success replaces the whole folder: old.txt goes, no model.json is copied, and the package
    // keeps its own.
    compileModel(package, compiled);
    EXPECT_FALSE(std::filesystem::exists(compiled / "old.txt"));
    EXPECT_FALSE(std::filesystem::exists(compiled / "model.json"));
    EXPECT_TRUE(std::filesystem::exists(package / "model.json"));
    const auto model = Model::load(compiled);
    auto state = model->makeState();
    const auto out = model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(row({1.0f, 0.0f}))}}), *state);
    // With x = (1, 0) and h = 0 the first sum is 1·0.5 = 0.5, so y[0] = 2·tanh(0.5) + 1 ≈ 1.924.
    EXPECT_NEAR(out.multiArray("y")->number(0), 2.0 * std::tanh(0.5) + 1.0, 1e-6);

    // A package without its network is refused; the compiled model stays, nothing is left beside it.
    std::filesystem::remove(package / "cell.pt");
    try {
        compileModel(package, compiled);
        ADD_FAILURE() << "compiled a package without its network";
    } catch (const MLError& error) {
        EXPECT_EQ(error.kind(), MLError::Kind::invalidBundle);
    }
    // The earlier compiled bundle survives the failed compile.
    EXPECT_TRUE(std::filesystem::exists(compiled / "cell.pt"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir / "models")) ++entries;
    // Only Cell.mlmodelc is in models, so no temporary folder was left beside it.
    EXPECT_EQ(entries, 1u);
    // A missing package throws as well.
    EXPECT_THROW(compileModel(dir / "missing.mlpackage", compiled), MLError);
}

// An engine runs several networks: whatever fails while one runs (the network itself, an
// output it gives, an input refused, one or several items) says which bundle it was.
TEST(ModelTest, ErrorsWhileANetworkRunsNameItsBundle) {
    TempDirectory dir;
    using kestovy::test::ScriptedModelBackend;
    // A backend whose network throws, so the test sees its message wrapped with the bundle.
    ScriptedModelBackend throwing("scripted-throwing",
                                  [](BackendPrediction&) { throw std::runtime_error("the encoder broke"); });
    // A backend that returns a [1, 3] array where y is declared [1, 2].
    ScriptedModelBackend misshaping("scripted-misshaping", [](BackendPrediction& prediction) {
        prediction.outputs[0] = MultiArray::make({1, 3}, MultiArrayDataType::float32);
    });
    struct Case {
        std::string backend;
        FeatureMap features;
        bool batch;
        std::string text;  // before " (model bundle <bundle>)"
    };
    // The last two rows fail on input checks before the backend runs; the batch rows show that
    // predictions() names the bundle the same way.
    const std::vector<Case> cases{
        {"scripted-throwing", {{"x", FeatureValue(row({1, 2}))}}, false, "Prediction failed: the encoder broke"},
        {"scripted-throwing", {{"x", FeatureValue(row({1, 2}))}}, true, "Prediction failed: the encoder broke"},
        {"scripted-misshaping", {{"x", FeatureValue(row({1, 2}))}}, false,
         "Network output 'y' has shape [1, 3]; the description declares [1, 2]"},
        {"scripted-misshaping", {}, false, "Input feature 'x' is missing"},
        {"scripted-misshaping", {{"x", FeatureValue(row({1, 2, 3}))}}, true,
         "Input feature 'x' has shape [1, 3]; the model accepts [1, 2]"},
    };
    for (const Case& c : cases) {
        const auto bundle = dir / (c.backend + ".mlmodelc");
        writeModelBundle(bundle, c.backend, {{"x", {1, 2}}}, {{"y", {1, 2}}});
        const auto model = Model::load(bundle);
        const auto provider = inputs(c.features);
        try {
            if (c.batch) {
                const FeatureProvider* batch[] = {&provider, &provider};
                model->predictions(batch);
            } else {
                model->prediction(provider);
            }
            ADD_FAILURE() << c.text << ": predicted";
        } catch (const MLError& error) {
            // Exact comparison: the text followed by " (model bundle <path>)" and nothing more.
            EXPECT_EQ(std::string(error.what()), c.text + " (model bundle " + bundle.string() + ")");
        }
    }
}

// A folder beside the bundle that merely looks like a hold of the hub's cache (a
// developer's backup, say) is none of the load's business: the error names the bundle only.
TEST(ModelTest, AFolderBesideTheBundleThatLooksLikeAHoldAddsNothing) {
    TempDirectory dir;
    // Folders named like recovery holds, each with a Seg bundle, sit beside the one loaded.
    for (const char* backup : {".recovery-AbC123", ".recovery-backup"}) {
        writeModelBundle(dir / backup / "Seg.mlmodelc", "torchscript", {{"x", {1}}}, {{"y", {1}}}, {}, "model.pt");
    }
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> arrange;
        std::string text;
    };
    const std::vector<Case> cases{
        {"nothing at the name", [](const auto&) {}, "No model bundle at " + (dir / "Seg.mlmodelc").string()},
        {"a bundle without its network",
         [](const auto& b) { writeModelBundle(b, "torchscript", {{"x", {1}}}, {{"y", {1}}}, {}, "model.pt"); },
         "The network " + (dir / "Seg.mlmodelc" / "model.pt").string() + " that coremldata.bin names is missing"},
    };
    for (const Case& c : cases) {
        // Cleared before each case, so the first finds nothing and the second a bundle without
        // model.pt.
        std::filesystem::remove_all(dir / "Seg.mlmodelc");
        c.arrange(dir / "Seg.mlmodelc");
        try {
            Model::load(dir / "Seg.mlmodelc");
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const MLError& error) {
            // Exact text, so neither backup folder may be mentioned.
            EXPECT_EQ(std::string(error.what()), c.text) << c.name;
        }
    }
}

TEST(ModelTest, StatefulModelsNeedTheirOwnState) {
    TempDirectory dir;
    const auto first = Model::load(recurrentBundle(dir));
    // Both calls write the same Cell.mlmodelc, so the two models come from one bundle.
    const auto second = Model::load(recurrentBundle(dir));
    const auto x = inputs({{"x", FeatureValue(row({1, 2}))}});
    // A stateful model refuses a prediction without a state.
    EXPECT_THROW(first->prediction(x), MLError);
    auto foreign = second->makeState();
    // A state from another Model is refused even though both were loaded from the same bundle.
    EXPECT_THROW(first->prediction(x, *foreign), MLError);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
