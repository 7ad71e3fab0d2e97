/*
 * Builds the synthetic meeting clip with espeak-ng and sox run as shell commands, scores
 * transcripts by word error rate, and runs pocketsphinx directly as a yardstick for the speech
 * backend. The clip, the reference text and the sentence start times all follow the order of
 * meetingSentences, so the starts line up with the reference words. The bare transcript converts
 * the audio with sox to raw 16 kHz samples and builds a decoder from the backend's own argument
 * list. It then feeds the samples in blocks, optionally cutting utterances where the decoder's
 * voice detection says speech ended.
 */
#include "Support/MeetingSpeech.hpp"

#include "Host/Speech/PocketSphinxSpeechEngine.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace kestovy::test {

namespace {

void run(const std::string& command) {
    // Output is discarded; any nonzero exit status, a missing program included, becomes an
    // exception naming the command.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Single quotes keep spaces in a path intact for the shell.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// A WAV file's length from its header: 44-byte canonical header as sox writes it.
double secondsOf(const std::filesystem::path& wav) {
    std::ifstream file(wav, std::ios::binary);
    unsigned char header[44];
    if (!file.read(reinterpret_cast<char*>(header), sizeof header)) throw std::runtime_error("unreadable " + wav.string());
    const auto u32 = [&](int at) {
        return static_cast<std::uint32_t>(header[at]) | static_cast<std::uint32_t>(header[at + 1]) << 8 |
               static_cast<std::uint32_t>(header[at + 2]) << 16 | static_cast<std::uint32_t>(header[at + 3]) << 24;
    };
    const std::uint32_t byteRate = u32(28);
    if (byteRate == 0) throw std::runtime_error("no byte rate in " + wav.string());
    // Takes the samples to begin right after the 44-byte header, so the length is (file size minus
    // 44) divided by the byte rate; for example, a byte rate of 192000 and a 384044-byte file give
    // 2 s.
    return static_cast<double>(std::filesystem::file_size(wav) - sizeof header) / byteRate;
}

}  // namespace

const std::vector<std::string>& meetingSentences() {
    static const std::vector<std::string> sentences{
        "Good morning everyone, let us start the weekly meeting.",
        "The quarterly numbers look good this time.",
        "We need to finish the report by Friday.",
        "Please send me the slides after the call.",
        "Our customers asked for a faster release.",
        "The new office will open next month.",
        "I think we should hire two more engineers.",
        "Can you share the budget with the team?",
        "Let us review the action items now.",
        "Thank you all for joining today.",
    };
    return sentences;
}

std::vector<double> makeMeetingClip(const std::filesystem::path& path, int copies) {
    const std::filesystem::path folder = path.parent_path();
    std::string parts;
    std::vector<double> durations;
    for (std::size_t i = 0; i < meetingSentences().size(); ++i) {
        const auto raw = folder / ("sentence" + std::to_string(i) + ".wav");
        const auto padded = folder / ("padded" + std::to_string(i) + ".wav");
        // The sentences must hold no apostrophe, since each is passed inside single quotes; the
        // sox step's "pad 0 1" then adds the 1 s of trailing silence, which the duration measured
        // from the padded file includes.
        run("espeak-ng -v en-us+klatt2 -s 160 -w " + quoted(raw) + " '" + meetingSentences()[i] + "'");
        // No dither (-D), so every run hears the same samples.
        run("sox -D " + quoted(raw) + " -r 48000 -c 2 " + quoted(padded) + " pad 0 1");
        parts += " " + quoted(padded);
        durations.push_back(secondsOf(padded));
    }
    // sox joins the padded sentences in order, and "repeat N" plays the result N more times, so
    // copies 3 gives three passes.
    run("sox -D" + parts + " " + quoted(path) + (copies > 1 ? " repeat " + std::to_string(copies - 1) : ""));
    std::vector<double> starts;
    double offset = 0;
    // Starts are running sums of the padded durations, repeated for each copy; for example,
    // durations 2.5 and 3.0 give starts 0 and 2.5, then 5.5 and 8.0 for a second copy.
    for (int copy = 0; copy < copies; ++copy) {
        for (const double duration : durations) {
            starts.push_back(offset);
            offset += duration;
        }
    }
    return starts;
}

std::string meetingReference(int copies) {
    std::string text;
    for (int copy = 0; copy < copies; ++copy) {
        // Every sentence is followed by a space, so the text ends in one; spokenWords ignores it.
        for (const std::string& sentence : meetingSentences()) text += sentence + " ";
    }
    return text;
}

std::vector<std::string> spokenWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // The appended space flushes the last word; any other punctuation splits words, so "everyone,"
    // becomes "everyone".
    for (const char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    return words;
}

// Word-level Levenshtein distance kept in two rolling rows, with substitutions, insertions and
// deletions costing 1 each; the result is edits divided by the reference length, so it can exceed
// 1 when the hypothesis is longer.
double wordErrorRate(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
    std::vector<std::size_t> previous(hypothesis.size() + 1);
    for (std::size_t j = 0; j <= hypothesis.size(); ++j) previous[j] = j;
    std::vector<std::size_t> current(hypothesis.size() + 1);
    for (std::size_t i = 1; i <= reference.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1,
                                   previous[j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
        }
        // previous now holds row i, so after the loop its last cell is the distance between the
        // whole sequences.
        std::swap(previous, current);
    }
    // An empty reference scores 0 whatever the hypothesis holds.
    return reference.empty() ? 0 : static_cast<double>(previous.back()) / static_cast<double>(reference.size());
}

const std::unordered_set<std::string>& pocketSphinxVocabulary() {
    // Built once, on first use; if reading the dictionary throws, the static stays uninitialized
    // and the next call tries again.
    static const std::unordered_set<std::string> vocabulary = [] {
        std::unordered_set<std::string> words;
        std::ifstream dictionary(host::pocketSphinxModelDirectory() / "en-us" / "cmudict-en-us.dict");
        std::string line;
        while (std::getline(dictionary, line)) {
            std::string word = line.substr(0, line.find(' '));
            // A dictionary line starts with the word; alternate pronunciations written like
            // word(2) fold into the plain word.
            if (const auto paren = word.find('('); paren != std::string::npos) word.erase(paren);
            if (!word.empty()) words.insert(std::move(word));
        }
        if (words.empty()) throw std::runtime_error("the pocketsphinx dictionary could not be read");
        return words;
    }();
    return vocabulary;
}

std::string barePocketSphinxTranscript(const std::filesystem::path& audio, BareUtterances utterances) {
    // The raw file sits next to the audio and is removed only when the decode reaches the end
    // without throwing.
    const std::filesystem::path raw = audio.string() + ".16k.raw";
    // 16 kHz mono at the backend's input level, as 16-bit samples.
    run("sox -D " + quoted(audio) + " -t raw -r 16000 -c 1 -b 16 -e signed-integer " + quoted(raw) + " vol " +
        std::to_string(host::pocketSphinxInputLevel));
    std::vector<std::string> arguments = host::pocketSphinxDecoderArguments();
    const bool detectsVoice = utterances == BareUtterances::voiceDetection;
    if (detectsVoice) {
        // Voice detection needs silence removal, so the value after the -remove_silence flag
        // becomes yes; without that flag the arguments stay as they are.
        const auto at = std::find(arguments.begin(), arguments.end(), "-remove_silence");
        if (at != arguments.end()) at[1] = "yes";
    }
    std::vector<char*> pointers;
    // The C API takes mutable char pointers that point into `arguments`, so it must outlive the
    // parse.
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    err_set_logfp(nullptr);
    cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(pointers.size()), pointers.data(), TRUE);
    if (!config) throw std::runtime_error("pocketsphinx settings were refused");
    std::unique_ptr<ps_decoder_t, decltype(&ps_free)> decoder(ps_init(config), &ps_free);
    cmd_ln_free_r(config);
    if (!decoder) throw std::runtime_error("pocketsphinx could not load its model");
    ps_decoder_t* ps = decoder.get();

    std::string transcript;
    // Ends the current utterance and appends its hypothesis, space-separated, skipping empty ones.
    const auto finish = [&] {
        ps_end_utt(ps);
        const char* hypothesis = ps_get_hyp(ps, nullptr);
        if (hypothesis && *hypothesis) transcript += std::string(transcript.empty() ? "" : " ") + hypothesis;
    };
    std::ifstream input(raw, std::ios::binary);
    std::vector<int16> samples(2048);
    bool inSpeech = false;
    ps_start_utt(ps);
    // Loops while a full block was read or a short last read still returned samples; gcount gives
    // that count, and the next empty read ends the loop.
    while (input.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2)) ||
           input.gcount() > 0) {
        ps_process_raw(ps, samples.data(), static_cast<size_t>(input.gcount() / 2), FALSE, FALSE);
        if (!detectsVoice) continue;
        const bool speech = ps_get_in_speech(ps) != 0;
        if (speech) inSpeech = true;
        // An utterance closes on the first block without speech after speech was seen, and a new
        // one starts at once.
        if (!speech && inSpeech) {
            finish();
            ps_start_utt(ps);
            inSpeech = false;
        }
    }
    // Closes the last utterance, which in whole-file mode is the only one.
    finish();
    std::filesystem::remove(raw);
    return transcript;
}

}  // namespace kestovy::test
