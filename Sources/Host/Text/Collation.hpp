#pragma once

// Locale-aware ordering, matching folds and language names, backed by ICU (kept out
// of this header). All functions are thread-safe; collators are cached per thread.

#include <optional>
#include <string>
#include <string_view>

namespace host::Text {

// The order a file browser shows names in: letters compared ignoring case first
// (case only breaks ties), digit runs compared by numeric value ("item2" before
// "Item10"). Negative, zero or positive like strcmp. `locale` as for
// localizedCaseInsensitiveContains; empty means the process's default locale.
int localizedStandardCompare(std::string_view a, std::string_view b, std::string_view locale = {});

// The text folded so that case and diacritics no longer count, whatever the locale:
// canonical decomposition, combining marks dropped, full case folding, then NFC.
// The kana voicing marks U+3099 and U+309A are kept, so "バグ" and "ハク" stay apart.
std::string foldedIgnoringCaseAndDiacritics(std::string_view text);

// The name of `languageCode` ("ja", "en") in the language of `localeID` ("ja-JP"),
// from ICU's locale data ("日本語"); nullopt when the data names no such language.
std::optional<std::string> languageDisplayName(std::string_view languageCode, std::string_view localeID);

}  // namespace host::Text
