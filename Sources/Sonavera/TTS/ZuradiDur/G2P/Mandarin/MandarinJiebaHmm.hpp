#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace sonavera {

enum class JiebaHmmState : std::uint8_t { begin = 0, middle = 1, end = 2, single = 3 };

// The jieba hidden-Markov tables: natural-log start, transition and emission
// probabilities over the four states.
struct MandarinJiebaHmmTables {
    using Vector = std::array<double, 4>;

    class LoadError : public std::exception {
    public:
        static LoadError truncated(const std::string& name) {
            return LoadError("Jieba HMM table " + name + " is truncated");
        }
        static LoadError wrongSize(const std::string& name, std::int64_t expected, std::int64_t actual) {
            return LoadError("Jieba HMM table " + name + " has size " + std::to_string(actual) + " bytes, expected " +
                             std::to_string(expected));
        }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        explicit LoadError(std::string description) : description_(std::move(description)) {}
        std::string description_;
    };

    // The emission of a character the table lacks: finite, so ties stay decidable.
    static constexpr double unknownCharLogProb = -3.14e38;

    Vector start{};
    std::array<Vector, 4> trans{};
    // Keyed by one character as given; segmentation looks a character up as written,
    // then by its NFC form.
    std::unordered_map<std::string, Vector> emit;

    MandarinJiebaHmmTables() = default;
    MandarinJiebaHmmTables(Vector start, std::array<Vector, 4> trans, std::unordered_map<std::string, Vector> emit);
    // Throws LoadError for bytes of the wrong size or an invalid code point.
    MandarinJiebaHmmTables(std::string_view startData, std::string_view transData, std::string_view emitData);
    // Reads the three files of `directory`; file errors pass on as filesystem_error.
    static MandarinJiebaHmmTables load(const std::filesystem::path& directory);
    // The three files' bytes: start, trans, emit.
    std::tuple<std::string, std::string, std::string> encoded() const;
};

// Cuts a run of Chinese characters into words by Viterbi decoding over the tables.
struct MandarinJiebaHmm {
    MandarinJiebaHmmTables tables;

    // The words in text order; joined they give the text back.
    std::vector<std::string> segment(std::string_view text) const;
};

}  // namespace sonavera
