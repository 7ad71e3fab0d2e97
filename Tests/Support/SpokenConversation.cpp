/*
 * Makes two-speaker test audio. speak runs espeak-ng for one sentence, decodes its WAV, resamples
 * it to 16 kHz and trims silence at both ends. converse calls speak once per turn, alternating
 * voices and cycling the sentences, adds a pause after each turn, and records every turn's start
 * and end in seconds as a reference segment. Every call writes the same spoken.wav in the given
 * folder, so calls sharing a folder overwrite each other's scratch file.
 */
#include "Support/SpokenConversation.hpp"

#include "Host/Media/AudioDecoder.hpp"
#include "Host/Media/AudioResampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace kestovy::test {

namespace {

constexpr double rate = 16000;
const std::filesystem::path espeak = "/usr/bin/espeak-ng";

}  // namespace

const std::vector<std::string>& conversationVoices() {
    static const std::vector<std::string> voices{"en-us+m3", "en-us+f3"};
    return voices;
}

const std::vector<std::string>& conversationSentences() {
    static const std::vector<std::string> sentences{

    "We should move the budget review to next week because the numbers are not ready",
    "That works for me as long as the vendor sends the contract before Friday",
    "I spoke with their lawyer this morning and she expects it on Thursday",
    "Good then let us book the large room for Monday afternoon",
    "The large room is taken so I reserved the one on the third floor",
    "Fine but please ask facilities to bring a second screen",
    "Will the design team join us or do they only need the notes",
    "They want to present the new onboarding flow for ten minutes",
    "Then we need to shorten the hiring update to keep within the hour",
    "I can send the hiring numbers by email instead",
    "Perfect and who is taking notes this time",
    "Maria offered to take them and share them the same evening",
    "Remind me what happened with the migration of the old servers",
    "It finished last night and the monitoring has been quiet since then",
    "Great news so the next step is switching off the old cluster",
    "We planned that for the end of the month after one more backup",
    };
    return sentences;
}

std::vector<float> speak(const std::filesystem::path& folder, const std::string& voice, const std::string& text) {
    const auto file = folder / "spoken.wav";
    // The file path and text go in single quotes on the shell line; -w makes espeak-ng write a WAV
    // file.
    const std::string command = espeak.string() + " -v " + voice + " -w '" + file.string() + "' '" + text + "'";
    // Any non-zero status from the shell, including a missing program, is an error.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("espeak-ng failed: " + command);
    host::AudioDecoder decoder(file);
    const auto& info = decoder.info();
    // One buffer per channel, sized to the reported frame count; `frames` holds how many read
    // actually filled.
    std::vector<std::vector<float>> channels(static_cast<std::size_t>(info.channelCount),
                                             std::vector<float>(static_cast<std::size_t>(info.frameCount)));
    std::vector<float*> pointers;
    for (auto& c : channels) pointers.push_back(c.data());
    const std::int64_t frames = decoder.read(pointers, info.frameCount);

    // Converts from the file's rate and channel count to 16 kHz with one output channel.
    host::AudioResampler resampler(info.sampleRate, info.channelCount, rate, 1);
    // Room for the converted frames plus what a flush can add, plus one spare sample.
    std::vector<float> speech(static_cast<std::size_t>(resampler.maxOutputFrames(frames) + resampler.maxOutputFrames(0)) + 1);
    std::vector<const float*> in(pointers.begin(), pointers.end());
    std::int64_t written = resampler.convert(in, frames, std::vector<float*>{speech.data()});
    // A second call with no input drains what the resampler still holds, written after the first
    // output.
    written += resampler.convert({}, 0, std::vector<float*>{speech.data() + written});
    speech.resize(static_cast<std::size_t>(written));

    // Keeps the span from the first to the last sample above 0.01 in magnitude; [0.0, 0.005, 0.2,
    // -0.3, 0.004] keeps [0.2, -0.3].
    const auto loud = [](float x) { return std::fabs(x) > 0.01f; };
    const auto first = std::find_if(speech.begin(), speech.end(), loud);
    const auto last = std::find_if(speech.rbegin(), speech.rend(), loud).base();
    // With every sample quiet, first is end and last is begin, so first >= last.
    if (first >= last) throw std::runtime_error("espeak-ng gave silence for: " + text);
    return {first, last};
}

SpokenConversation converse(const std::filesystem::path& folder, double seconds) {
    SpokenConversation conversation;
    // Leading silence of 0.5 s, which is 8000 samples.
    std::size_t position = static_cast<std::size_t>(0.5 * rate);
    conversation.samples.assign(position, 0.0f);
    // The check runs before each turn, so the last turn may run past `seconds`; with `seconds` at
    // 0.5 or less no turn is added and only the silence returns.
    for (std::size_t turn = 0; static_cast<double>(position) / rate < seconds; ++turn) {
        // Even turns use the first voice and odd turns the second; sentences repeat every 16
        // turns.
        const std::string& voice = conversationVoices()[turn % conversationVoices().size()];
        const std::vector<float> speech = speak(folder, voice, conversationSentences()[turn % conversationSentences().size()]);
        // Sample positions turn into seconds; speech of 32000 samples starting at sample 8000
        // spans 0.5 to 2.5 s.
        conversation.reference.push_back({voice, static_cast<double>(position) / rate,
                                          static_cast<double>(position + speech.size()) / rate});
        conversation.samples.insert(conversation.samples.end(), speech.begin(), speech.end());
        // Pauses cycle 0.3, 0.4, 0.5, 0.6 s by turn modulo 4; turn 6 gives 0.5 s, 8000 samples.
        const auto pause = static_cast<std::size_t>((0.3 + 0.1 * static_cast<double>(turn % 4)) * rate);
        conversation.samples.insert(conversation.samples.end(), pause, 0.0f);
        position = conversation.samples.size();
    }
    return conversation;
}

}  // namespace kestovy::test
