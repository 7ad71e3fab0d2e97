/*
 * Passes encoder output through unchanged when it is valid UTF-8, and otherwise returns the host
 * text library's repaired copy.
 */
#include "KestovyCLIWire/KestovyCLIJSONRenderer.hpp"

#include "Host/Text/Text.hpp"

namespace kestovy::cli {

std::string KestovyCLIJSONRenderer::textFromBytes(std::string bytes) {
    if (host::Text::isValidUTF8(bytes)) {
        return bytes;
    }
    return host::Text::repairedUTF8(bytes);
}

}  // namespace kestovy::cli
