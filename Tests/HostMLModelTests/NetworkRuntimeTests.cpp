// Real TorchScript networks through the model layer: states, element types, result
// forms, enumerated shapes, failures and batches.

#include "Host/Log/LogSink.hpp"
#include "Host/ML/MLError.hpp"
#include "Host/ML/Model.hpp"
#include "Host/ML/TorchScriptWriter.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <fstream>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace host::ml;
using kestovy::test::FeatureLayout;
using kestovy::test::TempDirectory;
using kestovy::test::writeModelBundle;

// Writes a bundle named `name`.mlmodelc under `dir` that declares the TorchScript backend and the
// given features, then writes `source` as the "net.pt" network inside it. Names must differ within
// one test, because the same name writes over the same bundle path.
std::filesystem::path bundleWith(const TempDirectory& dir, const std::string& name, const std::string& source,
                                 const std::vector<FeatureLayout>& inputs, const std::vector<FeatureLayout>& outputs,
                                 const std::vector<FeatureLayout>& states = {}) {
    const auto bundle = dir / (name + ".mlmodelc");
    writeModelBundle(bundle, "torchscript", inputs, outputs, states, "net.pt");
    writeTorchScriptNetwork(bundle / "net.pt", source);
    return bundle;
}

// Edits one feature of a bundle's description in place.
void editFeature(const std::filesystem::path& bundle, const char* list, const std::string& name,
                 const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json description;
    // The input stream is a temporary that closes at the end of this statement, so the file is
    // already closed when the ofstream below truncates it for rewriting.
    std::ifstream(bundle / "coremldata.bin") >> description;
    for (auto& feature : description[list]) {
        // Every feature in the list whose name matches is edited, not just the first. The edit
        // must happen before Model::load reads the description.
        if (feature["name"] == name) edit(feature);
    }
    std::ofstream(bundle / "coremldata.bin") << description.dump();
}

// Sets each element by flat index, so for arrays from `make` the values follow row-major order.
// For example, {1, 3} with 1 + i gives 1, 2, 3.
MultiArrayPtr filled(Shape shape, MultiArrayDataType type, const std::function<double(std::int64_t)>& value) {
    auto array = MultiArray::make(std::move(shape), type);
    for (std::int64_t i = 0; i < array->count(); ++i) array->setNumber(i, value(i));
    return array;
}

// Copies count × element size bytes straight from the data pointer, which covers the whole array
// for the dense arrays made here. Tests compare these copies to show that storage was not written.
std::vector<std::uint8_t> bytesOf(const MultiArray& array) {
    const auto* p = static_cast<const std::uint8_t*>(array.dataPointer());
    return {p, p + array.count() * static_cast<std::int64_t>(elementSize(array.dataType()))};
}

// Converts through number(), so float16, integer and float32 arrays all compare as doubles with
// exact equality.
std::vector<double> valuesOf(const MultiArray& array) {
    std::vector<double> values(static_cast<std::size_t>(array.count()));
    for (std::int64_t i = 0; i < array.count(); ++i) values[static_cast<std::size_t>(i)] = array.number(i);
    return values;
}

DictionaryFeatureProvider provider(FeatureMap map) { return DictionaryFeatureProvider(std::move(map)); }

// A decoder's float16 KV cache, [layers, k/v, heads, positions, dims], written at one
// position per step, in the two forms a network can take.
const Shape kCacheShape{4, 2, 4, 1024, 64};

// Mutates its `cache` input in place at slot p across every layer, k/v and head. It then returns,
// for layer 0, k/v index 1, head 3, the sum over all positions, shaped [1, 64]. The model must
// therefore keep the mutated input as the next state.
const char* kCacheInPlace = R"(
def forward(self, x, position, cache):
    p = int(position[0])
    cache[:, :, :, p] = (x.float() * 0.5 + float(p) * 0.001).half().view(1, 1, 1, 64)
    return cache[0, 1, 3].float().sum(dim=0).view(1, 64)
)";

// Leaves its input untouched and returns the updated copy as a second result, so the next state
// arrives as result 1 rather than through the input.
const char* kCacheReturned = R"(
def forward(self, x, position, cache):
    p = int(position[0])
    nxt = cache.clone()
    nxt[:, :, :, p] = (x.float() * 0.5 + float(p) * 0.001).half().view(1, 1, 1, 64)
    return nxt[0, 1, 3].float().sum(dim=0).view(1, 64), nxt
)";

// Runs the same network file through the model with a state and through a direct TorchScript
// runner. Every step's output must match exactly, and the whole cache must match at intervals.
TEST(NetworkRuntimeTest, Float16CacheStepsMatchTheNetworkRunDirectly) {
    // One thread when this test loads first: a pool of every core spins for long on a
    // busy machine, and nothing here is about speed.
    setInferenceThreadCount(1);
    TempDirectory dir;
    struct Form {
        const char* name;
        const char* source;
        // For the in-place form the carried tensor is the input itself, so there is no result
        // index.
        std::optional<std::size_t> nextResult;  // the direct run's carried result
    };
    for (const Form& form : {Form{"InPlace", kCacheInPlace, std::nullopt}, Form{"Returned", kCacheReturned, 1}}) {
        SCOPED_TRACE(form.name);
        const auto bundle = bundleWith(dir, form.name, form.source, {{"x", {1, 64}, "float16"}, {"position", {1}, "int64"}},
                                       {{"y", {1, 64}}}, {{"cache", kCacheShape, "float16"}});
        const auto model = Model::load(bundle);
        auto state = model->makeState();
        DirectTorchScriptRunner direct(bundle / "net.pt");
        // The 2 matches the cache's place among forward's arguments (x, position, cache).
        direct.carry(2, kCacheShape, MultiArrayDataType::float16, form.nextResult);

        auto x = MultiArray::make({1, 64}, MultiArrayDataType::float16);
        auto position = MultiArray::make({1}, MultiArrayDataType::int64);
        // The provider is built once from these arrays, and each step rewrites their elements in
        // place instead of building a new provider.
        const auto input = provider({{"x", FeatureValue(x)}, {"position", FeatureValue(position)}});
        OutputFeatures out;
        for (int step = 0; step < 200; ++step) {
            for (std::int64_t i = 0; i < 64; ++i) x->setNumber(i, std::sin(step * 0.37 + i * 0.11));
            // Steps 0 to 199 write positions 0, 5, …, 995, all below 1024 and all distinct, so no
            // slot is written twice.
            position->setNumber(0, step * 5 % 1024);
            model->prediction(input, *state, {}, out);
            direct.forward({{x->dataPointer(), {1, 64}, MultiArrayDataType::float16},
                            {position->dataPointer(), {1}, MultiArrayDataType::int64}});
            ASSERT_EQ(valuesOf(*out.multiArray("y")), direct.resultValues(0)) << "step " << step;
            // The state is fetched again each step. It must stay float16 in both forms, including
            // when the next state comes back as a network result.
            const MultiArrayPtr& cache = state->stateArray("cache");
            ASSERT_EQ(cache->dataType(), MultiArrayDataType::float16);
            // The cache holds 4 × 2 × 4 × 1024 × 64 = 2,097,152 values, so it is compared only at
            // steps 49, 99, 149 and 199.
            if (step % 50 == 49) {
                ASSERT_EQ(valuesOf(*cache), direct.carriedValues()) << "step " << step;
            }
        }
    }
}

TEST(NetworkRuntimeTest, IntegerFeaturesAndStatesRunWithoutConversion) {
    TempDirectory dir;
    // gather and an embedding lookup index with int64; the counter state is int64 too.
    const auto bundle = bundleWith(dir, "Gather", R"(
def forward(self, table, indices, count):
    picked = torch.gather(table, 1, indices)
    return picked, table[0][indices[0]] * 2.0, count + indices.sum()
)",
                                   {{"table", {1, 6}}, {"indices", {1, 3}, "int64"}},
                                   {{"picked", {1, 3}}, {"doubled", {3}}}, {{"count", {1}, "int64"}});
    const auto model = Model::load(bundle);
    auto state = model->makeState();
    // The table is 0, 10, …, 50 and the indices are 5, 3, 1. Gather picks 50, 30, 10, and indexing
    // row 0 then doubling gives 100, 60, 20.
    const auto table = filled({1, 6}, MultiArrayDataType::float32, [](auto i) { return 10.0 * double(i); });
    const auto indices = filled({1, 3}, MultiArrayDataType::int64, [](auto i) { return 5 - 2 * i; });
    const auto input = provider({{"table", FeatureValue(table)}, {"indices", FeatureValue(indices)}});
    for (int step = 1; step <= 3; ++step) {
        const OutputFeatures out = model->prediction(input, *state);
        EXPECT_EQ(valuesOf(*out.multiArray("picked")), (std::vector<double>{50, 30, 10}));
        EXPECT_EQ(valuesOf(*out.multiArray("doubled")), (std::vector<double>{100, 60, 20}));
        EXPECT_EQ(state->stateArray("count")->dataType(), MultiArrayDataType::int64);
        // Each call adds 5 + 3 + 1 = 9 to the count, and reading 9 after the first call shows the
        // state starts at zero.
        EXPECT_EQ(state->stateArray("count")->data<std::int64_t>()[0], 9 * step);
    }

    // Byte-wide features are named int8 and stay so.
    const auto bytes = bundleWith(dir, "Bytes", "def forward(self, b):\n    return b * 2\n", {{"b", {4}, "int8"}},
                                  {{"c", {4}, "int8"}});
    // The inputs -2, -1, 0, 1 double to -4, -2, 0, 2, and the int8 type must survive the round
    // trip.
    const OutputFeatures out = Model::load(bytes)->prediction(
        provider({{"b", FeatureValue(filled({4}, MultiArrayDataType::int8, [](auto i) { return i - 2.0; }))}}));
    EXPECT_EQ(out.multiArray("c")->dataType(), MultiArrayDataType::int8);
    EXPECT_EQ(valuesOf(*out.multiArray("c")), (std::vector<double>{-4, -2, 0, 2}));
}

TEST(NetworkRuntimeTest, ResultsOfTheWrongTypeOrShapeFailNamingTheOutputAndWriteNothing) {
    TempDirectory dir;
    struct Case {
        const char* name;
        std::vector<FeatureLayout> outputs;
        const char* source;
        std::vector<std::string> mentions;
    };
    // Each `mentions` entry must appear in the error text: the output's quoted name, the actual
    // type or shape, and the declared one.
    const std::vector<Case> cases{
        // The second output is a float result declared int32: never truncated.
        {"FloatAsInt", {{"y", {1, 4}}, {"n", {1, 4}, "int32"}}, "def forward(self, x):\n    return x * 2.0, x + 0.5\n",
         {"'n'", "float32", "int32"}},
        {"Int64AsInt32", {{"y", {1, 4}}, {"n", {1, 4}, "int32"}},
         "def forward(self, x):\n    return x * 2.0, x.long()\n", {"'n'", "int64", "int32"}},
        {"Shape", {{"y", {1, 4}}, {"n", {1, 5}}}, "def forward(self, x):\n    return x * 2.0, x\n", {"'n'", "[1, 4]", "[1, 5]"}},
        // A network that fails after computing its first output.
        {"Raises", {{"y", {1, 4}}, {"n", {1, 4}}},
         "def forward(self, x):\n    y = x * 2.0\n    assert bool(y.sum() < 0.0), \"late failure\"\n    return y, y\n",
         {"late failure"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto model = Model::load(bundleWith(dir, c.name, c.source, {{"x", {1, 4}}}, c.outputs));
        // The input is also the first output's backing.
        auto x = filled({1, 4}, MultiArrayDataType::float32, [](auto i) { return 1.0 + double(i); });
        const auto before = bytesOf(*x);
        PredictionOptions options;
        // The input array also backs output y. If y were written back before the later output was
        // checked, x would change, so the byte check at the end proves nothing is written on
        // failure.
        options.outputBackings["y"] = x;
        try {
            model->prediction(provider({{"x", FeatureValue(x)}}), options);
            ADD_FAILURE() << "predicted";
        } catch (const MLError& error) {
            const std::string text = error.what();
            EXPECT_EQ(error.kind(), MLError::Kind::predictionFailed);
            // The message must be a single line, with any detail such as a traceback kept out of
            // it.
            EXPECT_EQ(text.find('\n'), std::string::npos) << text;
            for (const auto& mention : c.mentions) EXPECT_NE(text.find(mention), std::string::npos) << text;
        }
        EXPECT_EQ(bytesOf(*x), before);
    }
}

TEST(NetworkRuntimeTest, AFailedStatefulPredictionLeavesStateAndBackingsAsTheyWere) {
    TempDirectory dir;
    const auto model = Model::load(bundleWith(dir, "Late", R"(
def forward(self, x, h):
    nh = h + x
    y = nh * 2.0
    assert bool(x.sum() < 100.0), "input too large"
    return y, nh
)",
                                              {{"x", {1, 4}}}, {{"y", {1, 4}}}, {{"h", {1, 4}}}));
    auto state = model->makeState();
    auto x = filled({1, 4}, MultiArrayDataType::float32, [](auto i) { return double(i); });
    // This first call succeeds and leaves a state h, which the failing call below must not
    // disturb.
    model->prediction(provider({{"x", FeatureValue(x)}}), *state);
    const MultiArrayPtr h = state->stateArray("h");
    const auto hBefore = bytesOf(*h);
    auto y = filled({1, 4}, MultiArrayDataType::float32, [](auto) { return 7.0; });
    const auto yBefore = bytesOf(*y);
    // 50 × 4 = 200 fails the check that the sum stays below 100, but only after the network has
    // computed both results.
    auto big = filled({1, 4}, MultiArrayDataType::float32, [](auto) { return 50.0; });
    PredictionOptions options;
    options.outputBackings["y"] = y;
    EXPECT_THROW(model->prediction(provider({{"x", FeatureValue(big)}}), *state, options), MLError);
    // The state must still hold the same array object, not a replacement, with its bytes
    // unchanged. The y backing keeps its 7s, and the input is not modified.
    EXPECT_EQ(state->stateArray("h"), h);
    EXPECT_EQ(bytesOf(*h), hBefore);
    EXPECT_EQ(bytesOf(*y), yBefore);
    EXPECT_EQ(valuesOf(*big), (std::vector<double>{50, 50, 50, 50}));
}

TEST(NetworkRuntimeTest, ListAndNestedResultsMapToDeclaredOutputs) {
    TempDirectory dir;
    // The network returns 2 values holding 7 tensors: y, plus a list of 6. Declared outputs may
    // match either the flattened tensors one by one or the values, with the list stacked into one
    // [6, 1, 3] feature.
    const char* source = R"(
def forward(self, x):
    caches: List[torch.Tensor] = []
    for i in range(6):
        caches.append(x * float(i))
    return (x + 1.0, caches)
)";
    std::vector<FeatureLayout> numbered{{"y", {1, 3}}};
    for (int i = 0; i < 6; ++i) numbered.push_back({"cache" + std::to_string(i), {1, 3}});
    struct Case {
        const char* name;
        std::vector<FeatureLayout> outputs;
    };
    const std::vector<Case> cases{
        {"Numbered", numbered},                         // one feature per layer
        {"Stacked", {{"y", {1, 3}}, {"caches", {6, 1, 3}}}},  // the list as one feature
    };
    // x = 1, 2, 3 gives y = 2, 3, 4 and list entry i = i, 2i, 3i.
    const auto x = filled({1, 3}, MultiArrayDataType::float32, [](auto i) { return 1.0 + double(i); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OutputFeatures out =
            Model::load(bundleWith(dir, c.name, source, {{"x", {1, 3}}}, c.outputs))->prediction(provider({{"x", FeatureValue(x)}}));
        EXPECT_EQ(valuesOf(*out.multiArray("y")), (std::vector<double>{2, 3, 4}));
        for (int i = 0; i < 6; ++i) {
            const std::vector<double> expected{1.0 * i, 2.0 * i, 3.0 * i};
            // A missing feature yields a null pointer here, which tells the stacked case from the
            // numbered one. In the stacked array, entry i occupies flat elements 3i to 3i + 2.
            if (out.multiArray("caches")) {
                const auto all = valuesOf(*out.multiArray("caches"));
                EXPECT_EQ(std::vector<double>(all.begin() + 3 * i, all.begin() + 3 * i + 3), expected);
            } else {
                EXPECT_EQ(valuesOf(*out.multiArray("cache" + std::to_string(i))), expected);
            }
        }
    }
    // A count that fits neither reading names both.
    const auto model = Model::load(bundleWith(dir, "Counts", source, {{"x", {1, 3}}}, {{"y", {1, 3}}, {"a", {1, 3}}, {"b", {1, 3}}}));
    try {
        model->prediction(provider({{"x", FeatureValue(x)}}));
        ADD_FAILURE() << "predicted";
    } catch (const MLError& error) {
        EXPECT_NE(std::string(error.what()).find("7 tensors in 2 values for 3 outputs"), std::string::npos) << error.what();
    }
}

TEST(NetworkRuntimeTest, EnumeratedShapesAreCheckedBeforeTheNetworkRuns) {
    TempDirectory dir;
    const auto bundle = bundleWith(dir, "Mel", "def forward(self, mel):\n    return mel.mean(dim=2)\n",
                                   {{"mel", {1, 80, 100}}}, {{"mean", {1, 80}}});
    // Replaces the fixed shape with a list of allowed shapes. This must be written before the
    // model is loaded.
    editFeature(bundle, "inputs", "mel", [](nlohmann::json& f) {
        f.erase("shape");
        f["enumeratedShapes"] = {{1, 80, 100}, {1, 80, 200}};
    });
    const auto model = Model::load(bundle);
    const auto& constraint = *model->modelDescription().inputDescriptionsByName.at("mel").multiArrayConstraint;
    // Without a fixed shape, the constraint's shape is the first enumerated shape.
    EXPECT_EQ(constraint.shape, (Shape{1, 80, 100}));
    EXPECT_EQ(constraint.enumeratedShapes.size(), 2u);
    try {
        // The width 150 is in neither allowed shape, so prediction must fail with a shape-mismatch
        // kind and not a network failure.
        model->prediction(provider({{"mel", FeatureValue(MultiArray::make({1, 80, 150}, MultiArrayDataType::float32))}}));
        ADD_FAILURE() << "predicted";
    } catch (const MLError& error) {
        EXPECT_EQ(error.kind(), MLError::Kind::featureShapeMismatch);
        const std::string text = error.what();
        for (const char* mention : {"'mel'", "[1, 80, 150]", "[1, 80, 100] or [1, 80, 200]"}) {
            EXPECT_NE(text.find(mention), std::string::npos) << text;
        }
    }
    // Each row of 200 holds 0 to 199 because i % 200 restarts per row, so every row's mean,
    // including row 79, is 99.5.
    const auto mel = filled({1, 80, 200}, MultiArrayDataType::float32, [](auto i) { return double(i % 200); });
    const OutputFeatures out = model->prediction(provider({{"mel", FeatureValue(mel)}}));
    EXPECT_DOUBLE_EQ(out.multiArray("mean")->number(79), 99.5);
}

TEST(NetworkRuntimeTest, LoadingChecksStructureAndRunsNothing) {
    TempDirectory dir;
    const auto bundle = bundleWith(dir, "Length", R"(
def forward(self, audio, length):
    assert int(length[0]) >= 1, "length must be at least 1"
    return audio[:, :int(length[0])].sum(dim=1)
)",
                                   {{"audio", {1, 8}}, {"length", {1}, "int32"}}, {{"total", {1}}});
    // Loading reads the description and the network but does not run forward, so the zero inputs a
    // trial run would use never reach this assertion.
    const auto model = Model::load(bundle);  // zero inputs would fail the assertion
    const auto audio = filled({1, 8}, MultiArrayDataType::float32, [](auto i) { return double(i); });
    // Captures `audio` by reference and builds a fresh length array on every call.
    const auto input = [&](int length) {
        return provider({{"audio", FeatureValue(audio)},
                         {"length", FeatureValue(filled({1}, MultiArrayDataType::int32, [=](auto) { return length; }))}});
    };
    // The capture collects log records from here on, so only this prediction's logging is counted.
    host::LogCapture log;
    try {
        model->prediction(input(0));
        ADD_FAILURE() << "predicted";
    } catch (const MLError& error) {
        const std::string text = error.what();
        EXPECT_EQ(error.kind(), MLError::Kind::predictionFailed);
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        EXPECT_NE(text.find("length must be at least 1"), std::string::npos) << text;
    }
    // The whole traceback is in the debug log, and only there.
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, host::LogLevel::debug);
    EXPECT_NE(records[0].message.find("Traceback"), std::string::npos) << records[0].message;
    // With length 4 the network sums audio 0 + 1 + 2 + 3 = 6. This shows the model still predicts
    // after a failed call.
    EXPECT_EQ(model->prediction(input(4)).multiArray("total")->number(0), 6.0);
}

TEST(NetworkRuntimeTest, BatchesGiveEveryItemItsOwnResultEqualToASingleCall) {
    TempDirectory dir;
    const char* source = "def forward(self, x):\n    return torch.tanh(x * 0.5) + x.sum(dim=1, keepdim=True)\n";
    const auto fixed = bundleWith(dir, "Fixed", source, {{"x", {1, 4}}}, {{"y", {1, 4}}});
    const auto batched = bundleWith(dir, "Batched", source, {{"x", {1, 4}}}, {{"y", {1, 4}}});
    // Lets the first dimension range from 1 to 32 while the second stays fixed at 4, so this copy
    // of the same network accepts a batch dimension.
    editFeature(batched, "inputs", "x", [](nlohmann::json& f) { f["shapeRange"] = {{1, 32}, {4, 4}}; });
    for (const auto& bundle : {fixed, batched}) {
        SCOPED_TRACE(bundle.filename().string());
        const auto model = Model::load(bundle);
        std::vector<DictionaryFeatureProvider> items;
        for (int k = 0; k < 3; ++k) {
            items.push_back(provider(
                {{"x", FeatureValue(filled({1, 4}, MultiArrayDataType::float32, [=](auto i) { return k - 0.3 * i; }))}}));
        }
        // Addresses are taken only after `items` has reached its final size, so no reallocation
        // can move them.
        const FeatureProvider* batch[] = {&items[0], &items[1], &items[2]};
        PredictionOptions options;
        auto backing = MultiArray::make({1, 4}, MultiArrayDataType::float32);
        options.outputBackings["y"] = backing;
        const auto results = model->predictions(batch, options);
        ASSERT_EQ(results.size(), 3u);
        for (int k = 0; k < 3; ++k) {
            const MultiArrayPtr& y = results[k].multiArray("y");
            // Batch results must each get their own array rather than the single shared backing.
            EXPECT_NE(y, backing);
            EXPECT_EQ(y->shape(), (Shape{1, 4}));
            EXPECT_EQ(valuesOf(*y), valuesOf(*model->prediction(items[k]).multiArray("y"))) << "item " << k;
        }
        // `make` zeroes new storage, so all zeros here means the batch never wrote into the
        // backing.
        EXPECT_EQ(valuesOf(*backing), (std::vector<double>(4, 0.0)));
    }
}

TEST(NetworkRuntimeTest, TheThreadCountIsFixedByTheFirstLoad) {
    TempDirectory dir;
    // The returned flag says whether the count was accepted. It is refused once any model has
    // loaded, and another test here may have loaded one earlier.
    const bool before = setInferenceThreadCount(2);
    const int count = inferenceThreadCount();
    Model::load(bundleWith(dir, "Tiny", "def forward(self, x):\n    return x\n", {{"x", {1}}}, {{"y", {1}}}),
                {ComputeUnits::cpuOnly, false});
    // After a load, changing the count is refused.
    EXPECT_FALSE(setInferenceThreadCount(3));
    // If 2 was accepted it stays 2; otherwise the count read before the load is unchanged.
    EXPECT_EQ(inferenceThreadCount(), before ? 2 : count);
    EXPECT_GE(physicalCoreCount(), 1);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
