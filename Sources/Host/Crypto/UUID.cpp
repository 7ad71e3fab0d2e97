#include "Host/Crypto/UUID.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace host {

namespace {

// Random bytes are drawn from the kernel many identifiers at a time: one system call
// instead of the several libuuid makes for each identifier. A fork bumps the
// generation, so a child never hands out the bytes its parent will.
std::atomic<unsigned> forkGeneration{0};

void afterForkInChild() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct RandomPool {
    unsigned char bytes[1024];
    std::size_t next = sizeof(bytes);
    unsigned generation = 0;
};

thread_local RandomPool pool;

bool refill(RandomPool& p) {
    std::size_t filled = 0;
    while (filled < sizeof(p.bytes)) {
        const ssize_t got = ::getrandom(p.bytes + filled, sizeof(p.bytes) - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    p.next = 0;
    return true;
}

}  // namespace

UUID UUID::random() {
    static const bool forkWatched = ::pthread_atfork(nullptr, nullptr, afterForkInChild) == 0;
    UUID uuid;
    RandomPool& p = pool;
    const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
    if (p.generation != generation) {
        p.next = sizeof(p.bytes);
        p.generation = generation;
    }
    if (!forkWatched || (p.next + 16 > sizeof(p.bytes) && !refill(p))) {
        ::uuid_generate_random(uuid.bytes_.data());
        return uuid;
    }
    std::memcpy(uuid.bytes_.data(), p.bytes + p.next, 16);
    std::memset(p.bytes + p.next, 0, 16);
    p.next += 16;
    uuid.bytes_[6] = static_cast<std::uint8_t>((uuid.bytes_[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes_[8] = static_cast<std::uint8_t>((uuid.bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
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
