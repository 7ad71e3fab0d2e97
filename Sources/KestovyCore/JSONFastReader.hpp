#pragma once

// The vectorised reader behind JSONDocument::parse (simdjson), private to this module
// and in a target of its own (KestovyCoreJSONReader), so that a program can be linked
// without it: JSONPortableReader.cpp (KestovyCorePortableJSONReader) defines readFast
// over the plain lexer instead and loads no simdjson. The command-line client links
// that one: loading simdjson and the shared C++ runtime it needs cost more than the
// rest of a command.

#include "KestovyCore/JSONDocument.hpp"

#include <cstddef>
#include <memory>
#include <string_view>

namespace kestovy::jsondetail {

// Texts up to this size go to readFast; larger ones to readPlain, as the fast parser's
// padded copy and index would come to several times the text.
inline constexpr std::size_t fastReaderLimit = std::size_t{1} << 22;

// The document of `text` (at most fastReaderLimit bytes, no byte order mark) read
// exactly as the JSON library reads it, or nullptr where the reader refuses the text
// or might read it otherwise: the JSON library then reads it and names any error.
std::unique_ptr<TapeStorage> readFast(std::string_view text);
// Takes back the reader's own document that a storage readFast made holds (`parsed`).
void releaseFastDocument(void* parsed) noexcept;

// The same from the plain lexer (JSONDocument.cpp), for texts of any size.
std::unique_ptr<TapeStorage> readPlain(std::string_view text);

}  // namespace kestovy::jsondetail
