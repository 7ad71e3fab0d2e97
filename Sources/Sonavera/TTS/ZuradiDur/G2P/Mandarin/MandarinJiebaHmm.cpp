/*
 * Loads and saves the jieba HMM tables and uses them to split a run of characters into words. The
 * tables come from three little-endian float32 files: 4 start values, a 4×4 row-major transition
 * matrix, and 20-byte emission records. encoded() writes the same layout back. segment runs
 * Viterbi over the four states begin, middle, end and single, following the predecessors table. It
 * then cuts a word after each end or single state.
 */
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinJiebaHmm.hpp"

#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Host/Text/Text.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace sonavera {

namespace {

// Reads 4 bytes as a little-endian uint32 and reinterprets them as a float32. The caller must
// ensure at + 4 is within data.
float readFloat(std::string_view data, std::size_t at) {
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
    return std::bit_cast<float>(bits);
}

std::uint32_t readU32(std::string_view data, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
    return value;
}

// Writes the value little-endian, the byte order that readU32 reads back.
void appendU32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void appendFloat(std::string& out, double value) { appendU32(out, std::bit_cast<std::uint32_t>(static_cast<float>(value))); }

// Lowercase hex with no padding and at least one digit; for example, 0xD800 gives "d800" and 0
// gives "0".
std::string hex(std::uint32_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// The allowed predecessors of each state; the order settles ties.
constexpr std::array<std::array<std::uint8_t, 2>, 4> predecessors{{
    {2, 3},  // begin: end, single
    {1, 0},  // middle: middle, begin
    {0, 1},  // end: begin, middle
    {3, 2},  // single: single, end
}};

}  // namespace

MandarinJiebaHmmTables::MandarinJiebaHmmTables(Vector startValues, std::array<Vector, 4> transValues,
                                               std::unordered_map<std::string, Vector> emitValues)
    : start(startValues), trans(transValues) {
    emit = std::move(emitValues);
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::string_view startData, std::string_view transData,
                                               std::string_view emitData) {
    // The start file must hold exactly four float32 values, one per state.
    if (startData.size() != 16) throw LoadError::wrongSize("start", 16, static_cast<std::int64_t>(startData.size()));
    for (std::size_t s = 0; s < 4; ++s) start[s] = readFloat(startData, 4 * s);
    if (transData.size() != 64) throw LoadError::wrongSize("trans", 64, static_cast<std::int64_t>(transData.size()));
    for (std::size_t from = 0; from < 4; ++from) {
        // Entries are row-major by from-state: the value at byte 16·from + 4·to is the transition
        // from state from to state to.
        for (std::size_t to = 0; to < 4; ++to) trans[from][to] = readFloat(transData, 16 * from + 4 * to);
    }
    // Each emission record is a uint32 code point followed by four float32 values, one per state.
    if (emitData.size() % 20 != 0) throw LoadError::truncated("emit (size not a multiple of 20)");
    emit.reserve(emitData.size() / 20);
    for (std::size_t at = 0; at < emitData.size(); at += 20) {
        const std::uint32_t codePoint = readU32(emitData, at);
        // Values above U+10FFFF and surrogates cannot be encoded as UTF-8 keys, so the load fails.
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            throw LoadError::truncated("emit codepoint U+" + hex(codePoint));
        }
        Vector vector{};
        for (std::size_t s = 0; s < 4; ++s) vector[s] = readFloat(emitData, at + 4 + 4 * s);
        // Keyed by the code point as read: a compatibility ideograph keeps its own
        // record and is written back as itself.
        std::string key;
        host::Text::appendUTF8(key, codePoint);
        emit[std::move(key)] = vector;
    }
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
    const std::string startData = readMandarinAssetFile(directory / "jieba_hmm_start.bin");
    const std::string transData = readMandarinAssetFile(directory / "jieba_hmm_trans.bin");
    const std::string emitData = readMandarinAssetFile(directory / "jieba_hmm_emit.bin");
    return MandarinJiebaHmmTables(startData, transData, emitData);
}

std::tuple<std::string, std::string, std::string> MandarinJiebaHmmTables::encoded() const {
    std::string startOut, transOut, emitOut;
    // Values are stored as double in memory but written back as float32.
    for (const double value : start) appendFloat(startOut, value);
    for (const Vector& row : trans) {
        for (const double value : row) appendFloat(transOut, value);
    }
    // Records are written in ascending code point order, whatever the map's iteration order. Keys
    // with no first scalar are skipped.
    std::vector<std::pair<std::uint32_t, const Vector*>> records;
    for (const auto& [key, vector] : emit) {
        if (const auto scalar = host::Text::firstScalar(key)) records.emplace_back(*scalar, &vector);
    }
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [codePoint, vector] : records) {
        appendU32(emitOut, codePoint);
        for (const double value : *vector) appendFloat(emitOut, value);
    }
    return {std::move(startOut), std::move(transOut), std::move(emitOut)};
}

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    const std::vector<std::string> characters = host::Text::graphemes(text);
    const std::size_t n = characters.size();
    // Zero or one character needs no decoding and is returned as is.
    if (n == 0) return {};
    if (n == 1) return {characters.front()};

    constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
    const MandarinJiebaHmmTables::Vector unknown{MandarinJiebaHmmTables::unknownCharLogProb,
                                                 MandarinJiebaHmmTables::unknownCharLogProb,
                                                 MandarinJiebaHmmTables::unknownCharLogProb,
                                                 MandarinJiebaHmmTables::unknownCharLogProb};
    // Tries the exact grapheme first, then its NFC form. Otherwise it uses the same unknown log
    // probability for all four states, so an unseen character does not favour any state.
    auto emission = [&](const std::string& character) -> const MandarinJiebaHmmTables::Vector& {
        auto found = tables.emit.find(character);
        if (found == tables.emit.end()) found = tables.emit.find(host::Text::normalizedNFC(character));
        return found == tables.emit.end() ? unknown : found->second;
    };

    std::vector<std::array<double, 4>> scores(n, {minusInfinity, minusInfinity, minusInfinity, minusInfinity});
    std::vector<std::array<std::uint8_t, 4>> back(n, {0, 0, 0, 0});
    const auto& first = emission(characters[0]);
    // The first character may only be begin or single; middle and end stay at minus infinity.
    for (std::uint8_t s : {std::uint8_t{0}, std::uint8_t{3}}) scores[0][s] = tables.start[s] + first[s];
    back[0] = {0, 1, 2, 3};
    for (std::size_t t = 1; t < n; ++t) {
        const auto& e = emission(characters[t]);
        for (std::uint8_t s = 0; s < 4; ++s) {
            double best = minusInfinity;
            // Defaults to the first listed predecessor, so it stays there when every candidate is
            // minus infinity. The strict comparison also keeps the earlier predecessor on a tie.
            std::uint8_t arg = predecessors[s][0];
            for (const std::uint8_t p : predecessors[s]) {
                const double candidate = e[s] + (scores[t - 1][p] + tables.trans[p][s]);
                if (best < candidate) {
                    best = candidate;
                    arg = p;
                }
            }
            scores[t][s] = best;
            back[t][s] = arg;
        }
    }
    std::vector<std::uint8_t> states(n);
    // The last character must be end or single; a tie picks end.
    states[n - 1] = scores[n - 1][3] > scores[n - 1][2] ? 3 : 2;
    // Walks back through the stored predecessors. The unsigned loop stops at 1, which is safe
    // because n is at least 2 here.
    for (std::size_t t = n - 1; t >= 1; --t) states[t - 1] = back[t][states[t]];

    std::vector<std::string> words;
    std::size_t w = 0;
    auto take = [&](std::size_t from, std::size_t to) {
        std::string word;
        for (std::size_t i = from; i <= to; ++i) word += characters[i];
        words.push_back(std::move(word));
    };
    // Begin and middle extend the current word, end closes it, and single forms a word on its own.
    // For example, states {0,2,3} give the words characters[0..1] and characters[2].
    for (std::size_t k = 0; k < n; ++k) {
        if (states[k] == 2) {
            take(w, k);
            w = k + 1;
        } else if (states[k] == 3) {
            take(k, k);
            w = k + 1;
        }
    }
    if (w < n) take(w, n - 1);
    return words;
}

}  // namespace sonavera
