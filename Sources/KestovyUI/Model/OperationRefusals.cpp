/*
 * Returns no text when the chosen transcription locale is one the recogniser supports; otherwise
 * it builds the refusal text that lists the supported languages and names the setting to change.
 */
#include "KestovyUI/Model/OperationRefusals.hpp"

#include <algorithm>

namespace kestovy {

std::optional<std::string> transcriptionLocaleUnsupportedMessage(const TranscribeLocale& locale,
                                                                 const std::vector<TranscribeLocale>& transcribable) {
    // Membership is tested with TranscribeLocale's equality. A match means there is nothing to
    // refuse.
    if (std::find(transcribable.begin(), transcribable.end(), locale) != transcribable.end()) return std::nullopt;
    const std::string setting = "「設定」の「録音」タブにある「文字起こし言語」";
    // An empty list leaves no language to suggest, so the text only says that none can be
    // transcribed. This branch also keeps front() below from running on an empty vector.
    if (transcribable.empty()) {
        return "この環境の音声認識は" + setting + "のどの言語も文字起こしできません。";
    }
    std::string languages;
    // Display names are joined with the list comma "、", so locales A and B give "A、B". The first
    // entry is the one the text suggests switching to.
    for (const TranscribeLocale& each : transcribable) {
        if (!languages.empty()) languages += "、";
        languages += each.displayName();
    }
    return "この環境の音声認識が文字起こしできる言語は" + languages + "だけです（" + locale.displayName() +
           "は文字起こしできません）。" + setting + "を" + transcribable.front().displayName() + "にしてください。";
}

}  // namespace kestovy
