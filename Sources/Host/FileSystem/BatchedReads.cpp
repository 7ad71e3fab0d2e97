// A large library's listing reads thousands of small files. Opened, read and closed
// one call at a time, each file costs five traps into the kernel, which on a virtual
// machine cost more than the work they ask for. Where the kernel has io_uring a batch
// of files costs two submissions and a stat per file.

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/FileSystem/FileSystemDetail.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace host {

namespace {

// Files per submission; the ring holds a read and a close for each.
constexpr std::size_t batchCapacity = 32;
constexpr unsigned ringEntries = 2 * batchCapacity;
// Longer paths are left to readFileAt (session paths are a few dozen bytes).
constexpr std::size_t batchPathCapacity = 256;

// Set once the kernel refused a ring, or a ring failed as it should not: threads made
// later do not ask again, and readFileAt reads everything from then on.
std::atomic<bool> ringsUnavailable{false};

// detail::failBatchedReadWaitAfter's fault: completions still to come before it.
std::atomic<long> completionsBeforeInjectedFault{-1};
std::atomic<int> injectedFault{0};

int injectedFaultNow() noexcept {
    if (completionsBeforeInjectedFault.load(std::memory_order_relaxed) < 0) return 0;
    if (completionsBeforeInjectedFault.fetch_sub(1, std::memory_order_relaxed) != 0) return 0;
    return injectedFault.load(std::memory_order_relaxed);
}

// Buffers a failed ring may still write into: the requests it took are beyond our
// reach, so their targets are kept for the process's life instead of freed.
void keepForTheKernel(std::string&& buffer) {
    static auto* const kept = new std::vector<std::string>;
    static std::mutex keeping;
    const std::lock_guard lock(keeping);
    kept->push_back(std::move(buffer));  // a move keeps a heap buffer where it is
}

// One per thread that reads in batches (the kernel wants one submitter per ring).
class SubmissionRing {
public:
    // The calling thread's ring, or nullptr where the kernel takes no batches (an old
    // kernel, or a sandbox refusing io_uring).
    static SubmissionRing* ofThisThread() noexcept {
        if (ringsUnavailable.load(std::memory_order_relaxed)) return nullptr;
        // Never closed once it failed (see keepForTheKernel).
        thread_local std::unique_ptr<SubmissionRing> ring;
        if (!ring) {
            std::unique_ptr<SubmissionRing> made(new (std::nothrow) SubmissionRing);
            if (!made || !made->open()) return nullptr;
            ring = std::move(made);
        }
        return ring.get();
    }

    SubmissionRing() = default;
    SubmissionRing(const SubmissionRing&) = delete;
    SubmissionRing& operator=(const SubmissionRing&) = delete;
    ~SubmissionRing() {
        if (opened_ && !failed_) io_uring_queue_exit(&ring_);
    }

    // Never null: a caller queues at most ringEntries between runs.
    io_uring_sqe* next() noexcept { return io_uring_get_sqe(&ring_); }

    // Submits what is queued and gives each of `count` completions to
    // `completed(userData, result)`; true once all have come. False when the ring
    // failed otherwise than by an interruption (a fault of this code or of the kernel):
    // the ring is then given up for good, and requests it took may still be writing
    // into their buffers.
    template <class Completed>
    [[nodiscard]] bool run(unsigned count, const Completed& completed) noexcept {
        if (failed_) return false;
        int submitted = io_uring_submit_and_wait(&ring_, count);
        while (submitted < 0 || io_uring_sq_ready(&ring_) > 0) {
            if (submitted < 0 && submitted != -EINTR && submitted != -EAGAIN && submitted != -EBUSY) {
                return fail();
            }
            submitted = io_uring_submit(&ring_);
        }
        while (count > 0) {
            io_uring_cqe* cqe = nullptr;
            int waited = io_uring_wait_cqe(&ring_, &cqe);
            if (const int fault = injectedFaultNow(); fault != 0) waited = fault;
            if (waited == -EINTR || waited == -EAGAIN) continue;
            if (waited < 0) return fail();
            completed(io_uring_cqe_get_data64(cqe), cqe->res);
            io_uring_cqe_seen(&ring_, cqe);
            --count;
        }
        return true;
    }

private:
    bool fail() noexcept {
        failed_ = true;
        ringsUnavailable.store(true, std::memory_order_relaxed);
        return false;
    }

    bool open() noexcept {
        int result = io_uring_queue_init(ringEntries, &ring_, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN);
        if (result == -EINVAL) result = io_uring_queue_init(ringEntries, &ring_, 0);  // a kernel before 6.0
        if (result < 0) {
            if (result == -ENOSYS || result == -EPERM || result == -EINVAL) {
                ringsUnavailable.store(true, std::memory_order_relaxed);
            }
            return false;
        }
        opened_ = true;
        io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
        const bool supported = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_OPENAT2) &&
                               io_uring_opcode_supported(probe, IORING_OP_READ) &&
                               io_uring_opcode_supported(probe, IORING_OP_CLOSE);
        if (probe != nullptr) io_uring_free_probe(probe);
        if (!supported) ringsUnavailable.store(true, std::memory_order_relaxed);
        return supported;
    }

    io_uring ring_{};
    bool opened_ = false;
    bool failed_ = false;
};

void readBatch(SubmissionRing& ring, int folderFd, std::span<FolderReader::BatchFile> files,
               std::uintmax_t maximumSize) noexcept {
    struct Slot {
        std::array<char, batchPathCapacity> path;
        int fd = -1;
        std::size_t size = 0;
    };
    std::array<Slot, batchCapacity> slots;

    // As readFileAt opens: the kernel refuses every symlink on the way and any step out
    // of the folder; O_NONBLOCK keeps a FIFO from holding the open.
    open_how how{};
    how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    unsigned opening = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string_view path = files[i].relativePath;
        if (path.size() >= batchPathCapacity || !detail::isPlainRelativePath(path)) continue;
        std::memcpy(slots[i].path.data(), path.data(), path.size());
        slots[i].path[path.size()] = '\0';
        io_uring_sqe* open = ring.next();
        io_uring_prep_openat2(open, folderFd, slots[i].path.data(), &how);
        io_uring_sqe_set_data64(open, i);
        ++opening;
    }
    if (opening == 0) return;
    // Opens write nothing of ours (the kernel copies the path as it takes the request);
    // descriptors a failed ring opened are lost.
    if (!ring.run(opening, [&slots](std::uint64_t i, int result) { slots[i].fd = result >= 0 ? result : -1; })) {
        return;
    }

    // Every descriptor opened is read and closed by the ring, or closed here.
    constexpr std::uint64_t closing = std::uint64_t{1} << 63;
    unsigned reading = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        Slot& slot = slots[i];
        if (slot.fd < 0) continue;
        struct stat info {};
        bool readable = ::fstat(slot.fd, &info) == 0 && S_ISREG(info.st_mode) &&
                        static_cast<std::uintmax_t>(info.st_size) <= maximumSize;
        if (readable) {
            try {
                // A byte more than the size: a file grown meanwhile reads long and is
                // left to readFileAt. Never the string's inner buffer, which a move
                // would not keep for a failed ring's late write.
                files[i].contents.reserve(std::max(static_cast<std::size_t>(info.st_size) + 1, sizeof(std::string)));
                files[i].contents.resize(static_cast<std::size_t>(info.st_size) + 1);
            } catch (const std::exception&) {
                readable = false;
            }
        }
        if (!readable) {
            ::close(slot.fd);
            slot.fd = -1;
            continue;
        }
        slot.size = static_cast<std::size_t>(info.st_size);
        files[i].identity = detail::identityOf(info);
        io_uring_sqe* read = ring.next();
        io_uring_prep_read(read, slot.fd, files[i].contents.data(), static_cast<unsigned>(slot.size + 1), 0);
        // Closed whatever the read gave.
        read->flags |= IOSQE_IO_HARDLINK;
        io_uring_sqe_set_data64(read, i);
        io_uring_sqe* close = ring.next();
        io_uring_prep_close(close, slot.fd);
        io_uring_sqe_set_data64(close, closing | i);
        reading += 2;
    }
    if (reading == 0) return;
    std::array<bool, batchCapacity> completed{};
    const bool ran = ring.run(reading, [&](std::uint64_t data, int result) {
        if ((data & closing) != 0) return;  // a read-only descriptor's close has nothing to tell
        completed[data] = true;
        FolderReader::BatchFile& file = files[data];
        file.read = result >= 0 && static_cast<std::size_t>(result) == slots[data].size;
        file.contents.resize(file.read ? slots[data].size : 0);
    });
    if (ran) return;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (slots[i].fd < 0 || completed[i]) continue;
        try {
            keepForTheKernel(std::move(files[i].contents));
        } catch (const std::exception&) {
            // With no memory to note it in, the buffer is dropped unnoted: still never freed.
            new (&files[i].contents) std::string;
        }
        files[i].contents = std::string();
    }
}

}  // namespace

void FolderReader::readFilesAt(std::span<BatchFile> files, std::uintmax_t maximumSize) const {
    for (BatchFile& file : files) file.read = false;
    if (fd_ < 0) return;
    SubmissionRing* ring = SubmissionRing::ofThisThread();
    if (ring == nullptr) return;
    for (std::size_t begin = 0; begin < files.size(); begin += batchCapacity) {
        readBatch(*ring, fd_, files.subspan(begin, std::min(batchCapacity, files.size() - begin)), maximumSize);
    }
}

namespace detail {

void failBatchedReadWaitAfter(long completions, int error) noexcept {
    injectedFault.store(error, std::memory_order_relaxed);
    completionsBeforeInjectedFault.store(completions, std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace host
