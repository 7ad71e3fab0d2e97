/*
 * Loads a BPE tokenizer from a CTC model folder and turns text into int token ids for keyword
 * alignment. load checks that tokenizer.json exists, hands the folder to BpeTokenizer::load and
 * wraps any failure in a CtcTokenizer::Error; the parameterless load resolves the folder through
 * getCtcModelDirectory first. Every encode path ends in narrowed.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"

#include <limits>
#include <system_error>

namespace sonavera {

namespace {

// Keeps input length and order, so position i of the result is token i of the tokenizer's output;
// an out-of-range id becomes 0 instead of being dropped, which would shift every later position.
std::vector<int> narrowed(const std::vector<std::int64_t>& ids) {
    std::vector<int> out;
    out.reserve(ids.size());
    for (const auto id : ids) {
        // Ids come from the tokenizer's own table; one beyond int cannot be a CTC class.
        out.push_back(id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max() ? 0
                                                                                                 : static_cast<int>(id));
    }
    return out;
}

}  // namespace

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const std::filesystem::path& folder) {
    return Error(Case::tokenizerNotFound, "tokenizer.json not found at " + folder.string());
}
CtcTokenizer::Error CtcTokenizer::Error::missingFile(const std::string& name, const std::filesystem::path& folder) {
    return Error(Case::missingFile, "Missing required file '" + name + "' in " + folder.string());
}
CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(const std::exception_ptr& underlying) {
    return Error(Case::initializationFailed,
                 "Failed to initialize HuggingFace tokenizer: " + localizedDescription(underlying));
}
CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
    return Error(Case::applicationSupportNotFound, "Application Support directory not found");
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const std::filesystem::path& folder) {
    std::error_code error;
    const auto file = folder / "tokenizer.json";
    // The error_code overload of symlink_status does not throw: an unreadable path yields a status
    // that exists treats as absent, so it also ends as tokenizerNotFound. A symlink is checked
    // itself, not its target.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) throw Error::tokenizerNotFound(folder);
    try {
        // Any exception from BpeTokenizer::load, of any type, is rethrown as initializationFailed.
        return std::shared_ptr<const CtcTokenizer>(new CtcTokenizer(BpeTokenizer::load(folder)));
    } catch (...) {
        throw Error::initializationFailed(std::current_exception());
    }
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() { return load(getCtcModelDirectory()); }

std::filesystem::path CtcTokenizer::getCtcModelDirectory() {
    std::filesystem::path folder;
    try {
        // A throwing lookup and an empty path both become applicationSupportNotFound; the
        // underlying error is not kept.
        folder = MLModelConfigurationUtils::defaultModelsDirectory(Repo(Repo::parakeetCtc110m));
    } catch (...) {
        throw Error::applicationSupportNotFound();
    }
    if (folder.empty()) throw Error::applicationSupportNotFound();
    return folder;
}

std::vector<int> CtcTokenizer::encode(std::string_view text) const { return narrowed(bpe_->encode(text, false, true)); }

std::vector<int> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
    return narrowed(bpe_->encode(text, false, false));
}

std::vector<std::vector<int>> CtcTokenizer::encodeVariants(std::string_view text) const {
    auto first = encode(text);
    auto second = encodeWithoutBoundary(text);
    // Equal encodings collapse to one variant, so a term is not aligned twice with the same ids.
    if (first == second) return {std::move(first)};
    return {std::move(first), std::move(second)};
}

}  // namespace sonavera
