/*
 * Helpers for the microphone-capture tests. They write and read WAV files through the audio IO
 * classes, and build reproducible noise and delayed, scaled copies of a signal. They also link a
 * named mode to the stub helper binary, and count descriptors and children so a fixture can check
 * that none outlive a test. SteppingClock keeps a simulated steady time under a mutex, and that
 * time moves only when a thread sleeps on the clock.
 */
#include "KestovyRecordingCaptureTests/MicCleanTestSupport.hpp"

#include "KestovyAudioIO/AudioFloatReader.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace kestovy::test {

void writeWAV(const std::filesystem::path& path, double sampleRate, std::int64_t channelCount,
              const std::vector<float>& samples) {
    StreamingWAVWriter writer(path, sampleRate, channelCount);
    // An empty vector is never appended, but finalize still runs, so the writer always closes out
    // the file.
    if (!samples.empty()) writer.appendInterleavedFloat32(samples);
    writer.finalize();
}

std::vector<float> readMono(const std::filesystem::path& path) { return AudioFloatReader(path).read().monoFrames(); }

std::vector<float> noise(std::int64_t count, float amplitude, std::uint32_t seed) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    // The seed is scrambled by one multiply-add before the first step, so the same seed always
    // yields the same sequence.
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (float& sample : samples) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of the state divided by 2^24 give a value in [0, 1). Times 2 minus 1
        // maps it to [-1, 1), and the result is then scaled by amplitude.
        sample = amplitude * (static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f);
    }
    return samples;
}

std::vector<float> delayed(const std::vector<float>& signal, std::int64_t delay, float gain) {
    std::vector<float> result(signal.size(), 0.0f);
    // Starting at delay leaves the first delay samples at zero and drops the signal's last delay
    // samples. A delay at or past the length gives all zeros.
    for (std::size_t i = static_cast<std::size_t>(delay); i < signal.size(); ++i) {
        result[i] = gain * signal[i - static_cast<std::size_t>(delay)];
    }
    return result;
}

std::filesystem::path stubHelper(const std::filesystem::path& folder, const std::string& mode) {
    const std::filesystem::path link = folder / mode;
    // An existing link is reused, so calling again with the same folder and mode does not make
    // create_symlink fail.
    if (!std::filesystem::exists(link)) {
        std::filesystem::create_symlink(std::filesystem::path(KESTOVY_BINARY_DIR) / "tests" / "webrtc-aec3-stub", link);
    }
    return link;
}

host::SteadyClock::TimePoint SteppingClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void SteppingClock::sleepFor(std::chrono::nanoseconds duration) const {
    // The real pause comes before the gate is checked, so every sleep yields time to other threads
    // even when the clock does not move.
    std::this_thread::sleep_for(realPause_);
    if (gate_ && !gate_()) return;
    std::lock_guard lock(mutex_);
    // A sleep shorter than step still advances by step. For example, with step 10 ms, sleepFor(1
    // ms) moves now by 10 ms and sleepFor(30 ms) moves it by 30 ms.
    now_ += std::max(duration, step_);
}

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    // Each entry under /proc/self/fd is one descriptor. The iterator's own descriptor is open
    // during the walk, so counts are meaningful compared with each other, not as absolute values.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// WNOWAIT leaves an exited child waitable, so the check does not reap what it finds. Any outcome
// other than failing with ECHILD counts as a child, whether it is running or exited.
bool hasUnreapedChild() {
    siginfo_t info{};
    // ECHILD: no child at all, running or exited.
    return !(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD);
}

}  // namespace kestovy::test
