#pragma once

// Shared by the file system layer's sources; not for its users.

#include "Host/FileSystem/FileSystem.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <string_view>

namespace host::detail {

// Room for a relative path written out for a system call without an allocation; a
// longer one takes the checked way.
inline constexpr std::size_t plainPathCapacity = 1024;

FileIdentity identityOf(const struct stat& status) noexcept;

// A relative path the kernel can take as it stands (see FileSystem.cpp).
bool isPlainRelativePath(std::string_view text) noexcept;

}  // namespace host::detail
