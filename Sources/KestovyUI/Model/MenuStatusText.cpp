/*
 * Turns the capture flags and the model's English status message into the popover's Japanese
 * status line. menuStatusText checks the flags in a fixed order, then looks the message up in a
 * lazily built exact-match table, then tries two prefixes, and finally returns the message as
 * given. The table's keys and values are views of string literals, so they stay valid for the
 * whole run.
 */
#include "KestovyUI/Model/MenuStatusText.hpp"

#include <string_view>
#include <unordered_map>

namespace kestovy {
namespace {

using namespace std::string_view_literals;

// Built once on first use; function-local statics are initialised exactly once even
// when two threads ask at the same moment.
const std::unordered_map<std::string_view, std::string_view>& exactMessages() {
    static const std::unordered_map<std::string_view, std::string_view> table = [] {
        std::unordered_map<std::string_view, std::string_view> map;
        // 23 is the number of pairs listed below, so filling the map never rehashes; adding a pair
        // without raising this only costs a rehash.
        map.reserve(23);
        for (const auto& [key, value] : {
                 std::pair{"Ready"sv, "録音できます"sv},
                 std::pair{"Saved"sv, "録音を保存しました"sv},
                 std::pair{"Deleted"sv, "録音を削除しました"sv},
                 std::pair{"Saving recording"sv, "録音を保存しています"sv},
                 std::pair{"Importing audio"sv, "音声を読み込んでいます"sv},
                 std::pair{"Imported audio"sv, "音声を読み込みました"sv},
                 std::pair{"Exporting"sv, "書き出しています"sv},
                 std::pair{"Transcribing"sv, "文字起こし中"sv},
                 std::pair{"Transcript saved"sv, "文字起こしを保存しました"sv},
                 std::pair{"Summarizing"sv, "要約中"sv},
                 std::pair{"Summary saved"sv, "要約を保存しました"sv},
                 std::pair{"Already recording"sv, "すでに録音中です"sv},
                 std::pair{"Stop recording before changing source"sv, "録音中は入力を変更できません"sv},
                 std::pair{"Stop recording before deleting"sv, "録音中は削除できません"sv},
                 std::pair{"Stop recording before exporting"sv, "録音中は書き出しできません"sv},
                 std::pair{"Stop recording before importing"sv, "録音中は読み込みできません"sv},
                 std::pair{"Wait for transcription before deleting"sv, "文字起こし中は削除できません"sv},
                 std::pair{"Wait for summary before deleting"sv, "要約中は削除できません"sv},
                 std::pair{"Wait for export before deleting"sv, "書き出し中は削除できません"sv},
                 std::pair{"Wait for transcription before exporting"sv, "文字起こし中は書き出しできません"sv},
                 std::pair{"Wait for summary before exporting"sv, "要約中は書き出しできません"sv},
                 std::pair{"Recording is not ready for transcription"sv, "この録音はまだ文字起こしできません"sv},
                 std::pair{"Transcript is required before summary"sv, "要約には文字起こしが必要です"sv},
             }) {
            // emplace keeps the first value if a key repeats; every key listed here is distinct.
            map.emplace(key, value);
        }
        return map;
    }();
    return table;
}

}  // namespace

std::string menuStatusText(bool isStoppingRecording, bool isStartingRecording, bool isRecording,
                           std::string_view statusMessage) {
    constexpr std::string_view saving = "録音を保存しています";
    // Stopping outranks starting and recording when several flags are set at once; "Saving
    // recording" is caught here before the table and gives the same saving text the table holds
    // for it.
    if (isStoppingRecording || statusMessage == "Saving recording") return std::string(saving);
    if (isStartingRecording) return "録音を開始しています";
    if (isRecording) return "録音しています";
    const auto& table = exactMessages();
    // A table entry wins over the prefix checks, e.g. "Exporting" is translated here while
    // "Exported notes.m4a" falls through to the prefix below.
    if (auto found = table.find(statusMessage); found != table.end()) return std::string(found->second);
    // Whatever follows the prefix, such as a file name, is dropped from the shown text.
    if (statusMessage.starts_with("Exported ")) return "書き出しました";
    if (statusMessage.starts_with("Recovered ")) return "中断された録音を復旧しました";
    // An unknown message, the empty one included, is shown unchanged, so an empty message gives an
    // empty status line.
    return std::string(statusMessage);
}

}  // namespace kestovy
