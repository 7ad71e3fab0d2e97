#pragma once

// Cuts a caller's text into chunks the models take one at a time: by paragraph (blank
// lines), then by sentence, comma and word, packing greedily up to maxLen characters
// (grapheme clusters, limit inclusive). A single word longer than maxLen is a chunk of
// its own; chunks never cross a paragraph and carry no outer white space.

#include <string>
#include <string_view>
#include <vector>

namespace sonavera::Supertonic3TextChunker {

// Empty when the text is blank. Never fails.
std::vector<std::string> chunk(std::string_view text, int maxLen);

}  // namespace sonavera::Supertonic3TextChunker
