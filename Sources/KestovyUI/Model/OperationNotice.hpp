#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestovy {

// Work asked for in the library window that failed or was refused there, as the window
// tells it: in Japanese, above the list, until closed or the same kind of work starts
// again. The status line keeps its own, shorter text.
struct OperationNotice {
    enum class Kind { exporting, summarizing };
    Kind kind = Kind::exporting;
    std::uint64_t serial = 0;  // one per notice, so a dismissed notice does not hide the next
    std::string title;
    std::string message;

    friend bool operator==(const OperationNotice&, const OperationNotice&) = default;
};

inline constexpr std::string_view exportFailureTitle = "書き出せませんでした";
inline constexpr std::string_view summaryAlreadyRunningTitle = "要約はすでに実行中です";
inline constexpr std::string_view summaryAlreadyRunningMessage =
    "この録音はコマンドラインなど、ほかから要約しています。終わってから、もう一度再要約してください。";

// Why an export to `destination` failed with `error`, naming the file.
std::string exportFailureMessage(const std::filesystem::path& destination, const std::exception_ptr& error);

}  // namespace kestovy
