// kestovy-app as a user starts it, driven by the real kestovy client.

#include "Support/MeetingSpeech.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestovy::test {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

// Exit code and both captured output streams of a finished child; exitCode stays -1 when the child
// did not exit normally, e.g. when it was killed by a signal.
struct RunResult {
    int exitCode = -1;
    std::string standardOutput;
    std::string standardError;
};

// Starts program with exactly the given arguments and environment, nothing inherited from the
// test's environment. Standard input comes from /dev/null, and standard output and error go to the
// given descriptors. Returns the child's pid, or throws if it cannot start.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment, int output, int error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as standard input, a child that reads input sees end of file at once instead
    // of waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, error, 2);
    // argv[0] is the program path. argv and envp point into these string vectors, which must
    // outlive the posix_spawn call.
    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    // std::map orders the variables by key, and each becomes a KEY=value entry.
    for (const auto& [key, value] : environment) envStrings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno; the file actions are destroyed
    // whether or not it succeeded.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
    return pid;
}

// Blocks until the child ends. A child ended by a signal maps to -1, so a crash never counts as
// exit 0.
int exitCodeOf(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a child to completion, reading its standard output and error at the same time, and returns
// both with the exit code.
RunResult run(const std::string& program, const std::vector<std::string>& arguments,
              const std::map<std::string, std::string>& environment) {
    int out[2], err[2];
    // O_CLOEXEC keeps the read ends out of the child. The write ends still reach it as descriptors
    // 1 and 2, because dup2 does not copy the close-on-exec flag.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // After the spawn the parent closes its copies of the write ends; otherwise read would never
    // see end of file once the child exits.
    const pid_t pid = spawn(program, arguments, environment, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    RunResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.standardOutput, &result.standardError};
    // Both pipes are drained through poll, so a child filling one pipe while the test waits on the
    // other cannot deadlock. The loop ends once both pipes have reached end of file or an error.
    for (int open = 2; open > 0;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe is marked with fd -1, which poll ignores; revents 0 means nothing is
            // ready on that pipe.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // Data is appended. End of file (n == 0), or a read error other than EINTR, closes
            // that pipe and counts it off; EINTR leaves the pipe for the next poll.
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // The child is waited for only after both pipes have closed.
    result.exitCode = exitCodeOf(pid);
    return result;
}

// Tells whether something accepts connections on the Unix socket path right now; a missing socket
// file gives false.
bool answers(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Each test gets a fresh temporary home, starts the app binary in it with the command-line
// interface enabled, and waits until the app's socket answers. TearDown stops the app unless a
// test has already reaped it.
class KestovyAppBinaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "home/Downloads");
        // A minimal fixed environment: a temporary HOME so all app data lands under dir_, the
        // offscreen Qt platform so no display is needed, and KESTOVY_APP_PATH set to a path that
        // does not exist.
        environment_ = {{"PATH", "/usr/bin:/bin"},
                        {"HOME", (dir_ / "home").string()},
                        {"QT_QPA_PLATFORM", "offscreen"},
                        {"KESTOVY_APP_PATH", (dir_ / "no-such-app").string()}};
        // The app's standard output and error both go to app.log, which failing assertions print.
        log_ = ::open((dir_ / "app.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        // The app inherits a umask that is not the usual 022, so exports show they honour it.
        const mode_t previousMask = ::umask(027);
        // The umask is changed only around the spawn, so the child inherits 027 while the test
        // process gets its own mask back.
        app_ = spawn(KESTOVY_APP_BINARY, {"-KestovyCLIEnabled", "YES"}, environment_, log_, log_);
        ::umask(previousMask);
        // Waits for a process to come up; its own start is what is being tested.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls every 20 ms for up to 30 s; the socket lives under the temporary HOME, so it
        // answers only once this app instance is up.
        while (!answers(socketPath())) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << readFile(dir_ / "app.log");
            ::poll(nullptr, 0, 20);
        }
    }

    void TearDown() override {
        // app_ is -1 once a test has sent SIGTERM and waited itself, so the pid is never signalled
        // or waited for twice.
        if (app_ > 0) {
            ::kill(app_, SIGTERM);
            exitCodeOf(app_);
        }
        ::close(log_);
    }

    // The socket path under the temporary HOME, where the client and the app meet.
    fs::path socketPath() const { return dir_ / "home/.local/share/Kestovy/CLI/kestovy.sock"; }
    fs::path downloads() const { return dir_ / "home/Downloads"; }

    // Runs the client with the same environment as the app, so both resolve the same socket under
    // HOME.
    RunResult kestovy(const std::vector<std::string>& arguments) { return run(KESTOVY_CLI_BINARY, arguments, environment_); }

    // Each fixture owns a new temporary directory, which holds the app's home and its log.
    TempDirectory dir_;
    std::map<std::string, std::string> environment_;
    int log_ = -1;
    pid_t app_ = -1;
};

TEST_F(KestovyAppBinaryTest, StatusListShowAndDeleteFromTheCommandLine) {
    // A fresh home must report the app reachable with no recordings, and the recordings directory
    // must exist after start.
    RunResult result = kestovy({"status"});
    ASSERT_EQ(result.exitCode, 0) << result.standardError;
    const json status = json::parse(result.standardOutput);
    EXPECT_EQ(status["app"]["reachable"], true);
    EXPECT_TRUE(status["app"].contains("version"));
    EXPECT_TRUE(status["app"].contains("build"));
    EXPECT_EQ(status["voice"]["recording_count"], 0);
    EXPECT_TRUE(fs::is_directory(dir_ / "home/.local/share/Kestovy/Recordings"));

    result = kestovy({"recordings", "list"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardOutput, "{\"recordings\":[]}\n");

    // An unknown well-formed id and a malformed id give different exit codes and messages; '..' is
    // refused as an invalid id rather than reported missing.
    result = kestovy({"recordings", "show", "20250101-000000-AAAAAAAA"});
    EXPECT_EQ(result.exitCode, 76);
    EXPECT_EQ(result.standardError, "Recording was not found: 20250101-000000-AAAAAAAA\n");
    result = kestovy({"recordings", "show", ".."});
    EXPECT_EQ(result.exitCode, 77);
    EXPECT_EQ(result.standardError, "Invalid session ID: ..\n");
    result = kestovy({"recordings", "delete", "20250101-000000-AAAAAAAA"});
    EXPECT_EQ(result.exitCode, 76);
}

// The libraries of the application's heavy work load when that work first runs: a start
// that answers the command line maps none of them (OpenBLAS alone started a spinning
// thread per core as it loaded).
TEST_F(KestovyAppBinaryTest, TheStartLoadsNoHeavyLibraryUntilItsWorkRuns) {
    // Reads the app's memory map afresh on each call, so a library mapped by a later command is
    // seen.
    const auto mapped = [this](const std::string& library) {
        return readFile("/proc/" + std::to_string(app_) + "/maps").find(library) != std::string::npos;
    };
    ASSERT_EQ(kestovy({"status"}).exitCode, 0);
    // The Qt core library must be mapped, which shows the map belongs to the running app. None of
    // the listed media, speech and linear-algebra libraries may be mapped after a status call.
    ASSERT_TRUE(mapped("libQt6Core"));
    for (const char* library : {"libopenblas", "libblas", "liblapack", "libavformat", "libavcodec", "libswresample",
                                "libpocketsphinx", "libsphinxbase", "libtorch"}) {
        EXPECT_FALSE(mapped(library)) << library;
    }

    // sox writes one second of a 440 Hz tone at 16 kHz, mono, 16-bit, as the file to import.
    ASSERT_EQ(run("/usr/bin/sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", (downloads() / "a.wav").string(),
                                   "synth", "1", "sine", "440"},
                  environment_)
                  .exitCode,
              0);
    const RunResult result = kestovy({"recordings", "import", (downloads() / "a.wav").string(), "--no-transcribe"});
    ASSERT_EQ(result.exitCode, 0) << result.standardError;
    // After an import, libavformat must be mapped, so loading happens when the work first runs.
    EXPECT_TRUE(mapped("libavformat"));
}

TEST_F(KestovyAppBinaryTest, ImportExportAndDeleteEndToEnd) {
    ASSERT_EQ(run("/usr/bin/sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", (downloads() / "a.wav").string(),
                                   "synth", "1", "sine", "440"},
                  environment_)
                  .exitCode,
              0);
    RunResult result = kestovy({"recordings", "import", (downloads() / "a.wav").string(), "--no-transcribe"});
    ASSERT_EQ(result.exitCode, 0) << result.standardError;
    const json imported = json::parse(result.standardOutput);
    const std::string id = imported["id"];
    // The import reply holds only id and status, and with --no-transcribe the status is ready at
    // once.
    EXPECT_EQ(imported, json({{"id", id}, {"status", "ready"}}));

    result = kestovy({"recordings", "list"});
    const json listed = json::parse(result.standardOutput)["recordings"];
    ASSERT_EQ(listed.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : listed[0].items()) keys.push_back(key);
    // nlohmann::json's default object type yields keys in sorted order, so this fixes the exact
    // set of listed fields.
    EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "duration", "id", "status", "title", "updated_at"}));
    // One second of audio at 16 kHz must report a duration of exactly 1.0.
    EXPECT_EQ(listed[0]["duration"], 1.0);

    result = kestovy({"recordings", "show", id});
    // show wraps the same record under a metadata key.
    EXPECT_EQ(json::parse(result.standardOutput), json({{"metadata", listed[0]}}));

    result = kestovy({"recordings", "export", id, "mic", (downloads() / "out.wav").string()});
    ASSERT_EQ(result.exitCode, 0) << result.standardError;
    const json exported = json::parse(result.standardOutput);
    EXPECT_EQ(exported["out_path"], (downloads() / "out.wav").string());
    // bytes_written must equal the size of the file on disk.
    EXPECT_EQ(exported["bytes_written"], static_cast<std::int64_t>(fs::file_size(downloads() / "out.wav")));
    // A folder that does not exist yet, an existing folder, a file name: every export
    // lands where asked, in ALAC, with the mode the app's umask (027 here) leaves.
    const std::string mic = id + "-mic.m4a";
    // A path ending in '/' names a folder to create, an existing folder receives '<id>-mic.m4a',
    // and any other path is used as the file name.
    const struct {
        std::string argument;
        fs::path written;
    } destinations[] = {
        {(downloads() / "new").string() + "/", downloads() / "new" / mic},
        {downloads().string(), downloads() / mic},
        {(downloads() / "named.m4a").string(), downloads() / "named.m4a"},
    };
    for (const auto& destination : destinations) {
        result = kestovy({"recordings", "export", id, "mic", destination.argument});
        ASSERT_EQ(result.exitCode, 0) << destination.argument << ": " << result.standardError;
        EXPECT_EQ(json::parse(result.standardOutput)["out_path"], destination.written.string());
        const RunResult probe = run("/usr/bin/ffprobe",
                                    {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name",
                                     "-of", "csv=p=0", destination.written.string()},
                                    environment_);
        EXPECT_EQ(probe.standardOutput, "alac\n") << destination.argument;
        // 0640 (owner read and write, group read): the inherited 027 mask has cleared group write
        // and every bit for others.
        EXPECT_EQ(fs::status(destination.written).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
            << destination.argument;
    }
    EXPECT_EQ(fs::status(downloads() / "out.wav").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // A destination outside the allowed output folders is refused with exit 73 and the
    // protocol-error message; dir_ is refused even though the Downloads folder inside it is
    // allowed.
    result = kestovy({"recordings", "export", id, "mic", (dir_ / "out.wav").string()});
    EXPECT_EQ(result.exitCode, 73);
    EXPECT_EQ(result.standardError,
              "Kestovy app protocol error: Output path must be inside an allowed CLI output directory.\n");

    result = kestovy({"recordings", "delete", id});
    // Delete echoes the id, and the list is empty afterwards.
    EXPECT_EQ(result.standardOutput, "{\"id\":\"" + id + "\"}\n");
    EXPECT_EQ(kestovy({"recordings", "list"}).standardOutput, "{\"recordings\":[]}\n");
}

TEST_F(KestovyAppBinaryTest, LongOperationsAnswerWhyTheyCannotRun) {
    ASSERT_EQ(run("/usr/bin/sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", (downloads() / "a.wav").string(),
                                   "synth", "1", "sine", "440"},
                  environment_)
                  .exitCode,
              0);
    // Each refusal hits a distinct check, each with its own message: a file outside the input
    // folders, a symbolic link in Downloads that points outside, and a file that is not .wav.
    fs::copy_file(downloads() / "a.wav", dir_ / "outside.wav");
    fs::create_symlink(dir_ / "outside.wav", downloads() / "link.wav");
    writeFile(downloads() / "a.mp3", "not a wav");
    const std::pair<fs::path, std::string> refusals[] = {
        {dir_ / "outside.wav", "Transcription source path must be inside an allowed CLI input directory."},
        {downloads() / "link.wav", "Transcription source cannot be a symbolic link."},
        {downloads() / "a.mp3", "Ephemeral transcription source must be a .wav file."},
    };
    for (const auto& [path, message] : refusals) {
        const RunResult result = kestovy({"transcribe", path.string()});
        EXPECT_EQ(result.exitCode, 73) << path;
        EXPECT_EQ(result.standardError, "Kestovy app protocol error: " + message + "\n");
    }

    RunResult result = kestovy({"recordings", "import", (downloads() / "a.wav").string(), "--no-transcribe"});
    ASSERT_EQ(result.exitCode, 0) << result.standardError;
    const std::string id = json::parse(result.standardOutput)["id"];
    // Summarizing a recording imported without a transcript fails with exit 77 after printing one
    // progress line to standard error.
    result = kestovy({"recordings", "summarize", id});
    EXPECT_EQ(result.exitCode, 77);
    EXPECT_EQ(result.standardError, "preparing 5%\nTranscript is missing\n");  // the run's progress, then why
    // A refused summary must leave no summary.json behind.
    EXPECT_FALSE(fs::exists(dir_ / "home/.local/share/Kestovy/Recordings" / id / "summary.json"));
    result = kestovy({"recordings", "repair-mic-clean", id});
    EXPECT_EQ(result.exitCode, 77);
    // repair-mic-clean refuses because only the mic track was imported.
    EXPECT_EQ(result.standardError, "Speaker audio is missing for recording " + id + ".\n");
    // An unknown id gives 76 here, as it does for show and delete.
    result = kestovy({"recordings", "summarize", "20250101-000000-AAAAAAAA"});
    EXPECT_EQ(result.exitCode, 76);
}

// One transcript segment, read either from the client's reply or from the stored transcript file;
// the two sources use different field names.
struct TimedText {
    std::string channel;
    double start = 0;
    double end = 0;
    std::string text;
};

// What a user reads of a long transcript: no two segments of a channel overlap, every
// word is one the recogniser knows (glued words are not), and it is as accurate as
// pocketsphinx alone on the same audio.
void expectSoundTranscript(std::vector<TimedText> segments, const std::vector<std::string>& reference,
                           double bareRate, const std::string& source) {
    ASSERT_FALSE(segments.empty()) << source.substr(0, 2000);
    // Sorting by channel, then by start time, puts each channel's segments in order; stable_sort
    // keeps equal starts in input order.
    std::stable_sort(segments.begin(), segments.end(), [](const TimedText& a, const TimedText& b) {
        return a.channel != b.channel ? a.channel < b.channel : a.start < b.start;
    });
    std::string text;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        text += segments[i].text + " ";
        // Only consecutive segments of the same channel are compared, so segments of different
        // channels may overlap.
        if (i > 0 && segments[i - 1].channel == segments[i].channel) {
            EXPECT_LE(segments[i - 1].end, segments[i].start) << segments[i - 1].text << " | " << segments[i].text;
        }
    }
    const std::vector<std::string> words = spokenWords(text);
    for (const std::string& word : words) EXPECT_TRUE(pocketSphinxVocabulary().contains(word)) << word;
    // bareRate + 0.03 allows a word error rate three percentage points above bare pocketsphinx on
    // the same audio.
    EXPECT_LE(wordErrorRate(reference, words), bareRate + 0.03) << text;
}

TEST_F(KestovyAppBinaryTest, AThreeMinuteMeetingTranscribesSoundlyFromTheCommandLineAndTheLibrary) {
    // The reference words are built from the same copy count as the audio clip.
    constexpr int copies = 5;
    const fs::path meeting = downloads() / "meeting.wav";
    makeMeetingClip(meeting, copies);
    const std::vector<std::string> reference = spokenWords(meetingReference(copies));
    // The bar is the bare pocketsphinx rate on this exact file, not a fixed number.
    const double bareRate = wordErrorRate(reference, spokenWords(barePocketSphinxTranscript(meeting)));

    RunResult result = kestovy({"transcribe", meeting.string()});
    ASSERT_EQ(result.exitCode, 0) << result.standardError;
    std::vector<TimedText> printed;
    const json reply = json::parse(result.standardOutput);
    // The client reply uses snake_case keys and the stored file camelCase; both map to TimedText,
    // so one check covers both paths.
    for (const json& segment : reply["transcript"]["segments"]) {
        printed.push_back({segment["channel"], segment["start_seconds"], segment["end_seconds"], segment["text"]});
    }
    expectSoundTranscript(printed, reference, bareRate, result.standardOutput);

    result = kestovy({"recordings", "import", meeting.string(), "--no-transcribe"});
    ASSERT_EQ(result.exitCode, 0) << result.standardError;
    const std::string id = json::parse(result.standardOutput)["id"];
    // Transcribing a stored recording writes transcript.json into its session folder, which the
    // test then reads directly.
    result = kestovy({"recordings", "transcribe", id});
    ASSERT_EQ(result.exitCode, 0) << result.standardError;
    std::vector<TimedText> stored;
    const std::string storedText = readFile(dir_ / "home/.local/share/Kestovy/Recordings" / id / "transcript.json");
    const json transcript = json::parse(storedText);
    for (const json& segment : transcript["segments"]) {
        stored.push_back({segment["channelID"], segment["startTime"], segment["endTime"], segment["text"]});
    }
    expectSoundTranscript(stored, reference, bareRate, storedText);
}

// A script that runs the client many times at once loses no request: clients beyond
// the server's eight connections wait for a slot instead of being closed unanswered.
TEST_F(KestovyAppBinaryTest, AHundredParallelStatusCallsAreAllAnswered) {
    std::vector<std::pair<pid_t, int>> running;
    // All 100 clients start before any output is read, so they reach the app at once; each has one
    // pipe for both output and error.
    for (int i = 0; i < 100; ++i) {
        int output[2];
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        // The write end is closed in the parent right after the spawn, so the read below sees end
        // of file when that client exits.
        running.emplace_back(spawn(KESTOVY_CLI_BINARY, {"status"}, environment_, output[1], output[1]), output[0]);
        ::close(output[1]);
    }
    int answered = 0;
    for (const auto& [pid, output] : running) {
        std::string text;
        char buffer[4096];
        // Each pipe is read to end of file before its client is reaped, so a client never waits on
        // a full pipe while the test waits for it.
        ssize_t n = 0;
        while ((n = ::read(output, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        ::close(output);
        const int code = exitCodeOf(pid);
        // The non-throwing parse yields a discarded value for text that is not JSON, such as an
        // error message, so the failure is reported instead of thrown.
        const json status = json::parse(text, nullptr, false);
        if (code == 0 && !status.is_discarded() && status["app"]["reachable"] == true) {
            ++answered;
        } else {
            ADD_FAILURE() << "exit " << code << ": " << text;
        }
    }
    EXPECT_EQ(answered, 100);
}

// Session documents that are a FIFO or a sparse file of gigabytes: "show" refuses them
// at once, again and again (more often than the server has connections), and the
// command line keeps answering.
TEST_F(KestovyAppBinaryTest, ShowRefusesHostileDocumentsAndTheCommandLineKeepsAnswering) {
    ASSERT_EQ(run("/usr/bin/sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", (downloads() / "a.wav").string(),
                                   "synth", "1", "sine", "440"},
                  environment_)
                  .exitCode,
              0);
    // Each of two imported recordings gets a transcript entry pointing at transcript.json. The
    // first becomes a FIFO, which blocks a plain open for reading; the second becomes a 3 GiB
    // sparse file.
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        RunResult imported = kestovy({"recordings", "import", (downloads() / "a.wav").string(), "--no-transcribe"});
        ASSERT_EQ(imported.exitCode, 0) << imported.standardError;
        ids.push_back(json::parse(imported.standardOutput)["id"]);
        const fs::path session = dir_ / "home/.local/share/Kestovy/Recordings" / ids.back();
        json record = json::parse(readFile(session / "metadata.json"));
        record["artifacts"]["transcript"] = {{"jsonPath", "transcript.json"}, {"createdAt", "2025-01-01T00:00:00Z"}};
        // The metadata is written to a side file and renamed over the original, so the app never
        // reads a half-written document.
        writeFile(session / "metadata.json.new", record.dump());
        fs::rename(session / "metadata.json.new", session / "metadata.json");
        if (i == 0) {
            ASSERT_EQ(::mkfifo((session / "transcript.json").c_str(), 0600), 0);
        } else {
            std::ofstream(session / "transcript.json").close();
            // 3 << 30 bytes is 3 GiB; resize_file extends the empty file without writing data.
            fs::resize_file(session / "transcript.json", std::uintmax_t{3} << 30);
        }
    }
    // Ten calls in all; each must fail and name transcript.json in its error.
    for (int round = 0; round < 5; ++round) {
        for (const std::string& id : ids) {
            const RunResult shown = kestovy({"recordings", "show", id});
            EXPECT_NE(shown.exitCode, 0);
            EXPECT_NE(shown.standardError.find("transcript.json"), std::string::npos) << shown.standardError;
        }
    }
    // Both recordings still count afterwards, so the refusals removed neither.
    const RunResult status = kestovy({"status"});
    ASSERT_EQ(status.exitCode, 0) << status.standardError;
    EXPECT_EQ(json::parse(status.standardOutput)["voice"]["recording_count"], 2);
}

// A quit while the command line exports a long track: the export stops, its hidden
// partial file goes with it, the client hears that it failed, and the track is kept.
TEST_F(KestovyAppBinaryTest, AQuitDuringAnExportLeavesNoPartialFile) {
    ASSERT_EQ(run("/usr/bin/sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", (downloads() / "a.wav").string(),
                                   "synth", "1", "sine", "440"},
                  environment_)
                  .exitCode,
              0);
    const RunResult imported = kestovy({"recordings", "import", (downloads() / "a.wav").string(), "--no-transcribe"});
    ASSERT_EQ(imported.exitCode, 0) << imported.standardError;
    const std::string id = json::parse(imported.standardOutput)["id"];
    // Three minutes of 48 kHz stereo as the stored track: encoding it takes far longer
    // than the quit.
    const fs::path session = dir_ / "home/.local/share/Kestovy/Recordings" / id;
    ASSERT_EQ(run("/usr/bin/sox", {"-n", "-r", "48000", "-c", "2", "-b", "16", (session / "long.wav").string(),
                                   "synth", "180", "sine", "440"},
                  environment_)
                  .exitCode,
              0);
    // Pointing micAudioPath at the long track makes the mic export encode three minutes of audio
    // instead of one second.
    json record = json::parse(readFile(session / "metadata.json"));
    record["artifacts"]["micAudioPath"] = "long.wav";
    writeFile(session / "metadata.json.new", record.dump());
    fs::rename(session / "metadata.json.new", session / "metadata.json");
    const std::uintmax_t trackSize = fs::file_size(session / "long.wav");

    // Lists hidden names in Downloads; the export's partial file appearing among them marks that
    // encoding is under way.
    const auto hiddenEntries = [this] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(downloads())) {
            if (entry.path().filename().string().front() == '.') names.push_back(entry.path().filename());
        }
        return names;
    };
    // The client's output goes to a file, which the assertions print if the export never starts or
    // the client succeeds.
    const int output = ::open((dir_ / "export.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const pid_t client = spawn(KESTOVY_CLI_BINARY, {"recordings", "export", id, "mic", (downloads() / "long.m4a").string()},
                               environment_, output, output);
    ::close(output);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Polls every 2 ms, for up to 120 s, until the partial file appears, so SIGTERM arrives while
    // encoding runs.
    while (hiddenEntries().empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << readFile(dir_ / "export.out");
        ::poll(nullptr, 0, 2);
    }
    ::kill(app_, SIGTERM);
    // The app must exit with 0 on SIGTERM even mid-export; app_ is then cleared so TearDown does
    // not signal or wait again.
    EXPECT_EQ(exitCodeOf(app_), 0);
    app_ = -1;
    EXPECT_NE(exitCodeOf(client), 0) << readFile(dir_ / "export.out");

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(downloads())) left.push_back(entry.path().filename());
    // Only the source a.wav may remain: no finished long.m4a and no hidden partial file.
    EXPECT_EQ(left, std::vector<std::string>{"a.wav"}) << readFile(dir_ / "app.log");
    // The stored track keeps its size after the interrupted export.
    EXPECT_EQ(fs::file_size(session / "long.wav"), trackSize);
}

TEST_F(KestovyAppBinaryTest, ASecondInstanceExitsAndTheFirstKeepsServing) {
    // A second start in the same home exits 0 with a message naming the first instance's pid, and
    // the first still answers.
    const RunResult second = run(KESTOVY_APP_BINARY, {"-KestovyCLIEnabled", "YES"}, environment_);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_NE(second.standardError.find("Another Kestovy instance is already running (pid " + std::to_string(app_) +
                                        "); terminating this one."),
              std::string::npos)
        << second.standardError;
    EXPECT_EQ(kestovy({"recordings", "list"}).exitCode, 0);

    // The second hands over to the first. Offscreen (no tray) the first opened its library
    // window at launch, so the handover finds a window already open.
    EXPECT_NE(readFile(dir_ / "app.log").find("No system tray is available; opening the recording library window."),
              std::string::npos);
    const std::string handover = "Another start handed over; a window is already open.";
    // Waits up to 10 s, polling every 20 ms, because the handover line may be logged after the
    // second start has already exited.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (readFile(dir_ / "app.log").find(handover) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        ::poll(nullptr, 0, 20);
    }
    const std::string log = readFile(dir_ / "app.log");
    EXPECT_NE(log.find(handover), std::string::npos) << log;
    EXPECT_EQ(log.find("Recording library window is unavailable."), std::string::npos) << log;

    // A quit ends the application cleanly and takes its socket with it.
    ::kill(app_, SIGTERM);
    EXPECT_EQ(exitCodeOf(app_), 0);
    app_ = -1;
    // exitCodeOf returns only after the app has exited, so its socket file must already be gone
    // here.
    EXPECT_FALSE(fs::exists(socketPath()));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::test
