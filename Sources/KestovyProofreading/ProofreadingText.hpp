#pragma once

// Text rules shared by proofreading: characters are grapheme clusters, equal texts
// are canonically equivalent, trimming removes White_Space from both ends.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy::proofreading_text {

// White_Space (Unicode category Z, U+0009-U+000D, U+0085) trimmed from both ends.
std::string trimmed(std::string_view text);

// The characters of `text` in NFC form, so that equal characters compare equal as bytes.
std::vector<std::string> characters(std::string_view text);

std::size_t length(std::string_view text);

bool equal(std::string_view a, std::string_view b);

// Whether `text` holds `part` as a run of whole characters (an empty part is always held).
bool contains(std::string_view text, std::string_view part);

// The same for texts already in NFC form.
bool containsNormalized(const std::string& text, const std::string& part);

// Every non-overlapping occurrence of `target` (whole characters, from the start)
// replaced by `replacement`; nullopt when there is none. The result is in NFC form.
std::optional<std::string> replacingOccurrences(std::string_view text, std::string_view target,
                                                std::string_view replacement);

// Characters joined back into one text.
std::string joined(const std::vector<std::string>& characters, std::size_t begin, std::size_t end);

// Orders texts by the scalars of their NFC forms.
bool scalarLess(std::string_view a, std::string_view b);

}  // namespace kestovy::proofreading_text
