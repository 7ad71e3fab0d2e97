/*
 * Holds the engine's fixed sizes, token ids, default voices and asset file and folder names, plus
 * a two-case variant type. The variant maps English or Mandarin to its raw name, repository,
 * default voice and voice-folder layout. Other code reads the constants as compile-time values;
 * the variant is passed by value and compared with ==.
 */
#pragma once

// The Kokoro engine's fixed numbers, asset names and language variants.

#include "Sonavera/Shared/Repo.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonavera {

struct ZuradiDurConstants {
    static constexpr std::int64_t sampleRate = 24000;
    // Exceeds maxPhonemeLength by two, the count of the start and end ids declared below.
    static constexpr std::int64_t maxInputTokens = 512;
    static constexpr std::int64_t maxPhonemeLength = 510;
    // Start and end share the same id, 0.
    static constexpr std::int32_t bosTokenId = 0;
    static constexpr std::int32_t eosTokenId = 0;
    // voicePackRows equals maxPhonemeLength; with voicePackCols it gives a pack shape of 510 by
    // 256.
    static constexpr std::int64_t voicePackRows = 510;
    static constexpr std::int64_t voicePackCols = 256;
    static constexpr std::int64_t maxAcousticFrames = 2000;
    static constexpr float defaultSpeed = 1.0f;
    static constexpr std::string_view defaultVoice = "af_heart";
    static constexpr std::string_view defaultVoiceMandarin = "zf_001";
    static constexpr std::string_view g2pRemoteRepo = "Orlimar/kokoro-82m-coreml";
    static constexpr std::string_view g2pRemoteSubdir = "ANE-zh/assets";
    static constexpr std::string_view g2pSubdir = "g2p";
    static constexpr std::string_view g2pPinyinSingleFile = "pinyin_single.bin";
    // Each remote file name is defined as its local name, so the two change together unless one is
    // given its own value.
    static constexpr std::string_view g2pPinyinSingleRemoteFile = g2pPinyinSingleFile;
    static constexpr std::string_view g2pPinyinPhrasesFile = "pinyin_phrases.bin";
    static constexpr std::string_view g2pPinyinPhrasesRemoteFile = g2pPinyinPhrasesFile;
    static constexpr std::string_view jiebaHmmStartFile = "jieba_hmm_start.bin";
    static constexpr std::string_view jiebaHmmStartRemoteFile = jiebaHmmStartFile;
    static constexpr std::string_view jiebaHmmTransFile = "jieba_hmm_trans.bin";
    static constexpr std::string_view jiebaHmmTransRemoteFile = jiebaHmmTransFile;
    static constexpr std::string_view jiebaHmmEmitFile = "jieba_hmm_emit.bin";
    static constexpr std::string_view jiebaHmmEmitRemoteFile = jiebaHmmEmitFile;
    static constexpr std::string_view g2pwRemoteSubdir = "ANE-zh/g2pw";
    static constexpr std::string_view g2pwSubdir = "g2pw";
    static constexpr std::string_view g2pwModelBundle = "g2pw.mlmodelc";
    static constexpr std::string_view g2pwVocabFile = "vocab.txt";
    static constexpr std::string_view g2pwVocabRemoteFile = g2pwVocabFile;
    static constexpr std::string_view g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
    static constexpr std::string_view g2pwPolyphonicCharsRemoteFile = g2pwPolyphonicCharsFile;
};

class ZuradiDurVariant {
public:
    enum Case { english, mandarin };

    // Not explicit, so a bare Case converts wherever a variant is expected; that is how
    // comparisons such as variant_ == ZuradiDurVariant::english compile against the friend
    // operator==.
    constexpr ZuradiDurVariant(Case value) : case_(value) {}

    static const std::array<ZuradiDurVariant, 2>& allCases();
    // Only "english" and "mandarin".
    static std::optional<ZuradiDurVariant> fromRawValue(std::string_view rawValue);

    constexpr Case value() const { return case_; }
    // Any case but english yields "mandarin", matching the two names fromRawValue accepts.
    std::string_view rawValue() const { return case_ == english ? "english" : "mandarin"; }
    Repo repo() const { return case_ == english ? Repo(Repo::zuradiDur) : Repo(Repo::zuradiDurZh); }
    std::string_view defaultVoice() const {
        return case_ == english ? ZuradiDurConstants::defaultVoice : ZuradiDurConstants::defaultVoiceMandarin;
    }
    // The variant's voice packs lie in a "voices/" folder of its repository folder.
    bool useVoicesSubdir() const { return case_ == mandarin; }

    friend constexpr bool operator==(ZuradiDurVariant a, ZuradiDurVariant b) { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace sonavera
