// Vocabulary rescoring of a long transcript: the term-centric pass against a large
// vocabulary, the word-centric pass with its BK-tree against the linear scan, and a small
// vocabulary with the keyword spotter's rescue.
#include "SonaveraCTCTests/RescorerTestSupport.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace sonavera;

constexpr int transcriptWords = 500;
constexpr int frameCount = 2500;

std::string randomWord(std::mt19937& random, int minLength, int maxLength) {
    std::uniform_int_distribution<int> length(minLength, maxLength);
    std::uniform_int_distribution<int> letter(0, 25);
    std::string word(static_cast<std::size_t>(length(random)), 'a');
    for (char& c : word) c = static_cast<char>('a' + letter(random));
    return word;
}

struct Workload {
    kestovy::test::TempDirectory folder;
    std::vector<TokenTiming> tokens;
    std::string transcript;
    CtcLogProbs logProbs;
    std::vector<CustomVocabularyTerm> terms;

    explicit Workload(int termCount) {
        test::writeCharacterTokenizer(folder.path());
        const auto tokenizer = CtcTokenizer::load(folder.path());
        std::mt19937 random(11);
        for (int i = 0; i < termCount; ++i) {
            auto text = randomWord(random, 5, 10);
            auto ids = tokenizer->encode(text);
            terms.emplace_back(std::move(text), std::nullopt, std::nullopt, std::nullopt, std::move(ids));
        }
        // Every tenth word is a one-letter slip of a term, so candidates reach the frames.
        const double seconds = frameCount * test::frameSeconds / transcriptWords;
        for (int w = 0; w < transcriptWords; ++w) {
            std::string word = randomWord(random, 3, 8);
            if (w % 10 == 0) {
                word = terms[static_cast<std::size_t>(w) % terms.size()].text;
                word[word.size() / 2] = word[word.size() / 2] == 'a' ? 'b' : 'a';
            }
            transcript += (w ? " " : "") + word;
            tokens.push_back({"\u2581" + word, 0, w * seconds, (w + 0.9) * seconds, 1.0f});
        }
        std::normal_distribution<float> logit(-8.0f, 3.0f);
        logProbs.assign(frameCount, std::vector<float>(test::classes));
        for (auto& row : logProbs) {
            for (float& v : row) v = std::min(0.0f, logit(random));
        }
    }

    VocabularyRescorer rescorer() const {
        CustomVocabularyContext vocabulary;
        vocabulary.terms = terms;
        vocabulary.minTermLength = 3;
        return VocabularyRescorer::create(CtcKeywordSpotter({}, test::blank), vocabulary, {}, folder.path());
    }
};

void run(benchmark::State& state, const VocabularyRescorer& rescorer, const Workload& work) {
    std::size_t replacements = 0;
    for (auto _ : state) {
        const auto out = rescorer.ctcTokenRescore(work.transcript, work.tokens, work.logProbs, test::frameSeconds, 3.0f,
                                                  0.1, 0.52f);
        replacements = out.replacements.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["replacements"] = static_cast<double>(replacements);
}

// Goal: at most 500 ms per call.
void BM_TermCentric500Words1000Terms(benchmark::State& state) {
    static const Workload work(1000);
    run(state, work.rescorer(), work);
}
BENCHMARK(BM_TermCentric500Words1000Terms)->Unit(benchmark::kMillisecond);

// Goal: the BK-tree at least 5x faster than the scan (compare the two lines).
void BM_WordCentric1000Terms(benchmark::State& state) {
    static const Workload work(1000);
    const bool tree = state.range(0) == 1;
    state.SetLabel(tree ? "BK-tree" : "linear scan");
    run(state, work.rescorer().withBKTree(ContextBiasingConstants::bkTreeMaxDistance, tree), work);
}
BENCHMARK(BM_WordCentric1000Terms)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Goal: at most 20 ms per call, the spotter's rescue included.
void BM_TermCentric10TermsWithRescue(benchmark::State& state) {
    static const Workload work(10);
    run(state, work.rescorer(), work);
}
BENCHMARK(BM_TermCentric10TermsWithRescue)->Unit(benchmark::kMillisecond);

}  // namespace
