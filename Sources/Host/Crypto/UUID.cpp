#include "Host/Crypto/UUID.hpp"

#include <uuid/uuid.h>

namespace host {

UUID UUID::random() {
    UUID uuid;
    ::uuid_generate_random(uuid.bytes_.data());
    return uuid;
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36 || text.find('\0') != std::string_view::npos) return std::nullopt;
    char buffer[37] = {};
    text.copy(buffer, 36);
    UUID uuid;
    if (::uuid_parse(buffer, uuid.bytes_.data()) != 0) return std::nullopt;
    return uuid;
}

std::string UUID::uuidString() const {
    char buffer[37] = {};
    ::uuid_unparse_upper(bytes_.data(), buffer);
    return std::string(buffer, 36);
}

}  // namespace host
