/*
 * Wraps an OpenSSL EVP digest context held as an opaque pointer; ctx casts it back, and begin
 * starts a SHA-256 digest on it. The constructor creates and starts the context. finalize reads
 * the 32-byte result and starts the context again, so one hasher can produce several digests. A
 * move leaves the source with a null context, which the destructor and move assignment skip. The
 * free functions build one-shot hashing, hex text and file hashing on top of the class.
 */
#include "Host/Crypto/Sha256.hpp"

#include "Host/FileSystem/FileSystem.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace host {

namespace {

EVP_MD_CTX* ctx(void* context) { return static_cast<EVP_MD_CTX*>(context); }

void begin(void* context) {
    if (EVP_DigestInit_ex(ctx(context), EVP_sha256(), nullptr) != 1) {
        throw CryptoError("SHA-256 could not be started");
    }
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr) throw CryptoError("SHA-256 context could not be created");
    // When begin throws, the constructor has not finished, so the destructor never runs; the
    // context is freed here instead.
    try {
        begin(context_);
    } catch (...) {
        EVP_MD_CTX_free(ctx(context_));
        throw;
    }
}

Sha256::~Sha256() {
    if (context_ != nullptr) EVP_MD_CTX_free(ctx(context_));
}

Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        if (context_ != nullptr) EVP_MD_CTX_free(ctx(context_));
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

void Sha256::update(std::span<const std::byte> bytes) {
    // Empty input returns before calling OpenSSL.
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(ctx(context_), bytes.data(), bytes.size()) != 1) {
        throw CryptoError("SHA-256 update failed");
    }
}

void Sha256::update(std::string_view bytes) { update(std::as_bytes(std::span(bytes))); }

Sha256Digest Sha256::finalize() {
    Sha256Digest digest{};
    unsigned int length = 0;
    // The length check makes sure all 32 bytes of the digest array were written.
    if (EVP_DigestFinal_ex(ctx(context_), digest.data(), &length) != 1 || length != digest.size()) {
        throw CryptoError("SHA-256 could not be finished");
    }
    // Starting over here lets the next update begin a new digest; if this throws, the digest just
    // computed is lost.
    begin(context_);
    return digest;
}

std::string hexString(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // The high nibble comes first: the byte 0xA5 gives "a5", so 32 digest bytes give 64
        // characters.
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finalize();
}

std::string sha256Hex(std::string_view bytes) { return hexString(sha256(bytes)); }

Sha256Digest sha256OfFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileSystemError("open", path, errno);
    // Any throw from hashing or reading reaches the catch below, so the descriptor is closed on
    // both the normal and the failing path.
    try {
        Sha256 hasher;
        // Reads 1 MiB at a time, so a file of any size is hashed with a fixed buffer.
        std::vector<std::byte> buffer(1 << 20);
        for (;;) {
            const ssize_t count = ::read(fd, buffer.data(), buffer.size());
            if (count < 0) {
                // A read interrupted by a signal is retried rather than reported as an error.
                if (errno == EINTR) continue;
                throw FileSystemError("read", path, errno);
            }
            if (count == 0) break;
            hasher.update(std::span(buffer.data(), static_cast<size_t>(count)));
        }
        ::close(fd);
        return hasher.finalize();
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace host
