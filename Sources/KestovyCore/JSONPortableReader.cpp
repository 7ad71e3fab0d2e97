// readFast without simdjson, for a program that links this target
// (KestovyCorePortableJSONReader) in place of JSONFastReader.cpp's (see
// JSONFastReader.hpp): the plain lexer reads every text.

#include "KestovyCore/JSONFastReader.hpp"

namespace kestovy::jsondetail {

std::unique_ptr<TapeStorage> readFast(std::string_view text) { return readPlain(text); }

// The plain lexer's storage owns its arrays: there is never a document to take back.
void releaseFastDocument(void*) noexcept {}

}  // namespace kestovy::jsondetail
