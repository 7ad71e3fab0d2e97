#pragma once

#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

// Why an operation cannot run on this system as it is set up, in words that say what
// to change.

// No language-model endpoint is configured for summaries.
inline constexpr std::string_view summaryEndpointMissingMessage =
    "要約モデルを利用できません。要約にはOpenAI互換の言語モデルのエンドポイントが必要です。"
    "設定ファイル（~/.config/Kestovy/defaults.json）の settings.summaryModelBaseURL にエンドポイントのアドレスを、"
    "settings.summaryModelName にモデル名を設定してください。";

// None when `locale` is one of `transcribable`; otherwise which languages this
// system's recogniser transcribes and where the language is chosen.
std::optional<std::string> transcriptionLocaleUnsupportedMessage(const TranscribeLocale& locale,
                                                                 const std::vector<TranscribeLocale>& transcribable);

}  // namespace kestovy
