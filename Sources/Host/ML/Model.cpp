/*
 * Loads a model bundle and runs predictions through a backend chosen by name. Model::load goes
 * through readBundle, which refuses links, foreign formats and network paths outside the folder,
 * and parses the JSON description into a ModelDescription. It then looks up a backend factory in a
 * mutex-guarded registry and builds a Model around the backend that factory returns. Every
 * prediction goes through run: inputs are checked and converted to the declared element type,
 * caller arrays fill output slots, the backend fills a BackendPrediction, and outputs and new
 * state are checked before the state is committed. Errors are MLError throughout; namingBundle and
 * namingDescriptionFile append the bundle or file a message came from.
 */
#include "Host/ML/Model.hpp"

#include "Host/DSP/Float16.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/Logger.hpp"
#include "Host/ML/MLError.hpp"
#include "Host/ML/ModelBackend.hpp"
#include "Host/Text/JSONNesting.hpp"

#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

namespace host::ml {

namespace {

using nlohmann::json;

// Every description rule ends here, so these errors share the kind invalidDescription and one
// prefix; namingDescriptionFile relies on that kind to decide whether to append the file name.
[[noreturn]] void invalidDescription(const std::string& why) {
    throw MLError(MLError::Kind::invalidDescription, "Invalid model description: " + why);
}

// Bounds for what a description may hold: far beyond any real network, small enough
// that no hostile file costs time or memory, nor a long message.
constexpr std::size_t maximumDescriptionBytes = 16 << 20;
// Checked on the raw text by jsonNestingWithin before parsing, so a deeply nested file is refused
// before the parser descends into it.
constexpr std::size_t maximumNesting = 64;
// A shape list longer than this is refused in parseShape before any dimension is read.
constexpr std::size_t maximumRank = 32;
// The most shapes one feature may enumerate; an empty list is refused as well.
constexpr std::size_t maximumEnumeratedShapes = 4096;

// A name as an error text shows it: quoted, cut to a readable length.
std::string nameText(const std::string& name) {
    constexpr std::size_t shown = 80;
    // Cut by bytes: a 100-byte name shows its first 80 bytes followed by an ellipsis.
    return "'" + (name.size() <= shown ? name : name.substr(0, shown) + "…") + "'";
}

// A JSON value as an error text shows it, cut to a readable length.
std::string valueText(const json& value) {
    constexpr std::size_t shown = 40;
    // dump() gives the compact JSON text, so [1,2,3] shows as written; anything over 40 characters
    // is cut.
    const std::string text = value.dump();
    return text.size() <= shown ? text : text.substr(0, shown) + "…";
}

Shape parseShape(const json& list, const std::string& name, const char* what) {
    // Each refusal names the feature, whether the list is a shape or an enumerated shape, and the
    // list itself, then states the rule broken.
    const auto refuse = [&](const std::string& rule) {
        invalidDescription("feature " + nameText(name) + " has an invalid " + what + " " + valueText(list) + ": " + rule);
    };
    if (!list.is_array()) refuse("a shape is a list of non-negative integers");
    if (list.size() > maximumRank) refuse("a shape has at most " + std::to_string(maximumRank) + " dimensions");
    Shape shape;
    for (const json& d : list) {
        // The integer test comes first so get<int64_t> is only read from integers; 2.0 and -1 are
        // refused, while a dimension of 0 is allowed.
        if (!d.is_number_integer() || d.get<std::int64_t>() < 0) {
            // The index reported is the number of dimensions accepted so far, so a bad third entry
            // reports dimension 2.
            refuse("dimension " + std::to_string(shape.size()) + " is " + valueText(d) +
                   ", where each dimension is a non-negative integer");
        }
        shape.push_back(d.get<std::int64_t>());
    }
    return shape;
}

MultiArrayConstraint parseConstraint(const json& feature, const std::string& name) {
    MultiArrayConstraint constraint;
    const auto type = feature.find("dataType");
    if (type == feature.end() || !type->is_string()) invalidDescription("feature " + nameText(name) + " has no dataType");
    // dataTypeFromName answers empty for a name it does not know, and that name is quoted back in
    // the message.
    const auto parsed = dataTypeFromName(type->get<std::string>());
    if (!parsed) invalidDescription("feature " + nameText(name) + " has an unknown dataType " + nameText(type->get<std::string>()));
    constraint.dataType = *parsed;
    const auto shape = feature.find("shape");
    const auto enumerated = feature.find("enumeratedShapes");
    // A null enumeratedShapes counts as absent, the same as a missing key.
    const bool hasEnumerated = enumerated != feature.end() && !enumerated->is_null();
    if (hasEnumerated) {
        // An empty list is refused because the default shape may be taken from its first entry.
        if (!enumerated->is_array() || enumerated->empty() || enumerated->size() > maximumEnumeratedShapes) {
            invalidDescription("feature " + nameText(name) + " has an invalid enumeratedShapes list");
        }
        for (const json& s : *enumerated) constraint.enumeratedShapes.push_back(parseShape(s, name, "enumerated shape"));
    }
    // An explicit shape wins; without one the first enumerated shape becomes the default; with
    // neither the feature is refused. E.g. enumeratedShapes [[1,3],[1,5]] and no shape gives shape
    // [1,3].
    if (shape != feature.end() && !shape->is_null()) {
        constraint.shape = parseShape(*shape, name, "shape");
    } else if (hasEnumerated) {
        constraint.shape = constraint.enumeratedShapes.front();
    } else {
        invalidDescription("feature " + nameText(name) + " has no shape");
    }
    // An explicit shape must itself be among the enumerated ones.
    if (hasEnumerated && !constraint.accepts(constraint.shape)) {
        invalidDescription("feature " + nameText(name) + " has a shape that is not among its enumerated shapes");
    }
    if (const auto ranges = feature.find("shapeRange"); ranges != feature.end() && !ranges->is_null()) {
        // The two ways of letting a shape vary exclude each other.
        if (hasEnumerated) invalidDescription("feature " + nameText(name) + " has both shapeRange and enumeratedShapes");
        // One range per dimension of the default shape, in the same order.
        if (!ranges->is_array() || ranges->size() != constraint.shape.size()) {
            invalidDescription("feature " + nameText(name) + " has a shapeRange that does not match its shape: it needs "
                               "one [lower, upper] pair for each of the shape's " +
                               std::to_string(constraint.shape.size()) + " dimensions");
        }
        for (std::size_t i = 0; i < ranges->size(); ++i) {
            const json& r = (*ranges)[i];
            if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() || !r[1].is_number_integer()) {
                invalidDescription("feature " + nameText(name) + " has an invalid shapeRange entry " + valueText(r) +
                                   " for dimension " + std::to_string(i) + ": each is a [lower, upper] pair of integers");
            }
            const auto lo = r[0].get<std::int64_t>(), hi = r[1].get<std::int64_t>();
            const std::int64_t d = constraint.shape[i];
            // Upper -1 means unbounded, otherwise upper must be at least lower: [1, -1] allows any
            // size from 1 up, [2, 1] is refused.
            if (lo < 0 || (hi != -1 && hi < lo)) {
                invalidDescription("feature " + nameText(name) + " has an invalid shapeRange entry " + valueText(r) +
                                   " for dimension " + std::to_string(i) +
                                   ": lower is at least 0, and upper at least lower or -1 for unbounded");
            }
            // The default shape must lie within its own ranges: shape [1, 16] passes
            // [[1,1],[8,-1]] but fails [[1,1],[32,64]] on dimension 1.
            if (d < lo || (hi != -1 && d > hi)) {
                invalidDescription("feature " + nameText(name) + " has a shapeRange that excludes its default shape: "
                                   "dimension " + std::to_string(i) + " is " + std::to_string(d) + ", outside " +
                                   valueText(r));
            }
            constraint.shapeRanges.emplace_back(lo, hi);
        }
    }
    return constraint;
}


// Fills byName and order together from one of the description's lists: order keeps the file's
// order, which later fixes array positions, while byName answers lookups. A missing or null list
// is an error only when required.
void parseFeatures(const json& root, const char* key, bool required, FeatureDescriptions& byName,
                   std::vector<std::string>& order) {
    const auto list = root.find(key);
    if (list == root.end() || list->is_null()) {
        if (required) invalidDescription(std::string("no \"") + key + "\" list");
        return;
    }
    if (!list->is_array()) invalidDescription(std::string("\"") + key + "\" is not a list");
    for (const json& feature : *list) {
        if (!feature.is_object()) invalidDescription(std::string("an entry of \"") + key + "\" is not an object");
        const auto name = feature.find("name");
        // An empty name is treated as no name.
        if (name == feature.end() || !name->is_string() || name->get<std::string>().empty()) {
            invalidDescription(std::string("an entry of \"") + key + "\" has no name");
        }
        std::string text = name->get<std::string>();
        FeatureDescription description{text, parseConstraint(feature, text)};
        // emplace keeps the first entry on a duplicate and the name is refused; order is appended
        // only after this check, so the two stay in step.
        if (!byName.emplace(text, std::move(description)).second) invalidDescription("feature " + nameText(text) + " is declared twice");
        order.push_back(std::move(text));
    }
}

// The parsed description plus the two texts loading still needs: the backend name to look up and
// the network path as written, not yet resolved.
struct ParsedBundle {
    std::shared_ptr<ModelDescription> description;
    std::string backend;
    std::string network;
};

// Where the format this layer loads is written down, for texts that refuse another one.
constexpr const char* bundleFormatReference =
    "Sonavera on Linux loads TorchScript model bundles (a JSON description in coremldata.bin beside a TorchScript "
    "network), as Sources/Sonavera/BUNDLE-FORMAT.md in the Kestovy source tree describes";

// True when any one of the names exists in the folder; a name whose status cannot be read counts
// as absent instead of failing the check.
bool holdsAnyOf(const std::filesystem::path& folder, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        try {
            if (fileStatusNoFollow(folder / name)) return true;
        } catch (const FileSystemError&) {
        }
    }
    return false;
}

// One text for every description that is not JSON, whatever the reason: a Sonavera user
// need not know the application that hosts the format.
std::string notOurs(const std::filesystem::path& bundle, const std::string& why) {
    // why is appended as given, so callers pass it with a leading space and parentheses, or empty.
    return bundle.string() + " is not a Sonavera model bundle: its coremldata.bin is not a JSON model description" +
           why + ". " + bundleFormatReference;
}

// A compiled Core ML model keeps a binary coremldata.bin where ours keeps JSON, so a
// description that does not even begin like a JSON object or list is a whole bundle of
// another format, never a damaged copy of ours (a cut-off description still begins so).
void refuseForeignBundle(const std::filesystem::path& bundle, std::string_view text) {
    // Skips an optional three-byte prefix and then whitespace to reach the first meaningful
    // character.
    std::size_t first = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (first < text.size() && (text[first] == ' ' || text[first] == '\t' || text[first] == '\r' || text[first] == '\n')) {
        ++first;
    }
    // Empty or all-whitespace text, or text starting with '{' or '[', is left to the JSON parser
    // for a more exact error; a cut-off "{\"inputs\": [" passes here and fails in parsing.
    if (first == text.size() || text[first] == '{' || text[first] == '[') return;
    // Known parts of a compiled model of the other format pick the more specific message; without
    // them the text is still foreign but gets the general wording.
    if (holdsAnyOf(bundle, {"model.mil", "model.espresso.net", "weights/weight.bin", "analytics/coremldata.bin"})) {
        throw MLError(MLError::Kind::foreignFormat,
                      bundle.string() + " is a compiled Core ML model, which cannot run here: " + bundleFormatReference);
    }
    throw MLError(MLError::Kind::foreignFormat, notOurs(bundle, ""));
}

// Parses in a fixed order: nesting check, JSON parse, backend, optional network, inputs, outputs,
// optional states, metadata. The first rule broken throws, so nothing partial is ever returned.
ParsedBundle parseDescription(const std::filesystem::path& bundle, const std::string& text) {
    // A published bundle of another format holds a binary file under the same name.
    const auto notJSON = [&](const std::string& why) {
        // Text that is not JSON, or not an object, gets the not-ours wording but keeps the kind
        // invalidDescription, unlike refuseForeignBundle's foreignFormat.
        throw MLError(MLError::Kind::invalidDescription, notOurs(bundle, why));
    };
    // Runs before json::parse so the parser never meets nesting deeper than 64 levels.
    if (!jsonNestingWithin(text, maximumNesting)) {
        invalidDescription("coremldata.bin nests deeper than " + std::to_string(maximumNesting) + " levels");
    }
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception& error) {
        std::string why = error.what();
        // The parser's message is cut to 200 bytes to keep the error one readable line.
        if (why.size() > 200) why = why.substr(0, 200) + "…";
        notJSON(" (" + why + ")");
    }
    if (!root.is_object()) notJSON(" (not an object)");
    ParsedBundle parsed;
    parsed.description = std::make_shared<ModelDescription>();
    // Features are parsed straight into the shared description the Model will keep.
    ModelDescription& d = *parsed.description;
    const auto backend = root.find("backend");
    if (backend == root.end() || !backend->is_string() || backend->get<std::string>().empty()) {
        invalidDescription("no backend named");
    }
    parsed.backend = backend->get<std::string>();
    // A missing or null network leaves the path empty; readBundle then resolves nothing and the
    // backend gets an empty network path.
    if (const auto network = root.find("network"); network != root.end() && !network->is_null()) {
        if (!network->is_string()) invalidDescription("\"network\" is not a text");
        parsed.network = network->get<std::string>();
    }
    parseFeatures(root, "inputs", true, d.inputDescriptionsByName, d.inputNames);
    parseFeatures(root, "outputs", true, d.outputDescriptionsByName, d.outputNames);
    // States are optional; without them the model is stateless and makeState throws noState.
    parseFeatures(root, "states", false, d.stateDescriptionsByName, d.stateNames);
    // A name may be both an output and a state, but never both an input and a state.
    for (const auto& name : d.stateNames) {
        if (d.inputDescriptionsByName.contains(name)) invalidDescription(nameText(name) + " is both an input and a state");
    }
    if (const auto metadata = root.find("metadata"); metadata != root.end() && !metadata->is_null()) {
        if (!metadata->is_object()) invalidDescription("\"metadata\" is not an object");
        // Only text values are accepted, each stored under its key.
        for (const auto& [key, value] : metadata->items()) {
            if (!value.is_string()) invalidDescription("metadata " + nameText(key) + " is not a text");
            d.metadata.emplace(key, value.get<std::string>());
        }
    }
    return parsed;
}

// The backend table and its lock; it starts with one entry, "torchscript", bound to
// makeTorchScriptBackend, which registerModelBackend can replace and unregisterModelBackend
// remove.
struct Registry {
    std::mutex mutex;
    std::map<std::string, ModelBackendFactory> factories{{"torchscript", makeTorchScriptBackend}};
};

const Logger& mlLogger() {
    // A function-local static, built on first use, so this logger does not depend on the order in
    // which globals are constructed.
    static const Logger logger("Kestovy", "ML");
    return logger;
}

// Runs a backend call, reporting what it throws as MLError; a network's whole traceback
// goes to the debug log only.
template <class Call>
void callBackend(const std::filesystem::path& bundle, Call&& call) {
    // MLError passes through unchanged after its detail, if any, is logged at debug level; any
    // other std::exception becomes predictionFailed carrying its text; other thrown types are not
    // caught.
    try {
        call();
    } catch (const MLError& error) {
        if (!error.detail().empty()) {
            mlLogger().debug("Prediction of %{public}s failed: %{public}s", {bundle.string(), error.detail()});
        }
        throw;
    } catch (const std::exception& error) {
        throw MLError(MLError::Kind::predictionFailed, std::string("Prediction failed: ") + error.what());
    }
}

Registry& registry() {
    // Constructed once, on first use, even when first reached from several threads.
    static Registry shared;
    return shared;
}

// Returns a copy of the factory, so the lock is released before the factory runs and an unregister
// during a load does not take the factory away.
ModelBackendFactory findBackend(const std::string& name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.factories.find(name);
    if (it == r.factories.end()) {
        throw MLError(MLError::Kind::unknownBackend, "Model backend " + nameText(name) + " is not available");
    }
    return it->second;
}

// Copies `source` into `destination` of the same count, converting element types.
void convertInto(const MultiArray& source, MultiArray& destination) {
    // The fast paths need both arrays contiguous and cover only float16 to float32 and back; any
    // other pair, or a strided array, goes element by element through number and setNumber, e.g.
    // an int32 input for a float32 model.
    if (source.isContiguous() && destination.isContiguous()) {
        const auto n = static_cast<std::size_t>(source.count());
        if (source.dataType() == MultiArrayDataType::float16 && destination.dataType() == MultiArrayDataType::float32) {
            dsp::convertFloat16ToFloat32(source.data<std::uint16_t>(), destination.data<float>(), n);
            return;
        }
        if (source.dataType() == MultiArrayDataType::float32 && destination.dataType() == MultiArrayDataType::float16) {
            dsp::convertFloat32ToFloat16(source.data<float>(), destination.data<std::uint16_t>(), n);
            return;
        }
    }
    for (std::int64_t i = 0; i < source.count(); ++i) destination.setNumber(i, source.number(i));
}

}  // namespace

// Replaces any factory already under that name, including the built-in one; models loaded earlier
// keep the backends they have.
void registerModelBackend(const std::string& name, ModelBackendFactory factory) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.factories[name] = std::move(factory);
}

// Erasing an unknown name does nothing; later loads naming it throw unknownBackend.
void unregisterModelBackend(const std::string& name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.factories.erase(name);
}

// Linear search over stateNames; arrays_ holds one array per state name at the same position, as
// makeState builds it. An unknown name throws missingFeature instead of returning null.
const MultiArrayPtr& State::stateArray(std::string_view name) const {
    const auto& names = description_->stateNames;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return arrays_[i];
    }
    throw MLError(MLError::Kind::missingFeature, "The model has no state named '" + std::string(name) + "'");
}

// Lists only outputs that hold an array, sorted as FeatureProvider asks; an OutputFeatures no
// prediction has filled lists nothing.
std::vector<std::string> OutputFeatures::featureNames() const {
    std::vector<std::string> names;
    if (!description_) return names;
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
        if (outputs_[i]) names.push_back(description_->outputNames[i]);
    }
    std::sort(names.begin(), names.end());
    return names;
}

const MultiArrayPtr& OutputFeatures::multiArray(std::string_view name) const {
    // A static null to return by reference when no description is set or the name is unknown.
    static const MultiArrayPtr none;
    if (!description_) return none;
    const auto& names = description_->outputNames;
    // Walks outputs_ in step with outputNames, which run sizes to the same length.
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
        if (names[i] == name) return outputs_[i];
    }
    return none;
}

// Wraps the shared array without copying it; a declared output with no array answers nullopt, just
// like an unknown name.
std::optional<FeatureValue> OutputFeatures::featureValue(std::string_view name) const {
    const MultiArrayPtr& array = multiArray(name);
    if (!array) return std::nullopt;
    return FeatureValue(array);
}

// Called when the description file is missing: throws foreignFormat only when both the manifest
// and the data folder are present, otherwise returns so the caller reports the missing file.
void refuseCoreMLPackage(const std::filesystem::path& folder) {
    // A Core ML package names its parts in a manifest where ours has a description.
    if (holdsAnyOf(folder, {"Manifest.json"}) && holdsAnyOf(folder, {"Data/com.apple.CoreML"})) {
        throw MLError(MLError::Kind::foreignFormat,
                      folder.string() + " is a Core ML model package, which cannot run here: " + bundleFormatReference);
    }
}

namespace {

// What readBundle returns: the parsed description and the network path already resolved beneath
// the folder.
struct ReadBundle {
    ParsedBundle parsed;
    std::filesystem::path network;  // resolved beneath the bundle; empty when none is named
};

// How resolveBeneath words a link on the way.
constexpr std::string_view symlinkReason = "the path goes through the symlink ";

// A description error names the description's file, so a caller loading several bundles
// can tell which one is wrong.
template <class Call>
auto namingDescriptionFile(const std::filesystem::path& file, Call&& call) {
    // Only invalidDescription errors are extended, and only when the message does not already
    // contain the bundle folder, so not-ours texts, which begin with the bundle path, pass
    // unchanged. E.g. "Invalid model description: no backend named" gains " in
    // /m/x.bundle/coremldata.bin".
    try {
        return call();
    } catch (const MLError& error) {
        const std::string text = error.what();
        if (error.kind() != MLError::Kind::invalidDescription || text.find(file.parent_path().string()) != std::string::npos)
            throw;
        throw MLError(error.kind(), text + " in " + file.string(), error.detail());
    }
}

// The same for the backend's own errors (an unknown backend, a network that disagrees with
// its description), which do not know the bundle.
template <class Call>
auto namingBundle(const std::filesystem::path& bundle, Call&& call) {
    try {
        return call();
    } catch (const MLError& error) {
        const std::string text = error.what();
        // A message already naming the bundle, as from readBundle or a nested wrapper, is not
        // labelled twice; the kind and detail are kept either way.
        if (text.find(bundle.string()) != std::string::npos) throw;
        throw MLError(error.kind(), text + " (model bundle " + bundle.string() + ")", error.detail());
    }
}

// A missing network and one that is a link, folder or other non-file both throw networkLoadFailed
// with different texts; a status that cannot be read is left for the backend to report.
void checkNetworkFile(const std::filesystem::path& network) {
    std::optional<FileStatus> found;
    try {
        found = fileStatusNoFollow(network);
    } catch (const FileSystemError&) {
        return;  // unreadable: the backend says why
    }
    if (!found) {
        throw MLError(MLError::Kind::networkLoadFailed,
                      "The network " + network.string() + " that coremldata.bin names is missing");
    }
    if (found->type != FileType::regular) {
        throw MLError(MLError::Kind::networkLoadFailed,
                      "The network " + network.string() + " that coremldata.bin names is not a file");
    }
}

// A bundle's description is "coremldata.bin"; a package's, before compilation, "model.json".
ReadBundle readBundle(const std::filesystem::path& bundle, std::string_view descriptionFile = "coremldata.bin") {
    // The description file's name picks the mode: coremldata.bin means a bundle, anything else a
    // package being compiled; only bundles get the foreign-format and network-file checks.
    const bool isBundle = descriptionFile == "coremldata.bin";
    const std::string kind = isBundle ? "Model bundle" : "Model package";
    // Errors from this status call are not caught here and reach the caller as FileSystemError.
    const auto status = fileStatusNoFollow(bundle);
    if (!status)
        throw MLError(MLError::Kind::bundleNotFound, (isBundle ? "No model bundle at " : "No model package at ") + bundle.string());
    if (status->type == FileType::symlink) {
        // Nothing outside the folder named is read, so a link is refused even to a good bundle.
        throw MLError(MLError::Kind::invalidBundle,
                      kind + " is a symbolic link, which is refused: name the folder itself: " + bundle.string());
    }
    if (status->type != FileType::directory) {
        throw MLError(MLError::Kind::invalidBundle, kind + " is not a folder: " + bundle.string());
    }
    std::string text;
    try {
        // The read stops at maximumDescriptionBytes, 16 << 20 = 16,777,216 bytes.
        text = readFileBeneath(bundle, std::string(descriptionFile), maximumDescriptionBytes);
    } catch (const FileSystemError& error) {
        // A missing description (ENOENT) first gets the chance to be identified as a package of
        // the other format; otherwise the generic invalidBundle error follows.
        if (error.errorNumber() == ENOENT) refuseCoreMLPackage(bundle);
        throw MLError(MLError::Kind::invalidBundle, kind + " " + bundle.string() + " has no readable " +
                                                        std::string(descriptionFile) + ": " + error.what());
    } catch (const std::exception& error) {
        throw MLError(MLError::Kind::invalidBundle, kind + " " + bundle.string() + " has no readable " +
                                                        std::string(descriptionFile) + ": " + error.what());
    }
    // Runs before parsing so a binary description is reported as foreign instead of as a JSON
    // syntax error.
    if (isBundle) refuseForeignBundle(bundle, text);
    // Wrapped so any invalidDescription from parsing or from resolving the network names this
    // description file.
    return namingDescriptionFile(bundle / descriptionFile, [&] {
        ParsedBundle parsed = parseDescription(bundle, text);
        std::filesystem::path network;
        if (!parsed.network.empty()) {
            try {
                // resolveBeneath keeps the network inside the bundle; any failure it reports is
                // turned into a description error below.
                network = resolveBeneath(bundle, parsed.network);
            } catch (const std::exception& error) {
                const auto* fileError = dynamic_cast<const FileSystemError*>(&error);
                // Only a FileSystemError with error number 0 and the symlink wording gets the
                // message naming the link; every other failure, I/O errors included, is reported
                // as a path outside the bundle.
                if (fileError != nullptr && fileError->errorNumber() == 0 &&
                    fileError->reason().starts_with(symlinkReason)) {
                    invalidDescription("network path " + nameText(parsed.network) + " goes through the symbolic link " +
                                       fileError->reason().substr(symlinkReason.size()) +
                                       "; the network must be a file inside the bundle, not a link");
                }
                invalidDescription("network path " + nameText(parsed.network) +
                                   " does not lie inside the bundle (it must be relative, without \"..\")");
            }
            // Said here, where the name is known: the backend would only see a file it cannot
            // read. A package's is checked where it is compiled.
            if (isBundle) checkNetworkFile(network);
        }
        return ReadBundle{std::move(parsed), std::move(network)};
    });
}

}  // namespace

std::shared_ptr<Model> Model::load(const std::filesystem::path& bundle, const ModelConfiguration& configuration) {
    // Description problems throw here, before any backend is looked up or loaded.
    auto [parsed, network] = readBundle(bundle);
    BackendLoadRequest request{bundle, network, *parsed.description, configuration};
    // The inner wrapper names the description file for description errors the factory throws; the
    // outer one names the bundle for the rest, such as unknownBackend.
    std::unique_ptr<ModelBackend> backend = namingBundle(bundle, [&] {
        const ModelBackendFactory factory = findBackend(parsed.backend);
        return namingDescriptionFile(bundle / "coremldata.bin", [&] { return factory(request); });
    });
    // A factory that returns null is an error, so a Model is only ever built with a backend.
    if (!backend) {
        throw MLError(MLError::Kind::networkLoadFailed, "Model backend " + nameText(parsed.backend) + " loaded nothing");
    }
    // The Model keeps the same description object the backend was loaded against.
    return std::shared_ptr<Model>(new Model(bundle, std::move(parsed.description), configuration, std::move(backend)));
}

Model::Model(std::filesystem::path bundle, std::shared_ptr<const ModelDescription> description,
             ModelConfiguration configuration, std::unique_ptr<ModelBackend> backend)
    : bundle_(std::move(bundle)),
      description_(std::move(description)),
      configuration_(configuration),
      backend_(std::move(backend)) {}

Model::~Model() = default;

// Allocates one array per declared state, in stateNames order, at each state's default shape and
// declared type; the State records this model so run can refuse a state made by another one.
std::unique_ptr<State> Model::makeState() const {
    if (description_->stateNames.empty()) {
        throw MLError(MLError::Kind::noState, "The model declares no state");
    }
    std::vector<MultiArrayPtr> arrays;
    for (const auto& name : description_->stateNames) {
        const auto& c = *description_->stateDescriptionsByName.at(name).multiArrayConstraint;
        arrays.push_back(MultiArray::make(c.shape, c.dataType));
    }
    return std::unique_ptr<State>(new State(description_, std::move(arrays), this));
}

// Fills into with one array per input in inputNames order. An array of the declared element type
// is passed on as the caller's own; otherwise a new array of that type is made and filled, e.g. a
// float16 [1,80] input for a float32 model becomes a new float32 [1,80]. Each input is checked
// before it is converted.
void Model::prepareInputs(const FeatureProvider& input, std::vector<MultiArrayPtr>& into) const {
    const ModelDescription& d = *description_;
    into.assign(d.inputNames.size(), nullptr);
    for (std::size_t i = 0; i < d.inputNames.size(); ++i) {
        const std::string& name = d.inputNames[i];
        const auto value = input.featureValue(name);
        if (!value) throw MLError(MLError::Kind::missingFeature, "Input feature " + nameText(name) + " is missing");
        const MultiArrayPtr& array = value->multiArrayValue();
        if (!array) throw MLError(MLError::Kind::featureTypeMismatch, "Input feature " + nameText(name) + " is not an array");
        // Every name in inputNames has an entry here, since parseFeatures fills both together.
        const MultiArrayConstraint& c = *d.inputDescriptionsByName.find(name)->second.multiArrayConstraint;
        if (!c.accepts(array->shape())) {
            throw MLError(MLError::Kind::featureShapeMismatch, "Input feature " + nameText(name) + " has shape " +
                                                                   shapeText(array->shape()) + "; the model accepts " +
                                                                   c.allowedShapesText());
        }
        if (array->dataType() == c.dataType) {
            into[i] = array;
        } else {
            into[i] = MultiArray::make(array->shape(), c.dataType);
            convertInto(*array, *into[i]);
        }
    }
}

// Checks each output slot against the outputNames entry at the same index: present, of the
// declared element type and of an accepted shape. Failures are predictionFailed, as they mean the
// network broke its description.
void Model::checkOutputs(std::span<const MultiArrayPtr> outputs) const {
    const ModelDescription& d = *description_;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::string& name = d.outputNames[i];
        const MultiArrayPtr& array = outputs[i];
        if (!array) {
            throw MLError(MLError::Kind::predictionFailed, "Prediction produced no value for output " + nameText(name));
        }
        const MultiArrayConstraint& c = *d.outputDescriptionsByName.at(name).multiArrayConstraint;
        if (array->dataType() != c.dataType) {
            throw MLError(MLError::Kind::predictionFailed, "Network output " + nameText(name) + " is " +
                                                               std::string(dataTypeName(array->dataType())) +
                                                               "; the description declares " +
                                                               std::string(dataTypeName(c.dataType)));
        }
        if (!c.accepts(array->shape())) {
            throw MLError(MLError::Kind::predictionFailed, "Network output " + nameText(name) + " has shape " +
                                                               shapeText(array->shape()) + "; the description declares " +
                                                               c.allowedShapesText());
        }
    }
}

// The one path behind every prediction. The state's owner and presence are checked first, then
// output slots are sized and the cleanup guard set up, so any throw after that leaves into with no
// outputs and no borrowed inputs or states.
void Model::run(const FeatureProvider& input, State* state, const PredictionOptions& options,
                OutputFeatures& into) const {
    const ModelDescription& d = *description_;
    if (state != nullptr && state->owner_ != this) {
        throw MLError(MLError::Kind::featureTypeMismatch, "The state was made by another model");
    }
    if (state == nullptr && !d.stateNames.empty()) {
        throw MLError(MLError::Kind::noState, "The model is stateful; predict with a state from makeState()");
    }
    // into keeps the description so featureNames and multiArray can map slot positions to names
    // later.
    into.description_ = description_;
    into.outputs_.assign(d.outputNames.size(), nullptr);
    // A failed prediction leaves no outputs behind, and the inputs are not kept beyond
    // the call: the caller's arrays stay the caller's.
    struct Cleanup {
        OutputFeatures& into;
        bool succeeded = false;
        // Inputs and state copies are released on every exit, success included; outputs are
        // cleared unless the prediction reached its end.
        ~Cleanup() {
            std::fill(into.inputs_.begin(), into.inputs_.end(), nullptr);
            std::fill(into.states_.begin(), into.states_.end(), nullptr);
            if (!succeeded) std::fill(into.outputs_.begin(), into.outputs_.end(), nullptr);
        }
    } cleanup{into};
    prepareInputs(input, into.inputs_);
    // Each caller array is checked against the output's declared type and shape and placed in that
    // output's slot before the backend runs; a name the model does not declare is refused.
    for (const auto& [name, backing] : options.outputBackings) {
        auto found = d.outputDescriptionsByName.find(name);
        if (found == d.outputDescriptionsByName.end()) {
            throw MLError(MLError::Kind::missingFeature, "The caller has an array ready for output " + nameText(name) +
                                                             ", which the model does not declare (model bundle " +
                                                             bundle_.string() + ")");
        }
        const MultiArrayConstraint& c = *found->second.multiArrayConstraint;
        if (!backing || backing->dataType() != c.dataType) {
            throw MLError(MLError::Kind::featureTypeMismatch,
                          "The caller's array for output " + nameText(name) + " is " +
                              (backing ? std::string(dataTypeName(backing->dataType())) : std::string("missing")) +
                              "; the model declares " + std::string(dataTypeName(c.dataType)) + " (model bundle " +
                              bundle_.string() + ")");
        }
        if (!c.accepts(backing->shape())) {
            throw MLError(MLError::Kind::featureShapeMismatch,
                          "The caller's array for output " + nameText(name) + " has shape " + shapeText(backing->shape()) +
                              "; the model declares " + c.allowedShapesText() + " (model bundle " + bundle_.string() +
                              ")");
        }
        // The position in outputNames is the slot index; the name was found among the output
        // descriptions, so it is in outputNames too.
        const auto position = std::find(d.outputNames.begin(), d.outputNames.end(), name) - d.outputNames.begin();
        into.outputs_[static_cast<std::size_t>(position)] = backing;
    }
    // The backend works on a copy of the state's slots; they are committed only when the
    // whole prediction succeeded.
    if (state != nullptr) {
        // Copies the shared pointers, not the arrays, so slots the backend replaces in
        // into.states_ leave the state untouched until the commit.
        into.states_.assign(state->arrays_.begin(), state->arrays_.end());
    } else {
        into.states_.clear();
    }
    BackendPrediction prediction{into.inputs_, into.outputs_, into.states_};
    callBackend(bundle_, [&] { backend_->predict(prediction); });
    // Outputs are checked before the state is committed, so a bad output leaves the state as it
    // was.
    checkOutputs(into.outputs_);
    if (state != nullptr) {
        for (std::size_t i = 0; i < into.states_.size(); ++i) {
            const MultiArrayPtr& next = into.states_[i];
            const MultiArrayConstraint& c = *d.stateDescriptionsByName.at(d.stateNames[i]).multiArrayConstraint;
            // Each new state must still match its declaration; one bad slot stops the commit for
            // all of them.
            if (!next || next->dataType() != c.dataType || !c.accepts(next->shape())) {
                throw MLError(MLError::Kind::predictionFailed,
                              "Network state " + nameText(d.stateNames[i]) + " changed its element type or shape");
            }
        }
        // Swapping puts the new arrays in the state and the old ones in into.states_, which the
        // cleanup then clears.
        std::swap_ranges(into.states_.begin(), into.states_.end(), state->arrays_.begin());
    }
    // Set last, so outputs survive only when every check has passed.
    cleanup.succeeded = true;
}

// A prediction's error names the bundle, so an engine running several networks tells
// which one failed.
OutputFeatures Model::prediction(const FeatureProvider& input, const PredictionOptions& options) const {
    // All four overloads go through run inside namingBundle; these two return a new
    // OutputFeatures, the other two refill the caller's.
    OutputFeatures result;
    namingBundle(bundle_, [&] { run(input, nullptr, options, result); });
    return result;
}

void Model::prediction(const FeatureProvider& input, const PredictionOptions& options, OutputFeatures& into) const {
    namingBundle(bundle_, [&] { run(input, nullptr, options, into); });
}

// The state is committed only when run reaches its end.
OutputFeatures Model::prediction(const FeatureProvider& input, State& state, const PredictionOptions& options) const {
    OutputFeatures result;
    namingBundle(bundle_, [&] { run(input, &state, options, result); });
    return result;
}

void Model::prediction(const FeatureProvider& input, State& state, const PredictionOptions& options,
                       OutputFeatures& into) const {
    namingBundle(bundle_, [&] { run(input, &state, options, into); });
}

// Tries one batched backend call and otherwise runs each item alone.
std::vector<OutputFeatures> Model::predictions(std::span<const FeatureProvider* const> batch,
                                               const PredictionOptions&) const {
    return namingBundle(bundle_, [&] {
        const ModelDescription& d = *description_;
        std::vector<OutputFeatures> results(batch.size());
        // Batching is tried only for two or more items of a model with no state and at least one
        // input.
        if (batch.size() > 1 && d.stateNames.empty() && !d.inputNames.empty()) {
            std::vector<std::vector<MultiArrayPtr>> items(batch.size());
            // Every item's inputs are checked and converted first, so a bad item throws before the
            // backend is called.
            for (std::size_t k = 0; k < batch.size(); ++k) prepareInputs(*batch[k], items[k]);
            bool stackable = true;
            // For each input, all items must share one shape with at least one dimension, and that
            // shape with its first dimension multiplied by the batch size must be accepted; three
            // items of [1,80] need the model to accept [3,80].
            for (std::size_t i = 0; i < d.inputNames.size() && stackable; ++i) {
                const Shape& shape = items[0][i]->shape();
                for (const auto& item : items) stackable = stackable && item[i]->shape() == shape;
                if (!stackable || shape.empty()) {
                    stackable = false;
                    break;
                }
                Shape stacked = shape;
                stacked[0] *= static_cast<std::int64_t>(batch.size());
                stackable = d.inputDescriptionsByName.at(d.inputNames[i]).multiArrayConstraint->accepts(stacked);
            }
            if (stackable) {
                std::vector<std::vector<MultiArrayPtr>> outputs(batch.size(), std::vector<MultiArrayPtr>(d.outputNames.size()));
                BackendBatchPrediction prediction{items, outputs};
                bool ran = false;
                // predictBatch returning false declines the batch, and the per-item loop below
                // runs instead.
                callBackend(bundle_, [&] { ran = backend_->predictBatch(prediction); });
                if (ran) {
                    for (std::size_t k = 0; k < batch.size(); ++k) {
                        // Each item's outputs are checked as a single prediction's are, then moved
                        // into its result along with the description.
                        checkOutputs(outputs[k]);
                        results[k].description_ = description_;
                        results[k].outputs_ = std::move(outputs[k]);
                    }
                    return results;
                }
            }
        }
        // The per-item path gives each item a plain run with default options; results stay in
        // batch order.
        for (std::size_t i = 0; i < batch.size(); ++i) run(*batch[i], nullptr, {}, results[i]);
        return results;
    });
}

// Turns a package folder holding model.json into a bundle at destination: refuses links inside,
// checks the description and network through readBundle, copies into a hidden temporary folder
// beside destination, renames model.json to coremldata.bin there, then moves the folder into
// place.
void compileModel(const std::filesystem::path& package, const std::filesystem::path& destination) {
    namespace fs = std::filesystem;
    const auto status = fileStatusNoFollow(package);
    // A package that is not a folder skips the scan, and readBundle below reports it.
    if (status && status->type == FileType::directory) {
        // Copying follows nothing: a link could pull files from outside the package.
        for (auto it = fs::recursive_directory_iterator(package); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_symlink())
                throw MLError(MLError::Kind::invalidBundle, "Model package holds a symbolic link: " + it->path().string());
        }
    }
    const ReadBundle read = readBundle(package, "model.json");
    // The network must be a regular file; a link at its path is not followed.
    if (!read.network.empty() && !fs::is_regular_file(fs::symlink_status(read.network))) {
        throw MLError(MLError::Kind::invalidBundle,
                      "Model package " + package.string() + " lacks its network " + nameText(read.parsed.network));
    }
    const fs::path parent = destination.parent_path();
    // mkdtemp replaces the six X's with a unique suffix, e.g. /out/m.bundle stages in
    // /out/.m.bundle.a1B2c3, in the same folder as the destination.
    std::string pattern = (parent / ("." + destination.filename().string() + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw FileSystemError("create a folder beside", destination, errno);
    const fs::path staging = pattern;
    try {
        // skip_symlinks also leaves out any link that appeared after the scan.
        fs::copy(package, staging, fs::copy_options::recursive | fs::copy_options::skip_symlinks);
        fs::rename(staging / "model.json", staging / "coremldata.bin");
        std::error_code error;
        fs::rename(staging, destination, error);
        // If the first rename fails, for example because a non-empty folder is already there, the
        // old destination is deleted and the rename retried.
        if (error) {
            // A folder in the way is replaced: the new one is whole by now.
            fs::remove_all(destination);
            fs::rename(staging, destination);
        }
    } catch (const fs::filesystem_error& error) {
        // Cleanup ignores its own errors, so the original failure is the one reported.
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw FileSystemError("place the compiled model", destination, error.code().value());
    }
}

}  // namespace host::ml
