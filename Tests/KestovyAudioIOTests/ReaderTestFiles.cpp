/*
 * Builds audio test input two ways: raw WAV and CAF byte strings assembled field by field from a
 * layout, and real files written through the project's streaming writers. Sample encoders turn
 * float or integer samples into 16, 24 or 32-bit integer or 32-bit float bytes in either byte
 * order. wavFile and cafFile wrap those bytes in their containers, and writeBytes puts such a
 * string on disk. The round-trip helpers model what a 16-bit or ALAC file gives back for a float,
 * and audioIOErrorOf captures the AudioIOError a call throws.
 */
#include "ReaderTestFiles.hpp"

#include "KestovyAudioIO/StreamingAudioFileWriter.hpp"
#include "KestovyAudioIO/StreamingCAFWriter.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"
#include "M4ATestSupport.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <memory>
#include <numbers>

namespace kestovy::readertest {

namespace {

// Least significant byte first: 0x1234 with 2 bytes appends 0x34 then 0x12, and bytes above the
// count are dropped.
void putLE(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// Most significant byte first: 0x1234 with 2 bytes appends 0x12 then 0x34.
void putBE(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

void put(std::string& out, std::uint64_t value, int bytes, bool bigEndian) {
    bigEndian ? putBE(out, value, bytes) : putLE(out, value, bytes);
}

std::int16_t toInt16(float x) {
    if (!std::isfinite(x)) {
        return 0;
    }
    if (x <= -1.0F) {
        return -32768;
    }
    if (x >= 1.0F) {
        return 32767;
    }
    return static_cast<std::int16_t>(std::round(x * 32767.0F));
}

}  // namespace

std::vector<float> sine(std::int64_t frames, std::int64_t channels, double sampleRate, float amplitude) {
    std::vector<float> samples(static_cast<std::size_t>(frames * channels));
    for (std::int64_t i = 0; i < frames; ++i) {
        for (std::int64_t c = 0; c < channels; ++c) {
            // Channel 0 is 440 Hz, channel 1 is 880 Hz and so on, so the channels differ and a
            // swap would show.
            const double frequency = 440.0 * static_cast<double>(c + 1);
            // The samples are interleaved: frame i, channel c lands at i * channels + c.
            samples[static_cast<std::size_t>(i * channels + c)] =
                amplitude *
                static_cast<float>(std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate));
        }
    }
    return samples;
}

std::string int16Bytes(const std::vector<float>& samples, bool bigEndian) {
    std::string out;
    for (const float x : samples) {
        // The unsigned cast keeps the two's-complement bits, so -1 is written as 0xFFFF.
        put(out, static_cast<std::uint16_t>(toInt16(x)), 2, bigEndian);
    }
    return out;
}

std::string float32Bytes(const std::vector<float>& samples, bool bigEndian) {
    std::string out;
    for (const float x : samples) {
        put(out, std::bit_cast<std::uint32_t>(x), 4, bigEndian);
    }
    return out;
}

std::string int24Bytes(const std::vector<std::int32_t>& samples, bool bigEndian) {
    std::string out;
    for (const std::int32_t x : samples) {
        // Only the low 24 bits are written: -1 becomes 0xFFFFFF, and any higher bits of a value
        // are dropped.
        put(out, static_cast<std::uint32_t>(x) & 0xFFFFFF, 3, bigEndian);
    }
    return out;
}

std::string int32Bytes(const std::vector<std::int32_t>& samples, bool bigEndian) {
    std::string out;
    for (const std::int32_t x : samples) {
        put(out, static_cast<std::uint32_t>(x), 4, bigEndian);
    }
    return out;
}

std::string wavFile(const WAVLayout& layout, const std::string& sampleBytes) {
    // Bits round up to whole bytes: 24 gives 3, 20 gives 3 and 12 gives 2. Stereo 16-bit gives a
    // block of 4 bytes and a byte rate of 192,000 at 48 kHz.
    const std::uint16_t containerBytes = static_cast<std::uint16_t>((layout.bitsPerSample + 7) / 8);
    const std::uint16_t blockAlign = static_cast<std::uint16_t>(layout.channels * containerBytes);
    std::string fmt;
    // With the extensible layout the tag field holds 0xFFFE, and the real tag moves to the
    // sub-format at the end of the extension.
    putLE(fmt, layout.extensible ? 0xFFFE : layout.formatTag, 2);
    putLE(fmt, layout.channels, 2);
    putLE(fmt, layout.sampleRate, 4);
    putLE(fmt, static_cast<std::uint64_t>(layout.sampleRate) * blockAlign, 4);
    putLE(fmt, blockAlign, 2);
    putLE(fmt, layout.bitsPerSample, 2);
    if (layout.extensible) {
        // This is the size of the extension that follows. Two bytes of valid bits, 4 of mask, 2 of
        // sub-format and 14 fixed bytes make 22, for a 40-byte fmt chunk.
        putLE(fmt, 22, 2);
        putLE(fmt, layout.validBits, 2);
        putLE(fmt, 0, 4);  // channel mask
        putLE(fmt, layout.formatTag, 2);
        fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    std::string body = "WAVE";
    body += "fmt ";
    putLE(body, fmt.size(), 4);
    body += fmt;
    // The extra chunks are inserted verbatim, so the caller supplies complete chunks with their
    // own ids and sizes.
    body += layout.chunksBeforeData;
    body += "data";
    // A non-negative dataSize is written as given, letting a test claim more or fewer bytes than
    // follow.
    putLE(body, layout.dataSize >= 0 ? static_cast<std::uint64_t>(layout.dataSize) : sampleBytes.size(), 4);
    body += sampleBytes;
    std::string file = "RIFF";
    // The RIFF size counts everything after itself, starting with the WAVE id.
    putLE(file, body.size(), 4);
    return file + body;
}

std::string cafFile(const CAFLayout& layout, const std::string& sampleBytes) {
    std::string file = "caff";
    // File version 1, then a zero flags field.
    putBE(file, 1, 2);
    putBE(file, 0, 2);
    if (!layout.omitDesc) {
        file += "desc";
        // The desc chunk is 32 bytes: 8 for the rate, then six 4-byte fields. formatID must be
        // exactly 4 characters to keep this size right.
        putBE(file, 32, 8);
        putBE(file, std::bit_cast<std::uint64_t>(layout.sampleRate), 8);
        file += layout.formatID;
        putBE(file, layout.flags, 4);
        // Bytes per packet assume one frame per packet, as written next: mono 16-bit gives 2, and
        // stereo 24-bit gives 6.
        putBE(file, layout.channels * ((layout.bitsPerChannel + 7) / 8), 4);
        putBE(file, 1, 4);
        putBE(file, layout.channels, 4);
        putBE(file, layout.bitsPerChannel, 4);
    }
    file += layout.chunksBeforeData;
    file += "data";
    // The size counts the 4-byte edit count plus the samples. unknownDataSize writes all ones,
    // which reads as -1.
    putBE(file, layout.unknownDataSize ? ~std::uint64_t{0} : sampleBytes.size() + 4, 8);
    putBE(file, 0, 4);  // edit count
    return file + sampleBytes;
}

void writeCAF(const std::filesystem::path& path, double sampleRate, std::int64_t channels,
              const std::vector<float>& interleaved) {
    StreamingCAFWriter writer(path, sampleRate, channels);
    writer.appendInterleavedFloat32(interleaved);
    // Each writer is finalized before it goes out of scope, so the file on disk is complete when
    // these helpers return.
    writer.finalize();
}

void writeWAV(const std::filesystem::path& path, double sampleRate, std::int64_t channels,
              const std::vector<float>& interleaved) {
    StreamingWAVWriter writer(path, sampleRate, channels);
    writer.appendInterleavedFloat32(interleaved);
    writer.finalize();
}

void writeM4A(const std::filesystem::path& path, double sampleRate, std::int64_t channels,
              const std::vector<float>& interleaved) {
    // The factory picks the writer and returns it behind the StreamingAudioWriting interface; the
    // unique_ptr deletes it after finalize.
    const std::unique_ptr<StreamingAudioWriting> writer = StreamingAudioFileWriter::make(path, sampleRate, channels);
    writer->appendInterleavedFloat32(interleaved);
    writer->finalize();
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // ASSERT_TRUE in a void helper only returns from this helper on failure; the calling test
    // keeps running.
    ASSERT_TRUE(out.good()) << path;
}

// Divides by 32768 while toInt16 scaled by 32767, so 1.0 reads back as 32767/32768, slightly below
// 1.
float int16RoundTrip(float x) { return static_cast<float>(toInt16(x)) / 32768.0F; }

float alacRoundTrip(float x) { return static_cast<float>(test::alacStoredSample(x)) / 32768.0F; }

// Only AudioIOError is caught, and it is returned by value. A call that returns normally turns
// into std::runtime_error, and any other exception passes through.
AudioIOError audioIOErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const AudioIOError& error) {
        return error;
    }
    throw std::runtime_error("expected an AudioIOError");
}

}  // namespace kestovy::readertest
