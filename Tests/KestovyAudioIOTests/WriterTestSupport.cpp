/*
 * Provides the helpers that the audio writer and reader tests share. These are a sine generator
 * that keeps its phase across chunks, a file manager whose files wrap real files and fail on the
 * calls a shared Script selects, and shell runners that read results back through ffprobe and
 * ffmpeg. A forked child writes a WAV and a CAF and is killed mid-capture. The manager hands one
 * Script pointer to every file it creates, so a test sets its failure switches before the writer
 * opens a file and reads appendSizes and closeCount afterwards. ffprobe and ffmpegDecodeS16 both
 * quote the path for the shell and go through runCommand, which fails the test on a non-zero exit.
 */
#include "WriterTestSupport.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyAudioIO/StreamingCAFWriter.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <numbers>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kestovy::test {

// Frames are numbered from firstFrame, so chunks made with consecutive firstFrame values join into
// the signal one long call gives. For example, a call with frameCount 480 and firstFrame 480
// equals frames 480 to 959 of a single long call.
std::vector<float> sineSamples(std::int64_t frameCount, std::int64_t channelCount, double sampleRate,
                               std::int64_t firstFrame) {
    std::vector<float> samples;
    // One float per channel per frame, so 480 stereo frames reserve 960.
    samples.reserve(static_cast<std::size_t>(frameCount * channelCount));
    for (std::int64_t i = firstFrame; i < firstFrame + frameCount; ++i) {
        for (std::int64_t c = 0; c < channelCount; ++c) {
            const double frequency = 440.0 + 110.0 * static_cast<double>(c);
            samples.push_back(static_cast<float>(
                0.5 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate)));
        }
    }
    return samples;
}

namespace {

class ScriptedFile final : public AudioOutputFile {
public:
    ScriptedFile(std::unique_ptr<AudioOutputFile> file, std::filesystem::path path,
                 std::shared_ptr<ScriptedFileManager::Script> script)
        : file_(std::move(file)), path_(std::move(path)), script_(std::move(script)) {}

    // number is the call's 0-based index, taken before its size is recorded, so failAppendNumber 2
    // fails the third append and the default -1 never matches. A failing 1,000-byte append puts
    // 500 bytes on disk and then reports ENOSPC, as a full disk would, and its size is still
    // recorded.
    void append(std::span<const std::uint8_t> bytes) override {
        const int number = static_cast<int>(script_->appendSizes.size());
        script_->appendSizes.push_back(bytes.size());
        if (number == script_->failAppendNumber) {
            file_->append(bytes.first(bytes.size() / 2));
            throw host::FileSystemError("write", path_, ENOSPC);
        }
        file_->append(bytes);
    }
    void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        if (script_->failWriteAt) {
            throw host::FileSystemError("write", path_, EIO);
        }
        file_->writeAt(offset, bytes);
    }
    void truncate(std::uint64_t size) override {
        if (script_->failTruncate) {
            throw host::FileSystemError("truncate", path_, EIO);
        }
        file_->truncate(size);
    }
    // closeCount rises before the failure check, so failed closes are counted too. On failure the
    // wrapped file is released without its close being called, and then the error is thrown.
    void close() override {
        ++script_->closeCount;
        if (script_->failClose) {
            file_.reset();
            throw host::FileSystemError("close", path_, ENOSPC);
        }
        file_->close();
    }

private:
    std::unique_ptr<AudioOutputFile> file_;
    std::filesystem::path path_;
    std::shared_ptr<ScriptedFileManager::Script> script_;
};

}  // namespace

// Opens the real file through the base manager and wraps it, passing the manager's Script pointer
// so that every file of a test shares one set of switches and records.
std::unique_ptr<AudioOutputFile> ScriptedFileManager::createFile(const std::filesystem::path& path) {
    return std::make_unique<ScriptedFile>(AudioFileManager::createFile(path), path, script);
}

// A popen failure records a test failure and yields an empty string. Output is appended by length,
// so binary output such as raw PCM containing zero bytes is kept whole.
std::string runCommand(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "could not run " << command;
        return {};
    }
    std::string output;
    std::array<char, 65536> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), got);
    }
    // pclose returns a wait status; only a normal exit with code 0 passes, so a command killed by
    // a signal also fails the test.
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed with status " << status;
    return output;
}

namespace {

// Wraps the path in single quotes for the shell and turns each quote inside it into '\'' (close,
// escaped quote, reopen), so a'b becomes 'a'\''b'.
std::string quoted(const std::filesystem::path& path) {
    std::string text = "'";
    for (const char c : path.string()) {
        if (c == '\'') {
            text += "'\\''";
        } else {
            text += c;
        }
    }
    return text + "'";
}

}  // namespace

// ffprobe prints one key=value line per entry of the first audio stream. Lines without '=' and
// unknown keys are skipped, fields not printed keep their zero defaults, and "N/A" reads as 0; any
// other non-numeric value makes std::stoll throw.
FFprobeStream ffprobe(const std::filesystem::path& file) {
    const std::string output = runCommand(
        "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels,duration_ts "
        "-of default=noprint_wrappers=1 " +
        quoted(file));
    FFprobeStream stream;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        auto number = [&] { return value == "N/A" ? 0 : std::stoll(value); };
        if (key == "codec_name") {
            stream.codecName = value;
        } else if (key == "sample_rate") {
            stream.sampleRate = number();
        } else if (key == "channels") {
            stream.channels = number();
        } else if (key == "duration_ts") {
            stream.durationTs = number();
        }
    }
    return stream;
}

std::vector<std::int16_t> ffmpegDecodeS16(const std::filesystem::path& file) {
    // ffmpeg writes raw little-endian signed 16-bit samples to standard output, low byte first:
    // bytes 0x34 0x12 give 0x1234, and 0xFF 0xFF give -1. An odd trailing byte is dropped by the
    // halving.
    const std::string bytes = runCommand("ffmpeg -v error -i " + quoted(file) + " -f s16le -");
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                               static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
    }
    return samples;
}

KilledWriterFiles writeFilesInKilledChild(const std::filesystem::path& folder) {
    KilledWriterFiles files;
    files.wav = folder / "mic-clean.wav";
    files.caf = folder / "speaker.caf";
    // 48,000 + 4,321 = 52,321 frames, which is 109 chunks of 480 and a last chunk of 1 frame; the
    // WAV's 250,000 frames end with a 400-frame chunk.
    files.cafFrameCount = 48'000 + 4'321;

    // The child reports through this pipe with one status byte: 0 when both files and the torn
    // bytes are written, 1 when a writer throws, 2 when the torn write fails. It exits with code 3
    // if the byte itself cannot be sent.
    int ready[2];
    if (::pipe(ready) != 0) {
        ADD_FAILURE() << "pipe failed";
        return files;
    }
    // Every stdio stream is flushed before the fork, so the child holds no copy of pending output.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child only writes and waits; it never returns into the test runner.
        ::close(ready[0]);
        int status = 0;
        // The writers stay alive until the kill, as in a capture that crashes.
        std::unique_ptr<StreamingWAVWriter> wav;
        std::unique_ptr<StreamingCAFWriter> caf;
        try {
            wav = std::make_unique<StreamingWAVWriter>(files.wav, 48'000, 2);
            caf = std::make_unique<StreamingCAFWriter>(files.caf, 48'000, 2);
            for (std::int64_t first = 0; first < files.wavFrameCount; first += 480) {
                const auto samples =
                    sineSamples(std::min<std::int64_t>(480, files.wavFrameCount - first), 2, 48'000, first);
                wav->appendInterleavedFloat32(samples);
            }
            for (std::int64_t first = 0; first < files.cafFrameCount; first += 480) {
                const auto samples =
                    sineSamples(std::min<std::int64_t>(480, files.cafFrameCount - first), 2, 48'000, first);
                caf->appendInterleavedFloat32(samples);
            }
            // A frame torn by the kill: 3 of its 4 bytes reached the file.
            const int raw = ::open(files.wav.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            const std::uint8_t torn[3] = {1, 2, 3};
            if (raw < 0 || ::write(raw, torn, sizeof torn) != 3) {
                status = 2;
            }
            ::close(raw);
        } catch (...) {
            status = 1;
        }
        const char byte = static_cast<char>(status);
        // A failed report exits with a non-zero code through _exit, which skips the runner's
        // atexit handlers and static destructors. After a successful report the child pauses until
        // the signal comes.
        if (::write(ready[1], &byte, 1) != 1 || status != 0) {
            ::_exit(status == 0 ? 3 : status);
        }
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    // The parent closes its write end first, so if the child dies without reporting, read sees end
    // of file (0) instead of blocking.
    if (child < 0) {
        ::close(ready[0]);
        ADD_FAILURE() << "fork failed";
        return files;
    }
    // byte starts at 1 so that a missing report counts as a failure; read is retried when a signal
    // interrupts it.
    char byte = 1;
    ssize_t got = 0;
    do {
        got = ::read(ready[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    ::close(ready[0]);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(byte, 0) << "the child could not write its files";
    ::kill(child, SIGKILL);
    int status = 0;
    // waitpid reaps the child and is retried on EINTR. A SIGKILL termination shows the child was
    // still paused, not exited on an error path.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    return files;
}

}  // namespace kestovy::test
