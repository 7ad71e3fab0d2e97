#pragma once

// Files of a PocketTTS language pack written by the tests: SentencePiece model messages,
// raw float tables and safetensors voices.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace pockettts::test {

inline std::string varint(std::uint64_t value) {
    std::string bytes;
    do {
        auto byte = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        if (value != 0) byte |= 0x80;
        bytes.push_back(static_cast<char>(byte));
    } while (value != 0);
    return bytes;
}

inline std::string lengthField(int number, const std::string& payload) {
    return varint(static_cast<std::uint64_t>(number) << 3 | 2) + varint(payload.size()) + payload;
}

inline std::string floatField(int number, float value) {
    std::string bytes = varint(static_cast<std::uint64_t>(number) << 3 | 5);
    char raw[4];
    std::memcpy(raw, &value, 4);
    return bytes + std::string(raw, 4);
}

// One vocabulary entry as the model file writes it: text, score, then a piece type.
inline std::string pieceMessage(const std::string& text, float score) {
    return lengthField(1, text) + floatField(2, score) + varint(3 << 3) + varint(1);
}

inline std::string modelFile(const std::vector<std::pair<std::string, float>>& pieces) {
    std::string file;
    for (const auto& [text, score] : pieces) file += lengthField(1, pieceMessage(text, score));
    // The trainer settings message, which the reader skips.
    file += lengthField(2, lengthField(1, "unigram") + varint(3 << 3) + varint(8000));
    return file;
}

// A character-level vocabulary: the word mark and every printable ASCII character, so a
// text costs one token per character plus the leading mark.
inline std::string characterModel() {
    std::vector<std::pair<std::string, float>> pieces = {{"\xE2\x96\x81", -1.0f}};
    for (char c = '!'; c <= '~'; ++c) pieces.emplace_back(std::string(1, c), -1.0f);
    return modelFile(pieces);
}

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string floatBytes(const std::vector<float>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

struct SafetensorsEntry {
    std::string name;
    nlohmann::json description;  // dtype, shape, data_offsets (relative)
};

// A safetensors file from a header object and a data area.
inline std::string safetensors(const nlohmann::json& header, const std::string& data) {
    const std::string text = header.dump();
    std::string bytes(8, '\0');
    std::uint64_t length = text.size();
    std::memcpy(bytes.data(), &length, 8);
    return bytes + text + data;
}

// A voice with `layers` layers of shape [2, 1, seq, 16, 64]: cache value k of layer i is
// i * 1000 + k % 1000, the offset of layer i is 10 + i.
inline std::string voiceFile(int layers, std::int64_t seq) {
    nlohmann::json header = nlohmann::json::object();
    header["__metadata__"] = {{"format", "pt"}};
    std::string data;
    const std::int64_t count = 2 * seq * 16 * 64;
    for (int i = 0; i < layers; ++i) {
        std::vector<float> cache(static_cast<std::size_t>(count));
        for (std::int64_t k = 0; k < count; ++k) cache[static_cast<std::size_t>(k)] = static_cast<float>(i * 1000 + k % 1000);
        const auto begin = static_cast<std::int64_t>(data.size());
        data += floatBytes(cache);
        header["transformer.layers." + std::to_string(i) + ".self_attn/cache"] = {
            {"dtype", "F32"}, {"shape", {2, 1, seq, 16, 64}}, {"data_offsets", {begin, begin + count * 4}}};
        const std::int64_t offset = 10 + i;
        const auto at = static_cast<std::int64_t>(data.size());
        data += std::string(reinterpret_cast<const char*>(&offset), 8);
        header["transformer.layers." + std::to_string(i) + ".self_attn/offset"] = {
            {"dtype", "I64"}, {"shape", {1}}, {"data_offsets", {at, at + 8}}};
    }
    return safetensors(header, data);
}

// A complete "constants_bin" folder below languageRoot: a 32-float BOS latent, a table of
// `rows` rows whose row k holds k, the character tokenizer and the prefill constant.
inline void writeConstants(const std::filesystem::path& languageRoot, std::int64_t rows = 4, bool bosBeforeVoice = true) {
    const auto folder = languageRoot / "constants_bin";
    writeBytes(folder / "bos_emb.bin", floatBytes(std::vector<float>(32, 0.5f)));
    std::vector<float> table;
    for (std::int64_t k = 0; k < rows; ++k) table.insert(table.end(), 1024, static_cast<float>(k));
    writeBytes(folder / "text_embed_table.bin", floatBytes(table));
    writeBytes(folder / "tokenizer.model", characterModel());
    if (bosBeforeVoice) writeBytes(folder / "bos_before_voice.bin", floatBytes(std::vector<float>(1024, 0.25f)));
}

}  // namespace pockettts::test
