#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace host {

// The crypto library refused an operation (out of memory or a broken installation).
class CryptoError : public std::exception {
public:
    explicit CryptoError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

using Sha256Digest = std::array<std::uint8_t, 32>;

// Streaming SHA-256. Not shared between threads.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::byte> bytes);
    void update(std::string_view bytes);
    // The digest of everything fed since construction or the previous finalize();
    // the hasher then starts over.
    Sha256Digest finalize();

private:
    void* context_;  // EVP_MD_CTX, kept opaque so OpenSSL stays out of this header
};

// Lower-case hexadecimal text of any bytes.
std::string hexString(std::span<const std::uint8_t> bytes);

Sha256Digest sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);
// Reads the file in blocks; failures to read throw host::FileSystemError.
Sha256Digest sha256OfFile(const std::filesystem::path& path);

}  // namespace host
