#pragma once

#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinPinyinDict.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sonavera {

// Chooses the readings of polyphonic characters from their context (the g2pW model).
// May throw; the pipeline then keeps the dictionary's first readings.
class MandarinPolyphoneDisambiguating {
public:
    virtual ~MandarinPolyphoneDisambiguating() = default;
    // For each character position answered, its bopomofo label (tone mark last).
    virtual std::map<std::int64_t, std::string> disambiguate(const std::vector<std::string>& characters,
                                                             const std::vector<std::int64_t>& targets) = 0;
};

// Chinese text to the phoneme string of the Mandarin voice: numbers and punctuation
// normalised, text segmented (user lexicon, phrases, HMM words, single characters),
// polyphones disambiguated, then erhua, tone sandhi and bopomofo per syllable.
//
// Thread-safe: the user lexicon may be replaced while other threads convert text. Each
// conversion reads the one lexicon it took at its start; a replacement takes effect for
// the conversions that start after it.
class MandarinG2P {
public:
    struct PinyinSegment {
        std::vector<std::string> pinyin;
        std::int64_t hanziCount = 0;
        // Per reading: the erhua suffix 儿, which folds into the syllable before it.
        std::vector<bool> erhuaSuffix{};
        friend bool operator==(const PinyinSegment&, const PinyinSegment&) = default;
    };
    struct SyllablesSegment {
        std::vector<MandarinPinyinNormalizer::Syllable> syllables;
        friend bool operator==(const SyllablesSegment&, const SyllablesSegment&) = default;
    };
    struct PunctuationSegment {
        std::string text;
        friend bool operator==(const PunctuationSegment&, const PunctuationSegment&) = default;
    };
    struct LiteralSegment {
        std::string text;
        friend bool operator==(const LiteralSegment&, const LiteralSegment&) = default;
    };
    struct BopomofoOverrideSegment {
        std::string text;
        friend bool operator==(const BopomofoOverrideSegment&, const BopomofoOverrideSegment&) = default;
    };
    using Segment =
        std::variant<PinyinSegment, SyllablesSegment, PunctuationSegment, LiteralSegment, BopomofoOverrideSegment>;

    struct PolyphoneTarget {
        std::int64_t segmentIdx = 0;
        std::int64_t charPos = 0;
        friend bool operator==(const PolyphoneTarget&, const PolyphoneTarget&) = default;
    };
    struct SegmentResult {
        std::vector<Segment> segments;
        std::vector<PolyphoneTarget> targets;
    };

    MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                std::shared_ptr<MandarinPolyphoneDisambiguating> g2pw);
    MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

    std::shared_ptr<const MandarinCustomLexicon> customLexicon() const;
    void setCustomLexicon(MandarinCustomLexicon lexicon);

    // Throws ZuradiDurError::inputProcessingFailed for an empty text or one giving no phonemes.
    std::string phonemize(std::string_view text) const;
    SegmentResult segment(const std::vector<std::string>& characters) const;

    static bool looksLikeHanzi(std::string_view text);
    static std::string normalizeText(std::string_view text);

private:
    SegmentResult segment(const std::vector<std::string>& characters, const MandarinCustomLexicon& lexicon) const;

    MandarinPinyinDict dict_;
    std::optional<MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<MandarinPolyphoneDisambiguating> g2pw_;
    mutable std::mutex lexiconMutex_;
    std::shared_ptr<const MandarinCustomLexicon> customLexicon_;
};

}  // namespace sonavera
