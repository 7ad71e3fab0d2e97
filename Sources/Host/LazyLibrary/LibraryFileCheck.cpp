/*
 * Predicts, before dlopen, whether a library or anything it needs in turn would be mapped from a
 * file shorter than its own headers claim. SearchPath copies the program's dlinfo search
 * directories and the plain entries of the loader cache, and marks where the loader's own
 * directories may begin. find lists the file each possible search order would pick for a name, and
 * inspect reads each file's ELF headers to judge it and to collect its DT_NEEDED names and search
 * paths. damage walks those needs breadth-first, skipping names already loaded, and returns the
 * first damage found. libraryFileDamage keeps the program's search path in a static and reports no
 * damage if judging throws.
 */
#include "Host/LazyLibrary/LibraryFileCheck.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <vector>

// The program's own header: a library of another class or machine is passed over by the
// loader, as it is here.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

namespace host::lazy {

namespace {

class File {
public:
    // O_NONBLOCK keeps the open itself from blocking on a FIFO. The size is recorded only for a
    // regular file, so size() and holds() assume isRegular().
    explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        struct stat status {};
        if (fd_ >= 0 && ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) size_ = static_cast<std::uint64_t>(status.st_size);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool isRegular() const { return size_.has_value(); }
    std::uint64_t size() const { return *size_; }
    // Written so no sum can overflow: with size 100, offset 90 and length 20, the test 90 <= 80
    // fails.
    bool holds(std::uint64_t offset, std::uint64_t length) const { return length <= size() && offset <= size() - length; }

    // pread may return short counts, so the loop continues; EINTR is retried, and zero bytes (a
    // file shrunk since fstat) fails.
    bool read(std::uint64_t offset, void* out, std::size_t length) const {
        if (!holds(offset, length)) return false;
        auto* bytes = static_cast<char*>(out);
        while (length > 0) {
            const ssize_t got = ::pread(fd_, bytes, length, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            bytes += got;
            offset += static_cast<std::uint64_t>(got);
            length -= static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    int fd_;
    std::optional<std::uint64_t> size_;
};

// damaged: mapping would touch bytes past the file's end. whole: the headers are in place and the
// Library has been filled in.
enum class Verdict {
    passedOver,  // missing or another machine's: the loader looks further
    refused,     // the loader stops with an error of its own, mapping nothing
    damaged,
    whole,
};

struct Library {
    std::string path;
    std::vector<std::string> needed;
    std::vector<std::string> rpath;  // the directories it searches for what it needs
    std::vector<std::string> runpath;
};

std::string named(const std::string& path) {
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    return error || real == path ? path : path + " (" + real.string() + ")";
}

// The entries of a DT_RPATH or DT_RUNPATH; $ORIGIN is the needer's folder, and an entry
// with another substitution is left out.
std::vector<std::string> searchEntries(std::string_view list, const std::string& path) {
    std::error_code error;
    const std::string origin = std::filesystem::canonical(path, error).parent_path().string();
    std::vector<std::string> entries;
    while (!list.empty()) {
        const std::size_t end = list.find(':');
        std::string entry(list.substr(0, end));
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
        for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
            for (std::size_t at = entry.find(token); at != std::string::npos; at = entry.find(token)) {
                entry.replace(at, std::strlen(token), origin);
            }
        }
        if (!entry.empty() && entry.find('$') == std::string::npos) entries.push_back(std::move(entry));
    }
    return entries;
}

// Missing or non-regular files and other class/machine files are passed over. A bad magic number
// or wrong header entry size is refused. Program headers, a PT_LOAD or the dynamic segment ending
// past the file's end count as damaged.
Verdict inspect(const std::string& path, Library& library, std::string& problem) {
    const File file(path);
    if (!file.isRegular()) return Verdict::passedOver;
    ElfW(Ehdr) header{};
    if (!file.read(0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return Verdict::refused;
    }
    if (header.e_ident[EI_CLASS] != __ehdr_start.e_ident[EI_CLASS] || header.e_machine != __ehdr_start.e_machine) {
        return Verdict::passedOver;
    }
    if (header.e_phentsize != sizeof(ElfW(Phdr))) return Verdict::refused;

    // Widened to 64 bits so a large e_phnum cannot overflow; used only in the message.
    const std::uint64_t headersEnd = header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
    std::vector<ElfW(Phdr)> segments(header.e_phnum);
    if (!file.read(header.e_phoff, segments.data(), segments.size() * sizeof(ElfW(Phdr)))) {
        problem = named(path) + " is cut short: it holds " + std::to_string(file.size()) + " bytes of the " +
                  std::to_string(headersEnd) + " its program headers need";
        return Verdict::damaged;
    }
    std::uint64_t needs = 0;
    const ElfW(Phdr)* dynamic = nullptr;
    for (const ElfW(Phdr)& segment : segments) {
        if (segment.p_type == PT_LOAD) {
            const std::uint64_t end = segment.p_offset + segment.p_filesz;
            // An end that wraps around becomes UINT64_MAX, so it is always judged past the file's
            // end.
            needs = end < segment.p_offset ? UINT64_MAX : std::max(needs, end);
        } else if (segment.p_type == PT_DYNAMIC) {
            dynamic = &segment;
        }
    }
    if (needs > file.size()) {
        problem = named(path) + " is cut short: it holds " + std::to_string(file.size()) + " bytes of the " +
                  std::to_string(needs) + " its segments need";
        return Verdict::damaged;
    }

    library.path = path;
    if (dynamic == nullptr) return Verdict::whole;
    if (!file.holds(dynamic->p_offset, dynamic->p_filesz)) {
        problem = named(path) + " is cut short: its dynamic section lies past its end";
        return Verdict::damaged;
    }
    // Rounds down to whole entries.
    std::vector<ElfW(Dyn)> entries(dynamic->p_filesz / sizeof(ElfW(Dyn)));
    if (!file.read(dynamic->p_offset, entries.data(), entries.size() * sizeof(ElfW(Dyn)))) return Verdict::refused;
    std::uint64_t stringsAddress = 0;
    std::uint64_t stringsSize = 0;
    std::vector<std::uint64_t> needed;
    std::optional<std::uint64_t> rpath;
    std::optional<std::uint64_t> runpath;
    for (const ElfW(Dyn)& entry : entries) {
        // DT_NULL ends the table; entries after it are ignored.
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_STRTAB) stringsAddress = entry.d_un.d_ptr;
        if (entry.d_tag == DT_STRSZ) stringsSize = entry.d_un.d_val;
        if (entry.d_tag == DT_NEEDED) needed.push_back(entry.d_un.d_val);
        if (entry.d_tag == DT_RPATH) rpath = entry.d_un.d_val;
        if (entry.d_tag == DT_RUNPATH) runpath = entry.d_un.d_val;
    }
    // The string table is named by its address once mapped; the segment holding it says
    // where it lies in the file.
    std::string strings;
    // Finds the PT_LOAD segment holding the table's address and converts it to a file offset.
    // Tables over 1 << 26 (67,108,864) bytes are skipped, and a failed read leaves no names.
    for (const ElfW(Phdr)& segment : segments) {
        if (segment.p_type == PT_LOAD && stringsAddress >= segment.p_vaddr &&
            stringsAddress - segment.p_vaddr < segment.p_filesz && stringsSize <= (std::uint64_t{1} << 26)) {
            strings.resize(stringsSize);
            if (!file.read(segment.p_offset + (stringsAddress - segment.p_vaddr), strings.data(), strings.size())) {
                strings.clear();
            }
            break;
        }
    }
    // An offset past the table gives empty; std::string's trailing NUL stops a name not terminated
    // inside the table.
    auto text = [&](std::uint64_t offset) -> std::string_view {
        if (offset >= strings.size()) return {};
        return std::string_view(strings.c_str() + offset);
    };
    for (const std::uint64_t offset : needed) {
        if (!text(offset).empty()) library.needed.emplace_back(text(offset));
    }
    // A DT_RUNPATH makes the loader ignore DT_RPATH, so only one of the two is kept.
    if (runpath) library.runpath = searchEntries(text(*runpath), path);
    else if (rpath) library.rpath = searchEntries(text(*rpath), path);
    return Verdict::whole;
}

// Where the program's dlopen looks for a soname: the directories dlinfo lists, in the
// loader's order, and the cache it reads between the program's own directories (RPATH,
// LD_LIBRARY_PATH, RUNPATH) and its own ones, which come last.
struct SearchPath {
    std::vector<std::string> directories;
    std::vector<std::pair<std::string, std::string>> cache;  // soname and file, in the cache's order
    // The loader's own directories start at `directories[b]` for some b from
    // `systemFrom` on: it cannot say how many it added, and a directory of LD_LIBRARY_PATH
    // may be named as one of them (/usr/lib32).
    std::size_t systemFrom = 0;

    // Walks back from the end while directories look like the loader's own: a root itself, the
    // root plus "64" or "32", or one level below it. For [/opt/a, /usr/lib/x86_64-linux-gnu, /lib,
    // /usr/lib], systemFrom is 1.
    static SearchPath of(LibrarySearchPath given) {
        SearchPath search;
        search.directories = std::move(given.directories);
        search.cache = std::move(given.cache);
        auto isSystem = [&](const std::string& directory) {
            for (std::string_view root : given.systemRoots) {
                if (directory.rfind(root, 0) != 0) continue;
                const std::string_view rest = std::string_view(directory).substr(root.size());
                if (rest.empty() || rest == "64" || rest == "32" ||
                    (rest.front() == '/' && rest.find('/', 1) == std::string_view::npos)) {
                    return true;
                }
            }
            return false;
        };
        search.systemFrom = search.directories.size();
        while (search.systemFrom > 0 && isSystem(search.directories[search.systemFrom - 1])) --search.systemFrom;
        return search;
    }

    static LibrarySearchPath ofProgram() {
        return LibrarySearchPath{programDirectories(), loaderCache(), {"/lib", "/usr/lib"}};
    }

private:
    // dlopen(nullptr) gives the program's handle. dlinfo first reports the needed size, then fills
    // storage aligned for Dl_serinfo; the extra element covers the division rounding down.
    static std::vector<std::string> programDirectories() {
        std::vector<std::string> directories;
        void* program = ::dlopen(nullptr, RTLD_LAZY);
        if (program == nullptr) return directories;
        Dl_serinfo size{};
        if (::dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0) {
            std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
            auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
            info->dls_size = size.dls_size;
            info->dls_cnt = size.dls_cnt;
            if (::dlinfo(program, RTLD_DI_SERINFO, info) == 0) {
                const Dl_serpath* paths = info->dls_serpath;
                for (unsigned i = 0; i < info->dls_cnt; ++i) directories.emplace_back(paths[i].dls_name);
            }
        }
        ::dlclose(program);
        return directories;
    }

    // The plain entries of glibc's cache (format 1.1); those for CPU-specific
    // subfolders, which the loader may prefer, are not followed.
    static std::vector<std::pair<std::string, std::string>> loaderCache() {
        // The file is capped at 64 MiB and read whole. Its header is 48 bytes with the entry count
        // at offset 20, followed by 24-byte entries. Each entry's name and file are offsets into
        // the whole file, taken at +4 and +8.
        std::vector<std::pair<std::string, std::string>> entries;
        const File file("/etc/ld.so.cache");
        constexpr std::string_view magic = "glibc-ld.so.cache1.1";
        constexpr std::uint64_t headerSize = 48;
        constexpr std::uint64_t entrySize = 24;
        if (!file.isRegular() || file.size() > (std::uint64_t{1} << 26)) return entries;
        std::string bytes(file.size(), '\0');
        if (!file.read(0, bytes.data(), bytes.size()) || bytes.compare(0, magic.size(), magic) != 0 ||
            bytes.size() < headerSize) {
            return entries;
        }
        auto field = [&](std::uint64_t offset, auto value) {
            std::memcpy(&value, bytes.data() + offset, sizeof value);
            return value;
        };
        const std::uint64_t count = field(20, std::uint32_t{});
        // Refuses a count whose entries would not fit after the header.
        if (count > (bytes.size() - headerSize) / entrySize) return entries;
        auto text = [&](std::uint32_t offset) -> std::string {
            if (offset >= bytes.size()) return {};
            return std::string(bytes.c_str() + offset);
        };
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t at = headerSize + i * entrySize;
            // Entries with a nonzero 64-bit field at +16 are the CPU-specific ones and are
            // skipped.
            if (field(at + 16, std::uint64_t{}) != 0) continue;
            std::string key = text(field(at + 4, std::uint32_t{}));
            std::string value = text(field(at + 8, std::uint32_t{}));
            if (!key.empty() && !value.empty()) entries.emplace_back(std::move(key), std::move(value));
        }
        return entries;
    }
};

struct Wanted {
    std::string name;
    std::string neededBy;  // empty for the library asked for
    std::vector<std::string> rpath;
    std::vector<std::string> runpath;
};

struct Found {
    Verdict verdict = Verdict::passedOver;
    Library library;
    std::string problem;
};

// The files the loader may map for `wanted`, each judged once: one for a path; for a
// soname the first the loader finds in each order it may search in.
std::vector<Found> find(const Wanted& wanted, const SearchPath& search) {
    std::vector<Found> found;
    std::map<std::string, std::size_t> judged;  // path → its place in `found`
    auto judge = [&](const std::string& path) -> const Found& {
        const auto [at, added] = judged.emplace(path, found.size());
        if (added) {
            Found file;
            file.verdict = inspect(path, file.library, file.problem);
            found.push_back(std::move(file));
        }
        return found[at->second];
    };
    if (wanted.name.find('/') != std::string::npos) {
        judge(wanted.name);
        return found;
    }
    std::set<std::size_t> chosen;
    auto firstIn = [&](const std::vector<std::string>& directories, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const std::string path = directories[i] + "/" + wanted.name;
            if (judge(path).verdict != Verdict::passedOver) return std::optional(judged.at(path));
        }
        return std::optional<std::size_t>{};
    };
    const std::vector<std::string>& directories = search.directories;
    for (std::size_t system = search.systemFrom; system <= directories.size(); ++system) {
        std::optional<std::size_t> choice = firstIn(wanted.rpath, 0, wanted.rpath.size());
        if (!choice) choice = firstIn(directories, 0, system);
        if (!choice) choice = firstIn(wanted.runpath, 0, wanted.runpath.size());
        for (auto entry = search.cache.begin(); !choice && entry != search.cache.end(); ++entry) {
            if (entry->first != wanted.name) continue;
            if (judge(entry->second).verdict != Verdict::passedOver) choice = judged.at(entry->second);
        }
        if (!choice) choice = firstIn(directories, system, directories.size());
        if (choice) chosen.insert(*choice);
    }
    std::vector<Found> candidates;
    // Moving out is safe since chosen holds distinct indices; results keep the order in which
    // files were first judged.
    for (const std::size_t index : chosen) candidates.push_back(std::move(found[index]));
    return candidates;
}

// RTLD_NOLOAD yields a handle only for a library already loaded; dlclose drops the reference this
// call took.
bool isLoaded(const std::string& name) {
    // Opens and reads the headers of a file not loaded yet, but never maps it.
    void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

// Each name is searched with its needer's rpath and runpath, so seen is keyed by name and needer
// path. Only whole candidates are expanded; the first damaged one ends the walk, naming its needer
// when there is one.
std::optional<std::string> damage(const std::string& name, const SearchPath& search) {
    if (isLoaded(name)) return std::nullopt;
    std::set<std::pair<std::string, std::string>> seen;  // a name, and the needer whose paths find it
    std::deque<Wanted> pending{{name, {}, {}, {}}};
    for (; !pending.empty(); pending.pop_front()) {
        const Wanted& wanted = pending.front();
        if (!wanted.neededBy.empty() && isLoaded(wanted.name)) continue;
        std::vector<Found> candidates = find(wanted, search);
        for (const Found& candidate : candidates) {
            if (candidate.verdict == Verdict::damaged) {
                return wanted.neededBy.empty() ? candidate.problem
                                               : candidate.problem + ", and " + wanted.neededBy + " needs it";
            }
        }
        for (Found& candidate : candidates) {
            if (candidate.verdict != Verdict::whole) continue;
            const Library& library = candidate.library;
            for (const std::string& dependency : library.needed) {
                if (seen.emplace(dependency, library.path).second) {
                    pending.push_back({dependency, library.path, library.rpath, library.runpath});
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> libraryFileDamage(const std::string& name) noexcept {
    try {
        // Read once: the program's search directories are fixed at its start, and a cache
        // rewritten since (an upgrade) still names the same sonames in the same folders.
        static const SearchPath search = SearchPath::of(SearchPath::ofProgram());
        return damage(name, search);
    } catch (const std::exception&) {
        // Out of memory while judging: dlopen decides, as before.
    }
    return std::nullopt;
}

// Uses the given search path on each call, with nothing cached; any exception again yields no
// damage.
std::optional<std::string> libraryFileDamage(const std::string& name, LibrarySearchPath search) noexcept {
    try {
        return damage(name, SearchPath::of(std::move(search)));
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace host::lazy
