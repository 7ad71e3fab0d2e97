// The real `kestovy` executable against a scripted fake application.

#include "FakeCLIServer.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kestovy::test {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;

// The outcome of one run; exitCode stays -1 when the process did not exit normally, for example
// when a signal killed it.
struct RunResult {
    int exitCode = -1;
    std::string standardOutput;
    std::string standardError;  // both streams, in order, when merged
};

// Runs the binary with exactly `environment`, collecting its output until it exits.
RunResult runKestovy(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                     bool mergeStreams = false) {
    // Both pipes are O_CLOEXEC, so the child keeps only the dup2'd copies. The parent closes its
    // write ends right after spawning, so each read side sees EOF once the child's copies close.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so the binary never waits on the test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // When merged, stderr shares the stdout pipe, which keeps the two streams' interleaving in
    // order.
    posix_spawn_file_actions_adddup2(&actions, mergeStreams ? out[1] : err[1], 2);

    std::vector<std::string> argvStrings{KESTOVY_CLI_BINARY};
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The char* views point into argvStrings and envStrings, which must outlive the posix_spawn
    // call.
    for (auto& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    // Only the given variables are passed; nothing from the test process's own environment reaches
    // the binary.
    for (const auto& [key, value] : environment) envStrings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, KESTOVY_CLI_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) throw std::runtime_error("cannot start " KESTOVY_CLI_BINARY);

    RunResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // In merged mode the stdout pipe feeds standardError, so standardOutput stays empty and
    // standardError holds both streams; the err pipe then yields only EOF.
    std::string* sinks[2] = {mergeStreams ? &result.standardError : &result.standardOutput, &result.standardError};
    int open = 2;
    while (open > 0) {
        // Waits without a time-out; a hang-up also sets revents, and the read that then returns 0
        // closes that side.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // A negative fd makes poll ignore the entry from then on.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string infoVersion() {
    std::ifstream in(KESTOVY_INFO_JSON);
    // Throws when the file named by KESTOVY_INFO_JSON cannot be parsed or lacks the key.
    return nlohmann::json::parse(in).at("CFBundleShortVersionString").get<std::string>();
}

class KestovyBinaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Programs the binary starts detached are adopted by this process, so a test
        // can tell whether anything was started, and wait for it.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        fs::create_directories(dir_ / "home");
        // Only these four variables reach the binary. XDG_DATA_HOME under the scratch folder fixes
        // where the client looks for its socket, and KESTOVY_APP_PATH names a path that does not
        // exist unless a test swaps in makeFakeApp().
        environment_ = {{"PATH", "/usr/bin:/bin"},
                        {"HOME", (dir_ / "home").string()},
                        {"XDG_DATA_HOME", (dir_ / "data").string()},
                        {"KESTOVY_APP_PATH", (dir_ / "no-such-app").string()}};
    }

    // The socket location the binary derives from XDG_DATA_HOME; every FakeCLIServer in these
    // tests binds here.
    fs::path socketPath() const { return dir_ / "data/Kestovy/CLI/kestovy.sock"; }

    // A stand-in application that never listens: it records how it was started and exits.
    fs::path makeFakeApp() {
        const fs::path app = dir_ / "fake-app";
        // The script reads its own /proc stat, where the sixth field is the session id, and writes
        // its pid, that sid and the targets of fd 0 and fd 1 to "started", which the time-out test
        // parses.
        writeFile(app,
                  "#!/bin/sh\n"
                  "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat\n"
                  "echo \"$$ $sid $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1)\" > '" +
                      (dir_ / "started").string() + "'\n");
        ::chmod(app.c_str(), 0755);
        return app;
    }

    // True when some program was started and is now adopted by us.
    static bool anythingStarted() {
        errno = 0;
        // errno is cleared first so a stale ECHILD cannot decide the answer. WNOHANG gives ECHILD
        // only when this process has no children at all; 0 (still running) or a pid (exited, and
        // reaped by this very call) both count as started. This works only because SetUp made this
        // process a subreaper.
        return !(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
    }

    // Per-test scratch folder holding home, data, the fake app and its "started" record.
    TempDirectory dir_;
    std::map<std::string, std::string> environment_;
};

TEST_F(KestovyBinaryTest, NoSocketGivesTheOfflineSnapshot) {
    // With no socket file and no app at KESTOVY_APP_PATH, status answers from local facts with
    // exit 0 and launches nothing.
    const RunResult result = runKestovy({"status"}, environment_);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardOutput, R"({"app":{"installed":false,"reachable":false},"cli":{"channel":"release","version":")" +
                                         infoVersion() +
                                         R"("},"schema_version":1,"voice":{"os_supported":true}})"
                                         "\n");
    EXPECT_EQ(result.standardError, "");
    EXPECT_FALSE(anythingStarted());
}

TEST_F(KestovyBinaryTest, StatusOfAnInstalledApplicationThatIsNotRunningStartsNothing) {
    // An existing app path makes "installed" true, yet status must still not launch it.
    environment_["KESTOVY_APP_PATH"] = makeFakeApp().string();
    const RunResult result = runKestovy({"status"}, environment_);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.standardOutput.find(R"("app":{"installed":true,"reachable":false})"), std::string::npos)
        << result.standardOutput;
    EXPECT_FALSE(anythingStarted());
}

TEST_F(KestovyBinaryTest, NotFoundAnswerExits76) {
    FakeCLIServer server(socketPath(), [](const std::string& line) {
        return errorLine(requestID(line), -32004, "S404", "not_found");
    });
    const RunResult result = runKestovy({"recordings", "show", "S404"}, environment_);
    EXPECT_EQ(result.exitCode, 76);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "Recording was not found: S404\n");
    // The recorded line shows the client's first request id is 1, and the exact method and params
    // it sends.
    EXPECT_EQ(server.requests(),
              std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","method":"recordings.get","params":{"id":"S404"}})"});
}

// A channel the client does not know is a malformed line, refused before anything is
// asked; a track the recording lacks says so; a summary the application gave up on
// for its endpoint's silence is a time-out, in the application's words.
TEST_F(KestovyBinaryTest, ExportChannelsAndSummaryTimeOutsGiveTheirExitCodes) {
    const std::string id = "20250102-030405-1A2B3C4D";
    const std::string timedOut = "Summary could not be generated: the language model endpoint did not answer in time.";
    FakeCLIServer server(socketPath(), [&](const std::string& line) {
        const auto method = nlohmann::json::parse(line).at("method").get<std::string>();
        // The script chooses by method: summarize gets a timeout error, while every other request
        // gets a not_found error whose message is the id plus ": playback-mix".
        if (method == "recordings.summarize") return errorLine(requestID(line), -32000, timedOut, "timeout");
        return errorLine(requestID(line), -32004, id + ": playback-mix", "not_found");
    });
    const std::string out = (dir_ / "home/Downloads/").string();
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
        std::string standardError;
    } cases[] = {
        {{"recordings", "export", id, "all", out}, 64, "Unknown export channel: all. The channels are mic, speaker, "
                                                       "mic-clean, playback-mix, transcript, transcript-speakers, "
                                                       "summary.\n"},
        {{"recordings", "export", id, "mix", out}, 76, "Recording " + id + " does not have a playback-mix artifact.\n"},
        {{"recordings", "export", id, "playback-mix", out, "--overwrite"}, 76,
         "Recording " + id + " does not have a playback-mix artifact.\n"},
        // A recording that is not there is still said so.
        {{"recordings", "export", "20250101-000000-AAAAAAAA", "mix", out}, 76,
         "Recording was not found: " + id + ": playback-mix\n"},
        {{"recordings", "summarize", id}, 79, timedOut + "\n"},
    };
    for (const auto& c : cases) {
        const RunResult result = runKestovy(c.arguments, environment_);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.arguments[3];
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_TRUE(result.standardError.starts_with(c.standardError)) << result.standardError;
        // Usage text follows usage errors only, which exit 64; the other failures must not print
        // it.
        EXPECT_EQ(result.standardError.find("\nUsage:\n") != std::string::npos, c.exitCode == 64);
    }
    // The unknown channel never reached the application.
    ASSERT_EQ(server.requests().size(), 4u);
    // The first recorded request is the "mix" export, and its channel reaches the application as
    // "mix".
    EXPECT_EQ(nlohmann::json::parse(server.requests().front())["params"]["channel"], "mix");
}

TEST_F(KestovyBinaryTest, ProgressLinesComeInOrderBeforeTheResult) {
    FakeCLIServer server(socketPath(), [](const std::string& line) {
        const std::string id = std::to_string(requestID(line));
        // Each notification carries the request's id as request_id, and the result line comes
        // last.
        return std::string(R"({"jsonrpc":"2.0","method":"recordings.transcribe.progress","params":{"phase":"preparing","percent":5,"request_id":)") +
               id + "}}\n" +
               R"({"jsonrpc":"2.0","method":"recordings.transcribe.progress","params":{"channel":"mic","phase":"preprocessing_audio","percent":40,"request_id":)" +
               id + "}}\n" +
               R"({"jsonrpc":"2.0","method":"recordings.transcribe.diagnostic","params":{"message":"no speech","request_id":)" +
               id + R"(,"severity":"error"}})" + "\n" +
               R"({"jsonrpc":"2.0","method":"recordings.transcribe.progress","params":{"phase":"completed","percent":100,"request_id":)" +
               id + "}}\n" + resultLine(line, R"({"session_id":"S1","transcript":{"segments":[],"diagnostics":[]}})");
    });
    const RunResult result = runKestovy({"recordings", "transcribe", "S1"}, environment_, true);
    EXPECT_EQ(result.exitCode, 0);
    // Progress prints as phase and percent with the channel in brackets, and a diagnostic as
    // severity: message. The result's members come out sorted (diagnostics before segments),
    // although the fake sent segments first.
    EXPECT_EQ(result.standardError,
              "preparing 5%\n"
              "preprocessing_audio 40% [mic]\n"
              "error: no speech\n"
              "completed 100%\n"
              R"({"session_id":"S1","transcript":{"diagnostics":[],"segments":[]}})"
              "\n");
}

// The list prints the same bytes whatever form of the reply the application sent: its
// own form, passed through as it came, or any other that decodes alike (an older or
// another server's), decoded and encoded again. Large enough to arrive in many reads.
TEST_F(KestovyBinaryTest, TheListPrintsTheSameBytesForEveryFormOfTheReply) {
    nlohmann::json recordings = nlohmann::json::array();
    nlohmann::ordered_json reordered = nlohmann::ordered_json::array();
    // 3000 records make the reply large enough to span many reads of the client's socket.
    for (int i = 0; i < 3000; ++i) {
        const std::string id = "20250101-" + std::to_string(100000 + i) + "-AAAAAAAA";
        // The seconds run from 10 to 59, taken from i % 50.
        const std::string date = "2025-01-02T03:04:" + std::to_string(10 + i % 50) + "Z";
        nlohmann::json record = {{"created_at", date}, {"duration", 1800.0 + i * 0.25}, {"id", id},
                                 {"status", "ready"},  {"updated_at", date}};
        // Every seventh record has no title; titles mix non-ASCII text, quotes, a backslash, a
        // slash, control characters and an emoji, to exercise escaping.
        if (i % 7 != 0) record["title"] = std::to_string(i) + "日の録音 \"q\" \\ a/b \u0001\t 🎙️";
        recordings.push_back(record);
        // Same values in another member order, with an "extra" member the client does not know;
        // ordered_json keeps this insertion order.
        nlohmann::ordered_json other = {{"updated_at", date}, {"status", "ready"}, {"id", id}, {"extra", i}};
        if (record.contains("title")) other["title"] = record["title"];
        other["duration"] = record["duration"];
        other["created_at"] = date;
        reordered.push_back(other);
    }
    // The reference bytes: the default json type dumps keys sorted, and every form must print
    // exactly this plus a newline.
    const std::string result = nlohmann::json{{"recordings", recordings}}.dump();
    std::string escapedSlashes = result;
    // Rewrites each / as \/, a legal JSON escape the encoder never writes. Stepping by 2 moves
    // past the inserted backslash and the slash, so a/b becomes a\/b and each slash is escaped
    // once.
    for (std::size_t at = 0; (at = escapedSlashes.find('/', at)) != std::string::npos; at += 2) {
        escapedSlashes.insert(at, "\\");
    }
    const struct {
        const char* form;
        std::string result;
    } forms[] = {
        {"the application's own", result},
        {"another member order and an unknown member", nlohmann::ordered_json{{"recordings", reordered}}.dump()},
        {"escapes the encoder does not write", escapedSlashes},
    };
    for (const auto& form : forms) {
        // One server per form; the previous iteration's destructor has already removed the socket
        // file before this one binds.
        FakeCLIServer server(socketPath(), [&form](const std::string& line) { return resultLine(line, form.result); });
        const RunResult run = runKestovy({"recordings", "list"}, environment_);
        EXPECT_EQ(run.exitCode, 0) << form.form;
        EXPECT_EQ(run.standardOutput, result + "\n") << form.form;
        EXPECT_EQ(run.standardError, "") << form.form;
    }
}

// What the executable at `path` names to the dynamic loader (DT_NEEDED) and the names
// of its symbols, defined or wanted (.symtab and .dynsym).
struct ExecutableNames {
    std::vector<std::string> needed, symbols;
};

// Reads the whole file and walks the section headers by raw offsets, as a 64-bit ELF in host byte
// order. A file shorter than the ELF header yields needed = {"unreadable"}, which then fails the
// library checks instead of passing on empty lists.
ExecutableNames executableNames(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Elf64_Ehdr header{};
    if (image.size() < sizeof header) return {{"unreadable"}, {}};
    std::memcpy(&header, image.data(), sizeof header);
    const auto section = [&](std::size_t index) {
        Elf64_Shdr entry{};
        // Section header number index lies e_shentsize bytes apart from the others, starting at
        // e_shoff.
        std::memcpy(&entry, image.data() + header.e_shoff + index * header.e_shentsize, sizeof entry);
        return entry;
    };
    // Each entry of a section of `Entry`s, with the text its `name` points at.
    const auto eachEntry = [&]<class Entry>(const Elf64_Shdr& table, Entry, const auto& take) {
        const Elf64_Shdr strings = section(table.sh_link);
        for (std::size_t at = 0; at + sizeof(Entry) <= table.sh_size; at += sizeof(Entry)) {
            Entry entry{};
            std::memcpy(&entry, image.data() + table.sh_offset + at, sizeof entry);
            take(entry, [&](std::size_t name) { return std::string(image.data() + strings.sh_offset + name); });
        }
    };
    ExecutableNames names;
    for (std::size_t index = 0; index < header.e_shnum; ++index) {
        const Elf64_Shdr table = section(index);
        if (table.sh_type == SHT_DYNAMIC) {
            eachEntry(table, Elf64_Dyn{}, [&](const Elf64_Dyn& entry, const auto& text) {
                // A DT_NEEDED entry keeps the library name's string-table offset in d_val.
                if (entry.d_tag == DT_NEEDED) names.needed.push_back(text(entry.d_un.d_val));
            });
        } else if (table.sh_type == SHT_SYMTAB || table.sh_type == SHT_DYNSYM) {
            eachEntry(table, Elf64_Sym{}, [&](const Elf64_Sym& entry, const auto& text) {
                // Name offset 0 is the empty name, so unnamed symbols are skipped.
                if (entry.st_name != 0) names.symbols.push_back(text(entry.st_name));
            });
        }
    }
    return names;
}

// A command's time is mostly the client's start: it loads no simdjson and, outside the
// sanitizer builds, takes the C++ runtime statically, so only the C library is loaded.
// Its readers are the portable ones, by the link's choice and not the linker's: not a
// symbol of simdjson nor of the lazily loaded libraries' loading is in it.
TEST(KestovyBinary, LoadsOnlyTheCLibraryAndLinksNoSimdjsonNorLazilyLoadedLibrary) {
    const ExecutableNames names = executableNames(KESTOVY_CLI_BINARY);
    ASSERT_FALSE(names.needed.empty());
    for (const std::string& library : names.needed) {
        EXPECT_EQ(library.find("simdjson"), std::string::npos) << library;
#ifndef KESTOVY_SANITIZED_BUILD
        // Outside sanitizer builds, the only libraries needed may be libc, libm and the dynamic
        // loader.
        EXPECT_TRUE(library.starts_with("libc.so") || library.starts_with("libm.so") || library.starts_with("ld-linux"))
            << library;
#endif
    }
    ASSERT_FALSE(names.symbols.empty());
    for (const std::string& symbol : names.symbols) {
        EXPECT_EQ(symbol.find("simdjson"), std::string::npos) << symbol;
        EXPECT_EQ(symbol.find("kestovy_lazy"), std::string::npos) << symbol;
#ifndef KESTOVY_SANITIZED_BUILD
        // Strips an @version suffix, so versioned dynamic names compare by their plain name.
        const std::string plain = symbol.substr(0, symbol.find('@'));
        // Without any dlopen-family symbol, the binary cannot load a library at run time on its
        // own.
        EXPECT_TRUE(plain != "dlopen" && plain != "dlsym" && plain != "dlvsym" && plain != "dlmopen") << symbol;
#endif
    }
}

TEST_F(KestovyBinaryTest, OverlongSocketPathFailsWithoutStartingAnything) {
    environment_["KESTOVY_APP_PATH"] = makeFakeApp().string();
    // A 120-character folder pushes the socket path past the assert's bound of 103, so the client
    // must refuse before connecting or launching the fake app.
    const std::string data = (dir_ / std::string(120, 'd')).string();
    environment_["XDG_DATA_HOME"] = data;
    ASSERT_GT((fs::path(data) / "Kestovy/CLI/kestovy.sock").string().size(), 103u);
    const RunResult result = runKestovy({"recordings", "list"}, environment_);
    EXPECT_EQ(result.exitCode, 73);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "Kestovy app protocol error: Socket path is too long.\n");
    EXPECT_FALSE(anythingStarted());
}

TEST_F(KestovyBinaryTest, AnApplicationThatNeverListensTimesOutAfterTheRetryWindow) {
    environment_["KESTOVY_APP_PATH"] = makeFakeApp().string();
    const auto start = std::chrono::steady_clock::now();
    const RunResult result = runKestovy({"recordings", "list"}, environment_);
    // The client keeps retrying for at least five seconds before giving up with exit 79.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(result.exitCode, 79);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "Kestovy app connection timed out.\n");

    // The application was started once, detached: a session of its own, no terminal
    // or pipe of ours on its standard streams.
    int status = 0;
    // Blocks until the adopted app exits, which the fake app does right after writing its record;
    // afterwards no other child may remain.
    const pid_t app = ::waitpid(-1, &status, 0);
    ASSERT_GT(app, 0) << "nothing was started";
    EXPECT_FALSE(anythingStarted());
    std::istringstream record(readFile(dir_ / "started"));
    std::string pid, sid, input, output;
    record >> pid >> sid >> input >> output;
    EXPECT_EQ(pid, std::to_string(app));
    // A session id equal to the pid means the app leads a session of its own.
    EXPECT_EQ(sid, pid);
    EXPECT_EQ(input, "/dev/null");
    EXPECT_EQ(output, "/dev/null");
}

TEST_F(KestovyBinaryTest, APeerOfAnotherUserIsRefused) {
    fs::create_directories(socketPath().parent_path());
    ::chmod(socketPath().parent_path().c_str(), 0700);
    // Needs root for the child's uid switch. The folder is made with 0700 beforehand, and the
    // client must check the peer's credentials and refuse with 73 instead of waiting on a server
    // that never answers.
    const pid_t server = listenAsOtherUser(socketPath(), 65534);
    const RunResult result = runKestovy({"recordings", "list"}, environment_);
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    EXPECT_EQ(result.exitCode, 73);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "Kestovy app protocol error: Socket peer belongs to another user.\n");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::test
