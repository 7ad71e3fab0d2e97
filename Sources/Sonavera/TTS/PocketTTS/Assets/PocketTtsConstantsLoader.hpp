#pragma once

// Reads a language pack's "constants_bin" folder: the constant tensors and tokenizer
// (once per pack) and built-in voices, which are key/value-cache snapshots stored as
// safetensors files. Keeps nothing between calls.

#include "Sonavera/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sonavera {

struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;    // 32 values
    std::vector<float> textEmbedTable;  // row-major, 1024 floats per token id
    SentencePieceTokenizer tokenizer;
    std::optional<std::vector<float>> bosBeforeVoice;  // 1024 values when the pack has them
};

struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        std::vector<float> cache;  // [2, 1, cacheSeqLen, 16, 64], row-major
        std::int64_t offset = 0;   // filled positions

        friend bool operator==(const LayerCache&, const LayerCache&) = default;
    };
    std::vector<LayerCache> layers;  // layer order
    std::int64_t cacheSeqLen = 0;

    friend bool operator==(const PocketTtsVoiceCacheSnapshot&, const PocketTtsVoiceCacheSnapshot&) = default;
};

// A cloned voice (promptLength frames of 1024 conditioning values) or a shipped one
// (a cache snapshot, empty prompt).
struct PocketTtsVoiceData {
    std::vector<float> audioPrompt;
    std::int64_t promptLength = 0;
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;

    friend bool operator==(const PocketTtsVoiceData&, const PocketTtsVoiceData&) = default;
};

struct PocketTtsConstantsLoader {
    class LoadError : public std::exception {
    public:
        enum class Case { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

        static LoadError fileNotFound(std::string text) { return {Case::fileNotFound, std::move(text), 0, 0}; }
        static LoadError invalidSize(std::string text, std::int64_t expected, std::int64_t actual) {
            return {Case::invalidSize, std::move(text), expected, actual};
        }
        static LoadError malformed(std::string text) { return {Case::malformed, std::move(text), 0, 0}; }
        static LoadError tokenizerLoadFailed(std::string text) {
            return {Case::tokenizerLoadFailed, std::move(text), 0, 0};
        }

        Case errorCase() const noexcept { return case_; }
        const std::string& text() const noexcept { return text_; }
        std::int64_t expected() const noexcept { return expected_; }  // invalidSize only
        std::int64_t actual() const noexcept { return actual_; }      // invalidSize only
        // The case and its payload, e.g. "invalidSize(bos_emb, expected: 32, actual: 31)".
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        LoadError(Case errorCase, std::string text, std::int64_t expected, std::int64_t actual);
        Case case_;
        std::string text_;
        std::int64_t expected_;
        std::int64_t actual_;
        std::string description_;
    };

    // Reads bos_emb.bin, text_embed_table.bin, tokenizer.model and the optional
    // bos_before_voice.bin from languageRoot / "constants_bin", each as a ModelFile (no
    // FIFO wait, no symbolic link; fixed sizes judged before reading). Throws LoadError or
    // host::FileSystemError.
    static PocketTtsConstantsBundle load(const std::filesystem::path& languageRoot);

    // The voice named `name` (keeping only its letters, numbers and "_") from
    // languageRoot / "constants_bin" / <name>.safetensors, as a snapshot with an empty
    // prompt. Every header entry, shape, offset and size is checked before any tensor is
    // read, and each tensor is read once, straight into its list. The header is at most
    // 64 MiB; names from the file are quoted by a short prefix.
    static PocketTtsVoiceData loadVoice(const std::string& name, const std::filesystem::path& languageRoot);
    // The same for a file, with `label` beginning every failure text.
    static PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(const std::filesystem::path& file, const std::string& label);

    // The name's letters, numbers (Unicode) and "_", in order.
    static std::string sanitizedVoiceName(const std::string& name);
};

}  // namespace sonavera
