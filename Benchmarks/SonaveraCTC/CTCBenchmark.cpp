/*
 * Timed cases for the CTC decoding stack: greedy decoding from a model-style array, ARPA loading
 * and beam search with that model, keyword spotting, fuzzy term lookup by BK-tree against a linear
 * Levenshtein scan, and BPE encoding. All inputs are built in code from fixed seeds. The ARPA file
 * is written once into a temporary folder and shared by both ARPA cases through one static object.
 */
#include "Host/ML/MultiArray.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonavera/Shared/StringUtils.hpp"
#include "Host/Text/Text.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <random>

namespace {

using sonavera::CtcLogProbs;

constexpr int frames = 188;
constexpr int classes = 1025;
// The blank is the last class, so ids 0 to 1023 are real tokens.
constexpr int blank = 1024;

// Log-softmaxed random logits with a few confident frames, as a real encoder gives.
CtcLogProbs randomFrames(int count, int width, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> logit(0.0f, 3.0f);
    CtcLogProbs rows(static_cast<std::size_t>(count), std::vector<float>(static_cast<std::size_t>(width)));
    for (auto& row : rows) {
        // Subtracting the row maximum before exp keeps the sum from overflowing; each row ends
        // with log-probabilities whose exponentials sum to 1.
        float m = -1e30f;
        for (float& v : row) m = std::max(m, v = logit(random));
        float sum = 0;
        for (const float v : row) sum += std::exp(v - m);
        for (float& v : row) v = v - m - std::log(sum);
    }
    return rows;
}

sonavera::TokenVocabulary wordVocabulary() {
    sonavera::TokenVocabulary vocabulary;
    // Ids divisible by three start a word ("▁w3"), and the others are bare digits that continue
    // the current word, so decoded words fall in the same "w…" space as the ARPA words.
    for (int i = 0; i < blank; ++i) vocabulary[i] = (i % 3 == 0 ? "▁w" : "") + std::to_string(i % 50000);
    return vocabulary;
}

long rssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // std::stol skips the spaces after "VmRSS:" and stops at " kB", giving KiB; the function
        // returns 0 when the line is absent.
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

// 50k unigrams and 500k bigrams over the words "w0" ... "w49999".
struct ArpaFile {
    kestovy::test::TempDirectory folder;
    std::filesystem::path path = folder / "lm.arpa";
    ArpaFile() {
        std::mt19937 random(3);
        std::uniform_int_distribution<int> word(0, 49999);
        std::ofstream out(path);
        out << "\\data\\\nngram 1=50000\nngram 2=500000\n\n\\1-grams:\n";
        // Unigram log-probabilities cycle through -0.5 to -3.5 in steps of 0.5, each with a
        // back-off weight of -0.3.
        for (int i = 0; i < 50000; ++i) out << "-" << (1 + i % 7) * 0.5 << "\tw" << i << "\t-0.3\n";
        out << "\n\\2-grams:\n";
        // Both words are drawn at random, so some bigram pairs can appear more than once.
        for (int i = 0; i < 500000; ++i) out << "-" << (1 + i % 5) * 0.2 << "\tw" << word(random) << "\tw" << word(random) << "\n";
        out << "\n\\end\\\n";
    }
};

ArpaFile& arpaFile() {
    // Built on first use and kept until exit, so the 550k-line file is written only once per
    // process.
    static ArpaFile file;
    return file;
}

void BM_GreedyDecodeArray(benchmark::State& state) {
    const CtcLogProbs rows = randomFrames(frames, classes, 1);
    auto array = host::ml::MultiArray::make({1, frames, classes}, host::ml::MultiArrayDataType::float32);
    for (int t = 0; t < frames; ++t) {
        // Row t goes to offset t × classes, laying the rows out contiguously as the 1 × frames ×
        // classes shape expects.
        std::copy(rows[static_cast<std::size_t>(t)].begin(), rows[static_cast<std::size_t>(t)].end(),
                  array->data<float>() + t * classes);
    }
    const auto vocabulary = wordVocabulary();
    for (auto _ : state) benchmark::DoNotOptimize(sonavera::ctcGreedyDecode(*array, vocabulary, blank));
}
BENCHMARK(BM_GreedyDecodeArray)->Unit(benchmark::kMicrosecond);

void BM_ArpaLoad(benchmark::State& state) {
    const auto size = static_cast<double>(std::filesystem::file_size(arpaFile().path));
    double ratio = 0;
    for (auto _ : state) {
        const long before = rssKiB();
        const auto lm = sonavera::ARPALanguageModel::load(arpaFile().path);
        // RSS growth over file size; for example, 30 MiB of growth for a 15 MiB file gives 2.0.
        ratio = static_cast<double>(rssKiB() - before) * 1024.0 / size;
        benchmark::DoNotOptimize(lm.unigramCount());
    }
    state.counters["fileMiB"] = size / (1 << 20);
    state.counters["rssOverFile"] = ratio;
}
// One iteration only, so the RSS growth reflects a single fresh load.
BENCHMARK(BM_ArpaLoad)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BeamSearchWithArpa(benchmark::State& state) {
    // Loaded once, outside the timed loop, so only the search is measured.
    static const auto lm = sonavera::ARPALanguageModel::load(arpaFile().path);
    const CtcLogProbs rows = randomFrames(frames, classes, 2);
    const auto vocabulary = wordVocabulary();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sonavera::ctcBeamSearch(rows, vocabulary, &lm, 8, 0.5f, 1.0f, blank, 8));
    }
}
BENCHMARK(BM_BeamSearchWithArpa)->Unit(benchmark::kMillisecond);

// Speech-like frames: the blank is likely on most frames, one token stands out on the rest.
CtcLogProbs speechFrames(int count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> low(-20.0f, -12.0f);
    std::uniform_int_distribution<int> token(0, blank - 1);
    CtcLogProbs rows(static_cast<std::size_t>(count), std::vector<float>(classes));
    for (std::size_t t = 0; t < rows.size(); ++t) {
        for (float& v : rows[t]) v = low(random);
        const bool spoken = t % 3 == 0;
        // Every third frame is spoken: the blank drops to -4 while one random token rises to
        // -0.05; other frames reverse the two. The token range stops below the blank, so it never
        // overwrites it.
        rows[t][blank] = spoken ? -4.0f : -0.02f;
        rows[t][static_cast<std::size_t>(token(random))] = spoken ? -0.05f : -4.0f;
    }
    return rows;
}

void BM_KeywordSpotting1000Terms(benchmark::State& state) {
    const CtcLogProbs rows = speechFrames(2500, 4);
    sonavera::CustomVocabularyContext vocabulary;
    std::mt19937 random(5);
    std::uniform_int_distribution<int> token(0, blank - 1);
    // state.range(0) is 1 or 1000, per the Arg calls below; each term is four random token ids.
    for (int i = 0; i < state.range(0); ++i) {
        vocabulary.terms.emplace_back("term" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt,
                                      std::vector<int>{token(random), token(random), token(random), token(random)});
    }
    const sonavera::CtcKeywordSpotter spotter(sonavera::CtcModels{}, blank);
    std::size_t detections = 0;
    for (auto _ : state) detections = spotter.spotKeywordsFromLogProbs(rows, 0.08, vocabulary, -12.0f).detections.size();
    state.counters["detections"] = static_cast<double>(detections);
}
BENCHMARK(BM_KeywordSpotting1000Terms)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond);

std::vector<sonavera::CustomVocabularyTerm> randomTerms(int count) {
    // A fixed seed gives the tree and scan cases the same 10,000 lowercase terms of 4 to 10
    // letters.
    std::mt19937 random(6);
    std::uniform_int_distribution<int> length(4, 10);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::vector<sonavera::CustomVocabularyTerm> terms;
    for (int i = 0; i < count; ++i) {
        std::string text;
        for (int n = length(random); n > 0; --n) text += static_cast<char>(letter(random));
        terms.emplace_back(text);
    }
    return terms;
}

void BM_BKTreeRadius2(benchmark::State& state) {
    const auto terms = randomTerms(10000);
    const sonavera::BKTree tree(terms);
    std::size_t i = 0;
    // Queries cycle through the indexed terms themselves.
    for (auto _ : state) benchmark::DoNotOptimize(tree.search(terms[i++ % terms.size()].text, 2).size());
}
BENCHMARK(BM_BKTreeRadius2)->Unit(benchmark::kMicrosecond);

void BM_LinearScanRadius2(benchmark::State& state) {
    const auto terms = randomTerms(10000);
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string query = host::Text::lowercased(terms[i++ % terms.size()].text);
        std::size_t found = 0;
        // The bool from the comparison adds as 0 or 1, counting terms within distance 2.
        for (const auto& term : terms) found += sonavera::StringUtils::levenshteinDistance(query, term.textLowercased) <= 2;
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_LinearScanRadius2)->Unit(benchmark::kMicrosecond);

void BM_BpeEncode1000(benchmark::State& state) {
    kestovy::test::TempDirectory folder;
    std::string vocab = R"("<unk>": 0)";
    std::string merges;
    int id = 1;
    // Ids: "<unk>" is 0, a–z take 1–26 and "▁" takes 27.
    for (char c = 'a'; c <= 'z'; ++c) vocab += ", \"" + std::string(1, c) + "\": " + std::to_string(id++);
    vocab += ", \"▁\": " + std::to_string(id++);
    const char* pairs[] = {"t h", "th e", "▁ the", "i n", "in g", "e r", "o n", "a n", "an d", "▁ and", "e s", "r e"};
    for (const char* pair : pairs) {
        std::string joined = pair;
        // Removing the space turns the merge pair into its merged token, so "t h" adds "th" as id
        // 28, and each later pair takes the next id.
        joined.erase(joined.find(' '), 1);
        vocab += ", \"" + joined + "\": " + std::to_string(id++);
        merges += std::string(merges.empty() ? "" : ", ") + "\"" + pair + "\"";
    }
    std::ofstream(folder / "tokenizer.json")
        << R"({"model": {"type": "BPE", "vocab": {)" << vocab << "}, \"merges\": [" << merges << "]}}";
    const auto tokenizer = sonavera::BpeTokenizer::load(folder.path());
    const std::vector<std::string> phrases = {"the meeting", "Kubernetes", "and the rest", "engineering review"};
    for (auto _ : state) {
        // Each timed iteration is 1000 encodes, cycling through the four phrases.
        for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(tokenizer->encode(phrases[static_cast<std::size_t>(i) % 4]));
    }
}
BENCHMARK(BM_BpeEncode1000)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
