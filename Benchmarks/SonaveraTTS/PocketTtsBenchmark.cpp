/*
 * Times Pocket TTS text handling and voice loading. It encodes a chunk and splits 10,000
 * characters with a synthetic SentencePiece model built from fixed prose, and it loads a generated
 * 24-layer voice alongside a plain read of the same file. The tokenizer and the voice pack are
 * function-local statics, built on first use and shared by the benchmarks that call them. The load
 * benchmark reads the Linux process status to report how far peak resident memory rises per byte
 * of file.
 */
#include "Sonavera/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsTextChunking.hpp"
#include "Sonavera/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include "SonaveraPocketTTSTests/PocketTtsFixtures.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace {

using namespace sonavera;

// Holds an abbreviation, a decimal, a number with thousands separators and several kinds of
// sentence punctuation. The trailing space keeps words apart when copies are joined.
const std::string prose =
    "The committee met on Tuesday to review the budget for the coming year. Dr. Smith presented the figures, "
    "which showed that spending had risen by 3.5 percent, mostly because of the new laboratory and the "
    "renovation of the east wing. Several members asked whether the increase could be reduced; others argued "
    "that the investment would pay for itself within five years, as the laboratory attracts grants worth "
    "about 1,200,000 dollars. After a long discussion, the chair proposed a compromise: the renovation would "
    "be delayed until spring, while the laboratory would open as planned! Everyone agreed, and the meeting "
    "ended shortly before noon. ";

// About 4,000 pieces: whole words with their space mark and the character n-grams of
// the prose's words up to six long, scored by length.
const SentencePieceTokenizer& proseTokenizer() {
    // Built once, on the first call; later calls return the same tokenizer.
    static const SentencePieceTokenizer tokenizer = [] {
        // The map keeps each piece once and in key order, so the n-gram emplace keeps the first
        // score and the list made from it is sorted.
        std::map<std::string, float> pieces;
        const std::string mark = "\xE2\x96\x81";
        // Every printable ASCII character is a low-scored single piece, so each character of the
        // prose has one.
        for (char c = ' '; c <= '~'; ++c) pieces[std::string(1, c)] = -8.0f;
        pieces[mark] = -6.0f;
        std::istringstream words(prose);
        std::string word;
        std::mt19937 random(3);
        std::uniform_real_distribution<float> jitter(-0.5f, 0.5f);
        // Words split on whitespace keep their punctuation, so "year." is one word. The size check
        // runs once per word, so the map can end a little past 4,000.
        while (words >> word && pieces.size() < 4000) {
            // A repeated word draws a new score that replaces the old one.
            pieces[mark + word] = -2.0f + jitter(random);
            for (std::size_t start = 0; start < word.size(); ++start) {
                for (std::size_t length = 2; length <= 6 && start + length <= word.size(); ++length) {
                    // Scores rise with length: a 2-character n-gram gets -5 and a 6-character one
                    // -1, each ±0.5, so long n-grams can outscore a whole word's -2.
                    pieces.emplace(word.substr(start, length), -7.0f + static_cast<float>(length) + jitter(random));
                }
            }
        }
        std::vector<std::pair<std::string, float>> list(pieces.begin(), pieces.end());
        // Pads with filler pieces scored -20 up to exactly 4,000 when short.
        for (int i = 0; list.size() < 4000; ++i) list.emplace_back("filler" + std::to_string(i), -20.0f);
        return SentencePieceTokenizer(pockettts::test::modelFile(list));
    }();
    return tokenizer;
}

// The longest start of the prose that encodes to at most 50 tokens.
void BM_PocketTtsEncodeChunk(benchmark::State& state) {
    const auto& tokenizer = proseTokenizer();
    std::string chunk;
    // Grows the prefix one character at a time, re-encoding each candidate, until one more
    // character would pass 50 tokens or the prose runs out. This search runs before the timed
    // loop.
    while (chunk.size() < prose.size() && tokenizer.encode(prose.substr(0, chunk.size() + 1)).size() <= 50) {
        chunk = prose.substr(0, chunk.size() + 1);
    }
    std::size_t tokens = 0;
    for (auto _ : state) {
        const auto ids = tokenizer.encode(chunk);
        tokens = ids.size();
        benchmark::DoNotOptimize(ids.data());
    }
    state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_PocketTtsEncodeChunk)->Unit(benchmark::kMicrosecond);

void BM_PocketTtsChunk10000Characters(benchmark::State& state) {
    const auto& tokenizer = proseTokenizer();
    std::string text;
    while (text.size() < 10000) text += prose;
    text.resize(10000);
    std::size_t chunks = 0;
    for (auto _ : state) {
        const auto result = PocketTtsSynthesizer::chunkTextWithMetadata(text, tokenizer, 50, PocketTtsLanguage::english);
        chunks = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_PocketTtsChunk10000Characters)->Unit(benchmark::kMillisecond);

// Returns the number after the first status line that starts with field, or -1 if none does. rfind
// at 0 is a prefix test, and stoll skips the spaces and stops at the unit, so "VmRSS:   1234 kB"
// gives 1234.
std::int64_t statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
    }
    return -1;
}

// A 24-layer voice with a 512-position cache (about 100 MB), written once.
const kestovy::test::TempDirectory& bigVoicePack() {
    // Both statics are initialized on first call, pack first, so the file is written once however
    // many benchmarks ask for it. The directory lives until the program ends.
    static const kestovy::test::TempDirectory pack;
    static const bool written = [] {
        pockettts::test::writeBytes(pack / "constants_bin" / "big.safetensors", pockettts::test::voiceFile(24, 512));
        return true;
    }();
    (void)written;
    return pack;
}

// The disk-speed baseline: the same file read whole into one buffer.
void BM_PocketTtsReadVoiceFileRaw(benchmark::State& state) {
    const auto file = bigVoicePack() / "constants_bin" / "big.safetensors";
    const auto fileBytes = static_cast<std::int64_t>(std::filesystem::file_size(file));
    for (auto _ : state) {
        // A new buffer each iteration, so its allocation is timed with the read.
        std::string bytes(static_cast<std::size_t>(fileBytes), '\0');
        std::ifstream(file, std::ios::binary).read(bytes.data(), fileBytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * fileBytes);
}
BENCHMARK(BM_PocketTtsReadVoiceFileRaw)->Unit(benchmark::kMillisecond)->Iterations(5);

// "peak/file" is the rise of the process's peak resident size during the load over the
// file's size.
void BM_PocketTtsLoad24LayerVoice(benchmark::State& state) {
    const auto& pack = bigVoicePack();
    const auto fileBytes = static_cast<double>(std::filesystem::file_size(pack / "constants_bin" / "big.safetensors"));
    double worst = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
        const std::int64_t before = statusKilobytes("VmRSS:");
        {
            const auto voice = PocketTtsConstantsLoader::loadVoice("big", pack.path());
            benchmark::DoNotOptimize(voice.cacheSnapshot->layers.data());
        }
        // Read after the voice leaves scope; as a high-water mark it still holds the load's
        // maximum.
        const std::int64_t peak = statusKilobytes("VmHWM:");
        // Kilobytes are turned back into bytes and divided by the file size: a 150,000 kB rise for
        // a 100,000,000-byte file gives about 1.54. The worst iteration is reported.
        worst = std::max(worst, static_cast<double>(peak - before) * 1024.0 / fileBytes);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fileBytes));
    state.counters["peak/file"] = worst;
}
BENCHMARK(BM_PocketTtsLoad24LayerVoice)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
