/*
 * Writes a complete, loadable model folder for the Qwen3 tests. It holds an encoder bundle and a
 * decoder bundle, each a JSON description in coremldata.bin plus a TorchScript network in net.pt,
 * along with a full-size half-float embedding table and a vocabulary. feature and writeDescription
 * build the descriptions that writeEncoder and writeDecoder share, and writeModelFolder calls the
 * four writers under the file names the store loads. The decoder keeps counters in its mem state
 * between calls, so each token it emits shows whether the caller fed it state, positions, mask and
 * fed-back embeddings correctly.
 */
#include "Qwen3TestModels.hpp"

#include "Host/DSP/Float16.hpp"
#include "Host/ML/TorchScriptWriter.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace qwen3_test {
namespace {

// Each entry is a float32 feature with a fixed shape. When ranges are given, shapeRange lists one
// [low, high] pair per dimension, letting that dimension vary between calls.
nlohmann::json feature(const std::string& name, std::vector<std::int64_t> shape,
                       std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {}) {
    nlohmann::json f = {{"name", name}, {"shape", std::move(shape)}, {"dataType", "float32"}};
    if (!ranges.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [low, high] : ranges) list.push_back(nlohmann::json::array({low, high}));
        f["shapeRange"] = list;
    }
    return f;
}

void writeDescription(const std::filesystem::path& bundle, const nlohmann::json& description) {
    std::filesystem::create_directories(bundle);
    std::ofstream(bundle / "coremldata.bin") << description.dump();
}

// With a 100-frame window, feature k reads frame 8k, so the 13 rows reach frame 96 at most.
const char* encoderSource = R"(
def forward(self, mel_input):
    out = torch.zeros(13, 1024)
    for k in range(13):
        out[k, 2] = float(k + 1)
        out[k, 3] = mel_input[0, 0, 8 * k]
    return out
)";

// mem slots are 0 for positions written, 1 for prompt length, 2 for the feature row count or 1998,
// 3 for the feature position check, and 4 for the last token. In prefill, feature rows are those
// with element 2 above 0.5; they must be contiguous and count 1..13 over and over. On later steps,
// g counts generated tokens, so the first step after a prompt of length L has n = L, S = 1 and g =
// 1. fed rebuilds the token id from embedding elements 0 and 1, so row 1999 gives 1999 + 2048 × 0.
const char* decoderSource = R"(
def near(self, a: float, b: float) -> bool:
    return abs(a - b) < 1e-3

def positions_ok(self, position_cos, position_sin, first: int, count: int) -> bool:
    ok = True
    for i in range(count):
        p = torch.full([1], float(first + i))
        ok = ok and self.near(float(position_cos[0, i, 0]), float(torch.cos(p)))
        ok = ok and self.near(float(position_sin[0, i, 0]), float(torch.sin(p)))
        ok = ok and self.near(float(position_cos[0, i, 64]), float(position_cos[0, i, 0]))
        ok = ok and self.near(float(position_sin[0, i, 1]), float(torch.sin(p * 0.8058422)))
    return ok

def forward(self, hidden_states, position_cos, position_sin, attention_mask, mem):
    S = hidden_states.size(1)
    E = attention_mask.size(3)
    n = int(mem[0, 0])
    ok = E == n + S and n + S <= 512 and self.positions_ok(position_cos, position_sin, n, S)
    token = 1999
    if n == 0:
        mem[0, 1] = float(S)
        causal = (torch.triu(torch.ones(S, S), diagonal=1) * -1e9)
        ok = ok and bool(torch.equal(attention_mask[0, 0], causal))
        col = hidden_states[0, :, 2]
        idx = torch.nonzero(col > 0.5).view(-1)
        count = int(idx.size(0))
        vals = col[idx]
        expect = (torch.arange(count) % 13 + 1).float()
        ordered = bool(torch.equal(vals, expect))
        if count > 0:
            ordered = ordered and int(idx[count - 1]) - int(idx[0]) + 1 == count
        mem[0, 2] = float(count) if ordered else 1998.0
        j = torch.arange(count)
        where = (torch.div(j, 13, rounding_mode='floor') * 100 + (j % 13) * 8).float()
        mem[0, 3] = 1.0 if bool(torch.equal(hidden_states[0, idx, 3], where)) else 0.0
        if ok:
            token = S
    else:
        g = n + S - int(mem[0, 1])
        fed = int(hidden_states[0, 0, 0]) + 2048 * int(hidden_states[0, 0, 1])
        ok = ok and S == 1 and fed == int(mem[0, 4]) and float(attention_mask.abs().sum()) == 0.0
        if ok:
            if g == 1:
                token = int(mem[0, 2])
            elif g == 2:
                token = int(mem[0, 3])
            elif g >= int(self.steps[0]):
                token = 151645
            else:
                token = g
    mem[0, 4] = float(token)
    mem[0, 0] = float(n + S)
    logits = torch.zeros(1, 151936)
    logits[0, token] = 1.0
    return logits
)";

}  // namespace

void writeEncoder(const std::filesystem::path& bundle) {
    writeDescription(bundle, {{"backend", "torchscript"},
                              {"network", "net.pt"},
                              {"inputs", {feature("mel_input", {1, 128, 100})}},
                              {"outputs", {feature("audio_features", {13, 1024})}}});
    host::ml::writeTorchScriptNetwork(bundle / "net.pt", encoderSource);
}

void writeDecoder(const std::filesystem::path& bundle, int steps) {
    // The ranges allow batch 1, 1 to 512 positions per call, and a last dimension fixed at 1024 or
    // 128. The mask allows 1 to 512 on both of its last two axes.
    const std::vector<std::pair<std::int64_t, std::int64_t>> rows = {{1, 1}, {1, 512}, {1024, 1024}};
    const std::vector<std::pair<std::int64_t, std::int64_t>> rope = {{1, 1}, {1, 512}, {128, 128}};
    writeDescription(bundle,
                     {{"backend", "torchscript"},
                      {"network", "net.pt"},
                      {"inputs",
                       {feature("hidden_states", {1, 1, 1024}, rows), feature("position_cos", {1, 1, 128}, rope),
                        feature("position_sin", {1, 1, 128}, rope),
                        feature("attention_mask", {1, 1, 1, 1}, {{1, 1}, {1, 1}, {1, 512}, {1, 512}})}},
                      {"outputs", {feature("logits", {1, 151936})}},
                      {"states", {feature("mem", {1, 8})}}});
    // steps goes in as a one-element tensor that the script reads as self.steps[0], and the end
    // token comes at g == steps.
    host::ml::writeTorchScriptNetwork(bundle / "net.pt", decoderSource,
                                      {{"steps", {{1}, {static_cast<float>(steps)}}}});
}

void writeEmbeddingTable(const std::filesystem::path& file) {
    constexpr std::int32_t rows = 151936;
    constexpr std::int32_t width = 1024;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + file.string());
    const std::int32_t header[2] = {rows, width};  // little-endian on every machine this runs on
    bool written = ::pwrite(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    // Rows 0..2047 are built in one buffer. Element 0 gets t % 2048, which here is t, and element
    // 1 gets t / 2048, which is 0.
    std::vector<std::uint16_t> block(static_cast<std::size_t>(2048) * width, 0);
    for (std::size_t t = 0; t < 2048; ++t) {
        block[t * width] = host::dsp::floatToHalf(static_cast<float>(t % 2048));
        block[t * width + 1] = host::dsp::floatToHalf(static_cast<float>(t / 2048));
    }
    const auto bytes = static_cast<ssize_t>(block.size() * 2);
    // The block is written straight after the 8-byte header.
    written = written && ::pwrite(fd, block.data(), static_cast<std::size_t>(bytes), 8) == bytes;
    // Extending the file to 8 + 151936 × 1024 × 2 = 311164936 bytes leaves the unwritten rows
    // reading as zeros without writing them.
    written = written && ::ftruncate(fd, 8 + static_cast<off_t>(rows) * width * 2) == 0;
    ::close(fd);
    // The descriptor is closed before any error is thrown.
    if (!written) throw std::runtime_error("cannot write " + file.string());
}

void writeVocabulary(const std::filesystem::path& file) {
    nlohmann::json vocabulary = nlohmann::json::object();
    for (int t = 0; t < 2000; ++t) vocabulary["\u0120" + std::to_string(t)] = t;
    std::ofstream(file) << vocabulary.dump();
}

void writeModelFolder(const std::filesystem::path& folder, int steps) {
    std::filesystem::create_directories(folder);
    writeEncoder(folder / "qwen3_asr_audio_encoder_v2.mlmodelc");
    writeDecoder(folder / "qwen3_asr_decoder_stateful.mlmodelc", steps);
    writeEmbeddingTable(folder / "qwen3_asr_embeddings.bin");
    writeVocabulary(folder / "vocab.json");
}

}  // namespace qwen3_test
