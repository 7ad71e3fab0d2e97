/*
 * Recognises uncompressed WAV and CAF files from a ByteSource, describes where their samples lie
 * and how they are encoded, and converts raw frames to float. parsePCMFileLayout picks a parser
 * from the magic bytes. Each parser walks the chunks, at most maximumWalkedChunkCount of them,
 * reads the format chunk into a PCMFileLayout, and completes it with the data offset and a frame
 * count cut to the file's real size. Results keep malformed files apart from notPCM ones, whose
 * format these parsers do not decode.
 */
#include "KestovyAudioIO/PCMFileLayout.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace kestovy {

namespace {

// These little-endian helpers read WAV fields; the big-endian ones read CAF fields.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint32_t be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
std::uint64_t be64(const std::uint8_t* p) { return (static_cast<std::uint64_t>(be32(p)) << 32) | be32(p + 4); }
bool tagIs(const std::uint8_t* p, const char (&tag)[5]) { return std::memcmp(p, tag, 4) == 0; }

// Reads exactly buffer.size() bytes at offset, or reports that the file is shorter.
bool readExactly(const ByteSource& source, std::int64_t offset, std::span<std::uint8_t> buffer) {
    // Any count other than the full buffer size fails, and every caller treats that failure as
    // malformed.
    return source.readAt(offset, buffer) == static_cast<std::int64_t>(buffer.size());
}

PCMLayoutResult malformed() { return {PCMLayoutOutcome::malformed, std::nullopt}; }
PCMLayoutResult notPCM() { return {PCMLayoutOutcome::notPCM, std::nullopt}; }

// Frames in the data region: what the chunk claims, cut to what the file holds.
std::int64_t wholeFrames(std::int64_t claimedBytes, std::int64_t dataOffset, std::int64_t fileSize,
                         std::int64_t bytesPerFrame) {
    // For example, a claim of 1000 bytes with data at 44 in an 844-byte file at 4 bytes per frame
    // leaves 800 bytes available, so 200 frames. A partial trailing frame is dropped.
    const std::int64_t available = fileSize > dataOffset ? fileSize - dataOffset : 0;
    // A negative claim, which is how CAF's to-end-of-file size arrives, takes everything
    // available.
    const std::int64_t bytes = claimedBytes < 0 || claimedBytes > available ? available : claimedBytes;
    return bytes / bytesPerFrame;
}

std::optional<PCMFileLayout::SampleEncoding> integerEncoding(std::int64_t containerBytes, bool unsigned8) {
    switch (containerBytes) {
    // Only WAV's 8-bit samples are unsigned; the CAF parser passes false.
    case 1: return unsigned8 ? PCMFileLayout::SampleEncoding::unsigned8 : PCMFileLayout::SampleEncoding::signed8;
    case 2: return PCMFileLayout::SampleEncoding::signed16;
    case 3: return PCMFileLayout::SampleEncoding::signed24;
    case 4: return PCMFileLayout::SampleEncoding::signed32;
    default: return std::nullopt;
    }
}

std::optional<PCMFileLayout::SampleEncoding> floatEncoding(std::int64_t containerBytes) {
    switch (containerBytes) {
    case 4: return PCMFileLayout::SampleEncoding::float32;
    case 8: return PCMFileLayout::SampleEncoding::float64;
    default: return std::nullopt;
    }
}

// --- WAV ------------------------------------------------------------------------

constexpr std::uint16_t wavePCM = 1;
constexpr std::uint16_t waveFloat = 3;
constexpr std::uint16_t waveExtensible = 0xFFFE;
// The tail shared by the KSDATAFORMAT_SUBTYPE GUIDs of PCM and IEEE float.
constexpr std::array<std::uint8_t, 14> subtypeGUIDTail{0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                       0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

PCMLayoutResult parseWAV(const ByteSource& source) {
    const std::int64_t fileSize = source.size();
    std::optional<PCMFileLayout> format;
    std::optional<std::int64_t> dataOffset;
    std::int64_t dataClaimedBytes = 0;
    bool formatIsOurs = true;

    // Chunks start after the 12-byte RIFF header, which holds the tag, the size and the form type.
    std::int64_t offset = 12;
    // Each pass examines one chunk. The walk ends once both fmt and data have been seen, in either
    // order.
    for (int walked = 0; !(format.has_value() && dataOffset.has_value()); ++walked) {
        if (walked == maximumWalkedChunkCount || offset + 8 > fileSize) {
            return malformed();
        }
        std::array<std::uint8_t, 8> header{};
        if (!readExactly(source, offset, header)) {
            return malformed();
        }
        // The size is read as an unsigned 32-bit value, so it is never negative. A data size that
        // runs past the file is cut later by wholeFrames.
        const std::int64_t size = le32(header.data() + 4);
        const std::int64_t body = offset + 8;

        if (tagIs(header.data(), "fmt ")) {
            // A second fmt chunk, one shorter than the basic 16 bytes, or one that runs past the
            // end is malformed.
            if (format.has_value() || size < 16 || body + size > fileSize) {
                return malformed();
            }
            std::array<std::uint8_t, 40> fmt{};
            // Reads at most 40 bytes, which covers the offsets used below; anything beyond is
            // ignored.
            const auto wanted = static_cast<std::size_t>(size < 40 ? size : 40);
            if (!readExactly(source, body, std::span(fmt).first(wanted))) {
                return malformed();
            }
            std::uint16_t tag = le16(fmt.data());
            const std::int64_t channels = le16(fmt.data() + 2);
            const std::int64_t rate = le32(fmt.data() + 4);
            const std::int64_t blockAlign = le16(fmt.data() + 12);
            const std::int64_t bits = le16(fmt.data() + 14);
            std::int64_t reportedBits = bits;
            // Extensible formats carry the real tag in the first two bytes of a subformat GUID at
            // byte 24. That tag is used only when the remaining 14 bytes match the known tail;
            // otherwise 0 leaves the format unrecognised.
            if (tag == waveExtensible) {
                if (wanted < 40) {
                    return malformed();
                }
                const std::uint16_t validBits = le16(fmt.data() + 18);
                // Valid bits are reported only when they are nonzero and no wider than the
                // container's bits.
                if (validBits != 0 && validBits <= bits) {
                    reportedBits = validBits;
                }
                const bool knownGUID =
                    std::memcmp(fmt.data() + 26, subtypeGUIDTail.data(), subtypeGUIDTail.size()) == 0;
                tag = knownGUID ? le16(fmt.data() + 24) : 0;
            }
            if (channels < 1 || channels > maximumReadableChannelCount || blockAlign < 1) {
                return malformed();
            }
            PCMFileLayout layout;
            layout.sampleRate = static_cast<double>(rate);
            layout.channelCount = channels;
            layout.bitsPerChannel = reportedBits;
            layout.bytesPerFrame = blockAlign;
            // For example, both 24 and 20 bits give 3 container bytes, so a stereo file of either
            // must have a block align of 6.
            const std::int64_t containerBytes = (bits + 7) / 8;
            std::optional<PCMFileLayout::SampleEncoding> encoding;
            if (bits >= 1 && blockAlign == channels * containerBytes) {
                // Integer PCM takes any container of 1 to 4 bytes. Float needs bits that fill the
                // container exactly, so 4 or 8 bytes.
                if (tag == wavePCM) {
                    encoding = integerEncoding(containerBytes, true);
                } else if (tag == waveFloat && bits == containerBytes * 8) {
                    encoding = floatEncoding(containerBytes);
                }
            }
            // An unusable encoding returns notPCM right after this chunk, without waiting for the
            // data chunk.
            formatIsOurs = encoding.has_value();
            if (encoding) {
                layout.encoding = *encoding;
            }
            format = layout;
        } else if (tagIs(header.data(), "data")) {
            // Only the first data chunk counts.
            if (!dataOffset.has_value()) {
                dataOffset = body;
                dataClaimedBytes = size;
            }
        }
        if (format.has_value() && !formatIsOurs) {
            return notPCM();
        }
        if (format.has_value() && dataOffset.has_value()) {
            break;
        }
        // Chunks are padded to an even size.
        offset = body + size + (size & 1);
    }

    // Both optionals are set here, since the loop exits normally only through its break.
    PCMFileLayout layout = *format;
    layout.dataOffset = *dataOffset;
    layout.frameCount = wholeFrames(dataClaimedBytes, layout.dataOffset, fileSize, layout.bytesPerFrame);
    return {PCMLayoutOutcome::parsed, layout};
}

// --- CAF ------------------------------------------------------------------------

constexpr std::uint32_t cafFlagIsFloat = 1;
constexpr std::uint32_t cafFlagIsLittleEndian = 2;

PCMLayoutResult parseCAF(const ByteSource& source) {
    const std::int64_t fileSize = source.size();
    std::optional<PCMFileLayout> format;
    bool formatIsOurs = true;

    // Chunks start after the 8-byte file header, which holds the tag, the version and the flags.
    std::int64_t offset = 8;
    for (int walked = 0;; ++walked) {
        if (walked == maximumWalkedChunkCount || offset + 12 > fileSize) {
            return malformed();
        }
        std::array<std::uint8_t, 12> header{};
        if (!readExactly(source, offset, header)) {
            return malformed();
        }
        // A size with the top bit set turns negative here, and only -1 on a data chunk gets past
        // the check below.
        const auto size = static_cast<std::int64_t>(be64(header.data() + 4));
        const std::int64_t body = offset + 12;
        // -1 means "until the end of the file" and is allowed only for the data chunk.
        const bool toEndOfFile = size == -1 && tagIs(header.data(), "data");
        // The bound is written as fileSize - body so that adding the size to body cannot overflow.
        if (!toEndOfFile && (size < 0 || size > fileSize - body)) {
            return malformed();
        }

        if (tagIs(header.data(), "desc")) {
            if (format.has_value() || size < 32) {
                return malformed();
            }
            std::array<std::uint8_t, 32> desc{};
            if (!readExactly(source, body, desc)) {
                return malformed();
            }
            const double rate = std::bit_cast<double>(be64(desc.data()));
            const std::uint32_t formatID = be32(desc.data() + 8);
            const std::uint32_t flags = be32(desc.data() + 12);
            const std::int64_t bytesPerPacket = be32(desc.data() + 16);
            const std::int64_t framesPerPacket = be32(desc.data() + 20);
            const std::int64_t channels = be32(desc.data() + 24);
            const std::int64_t bits = be32(desc.data() + 28);
            if (!std::isfinite(rate) || rate < 0 || channels < 1 || channels > maximumReadableChannelCount) {
                return malformed();
            }
            PCMFileLayout layout;
            layout.sampleRate = rate;
            layout.channelCount = channels;
            layout.bitsPerChannel = bits;
            // Without the little-endian flag, samples are read as big-endian.
            layout.bigEndian = (flags & cafFlagIsLittleEndian) == 0;
            layout.bytesPerFrame = bytesPerPacket;
            const std::int64_t containerBytes = (bits + 7) / 8;
            std::optional<PCMFileLayout::SampleEncoding> encoding;
            // Only linear PCM with one frame per packet and tightly packed samples is accepted.
            // For example, stereo 16-bit needs 4 bytes per packet.
            if (formatID == be32(reinterpret_cast<const std::uint8_t*>("lpcm")) && framesPerPacket == 1 && bits >= 1 &&
                bytesPerPacket == channels * containerBytes) {
                if ((flags & cafFlagIsFloat) != 0) {
                    if (bits == containerBytes * 8) {
                        encoding = floatEncoding(containerBytes);
                    }
                } else {
                    encoding = integerEncoding(containerBytes, false);
                }
            }
            formatIsOurs = encoding.has_value();
            if (encoding) {
                layout.encoding = *encoding;
            }
            format = layout;
            if (!formatIsOurs) {
                return notPCM();
            }
        } else if (tagIs(header.data(), "data")) {
            // A data chunk before desc, or one too small to hold its edit count, is malformed.
            if (!format.has_value() || (!toEndOfFile && size < 4)) {
                return malformed();
            }
            PCMFileLayout layout = *format;
            // The data chunk begins with a 4-byte edit count.
            layout.dataOffset = body + 4;
            layout.frameCount =
                wholeFrames(toEndOfFile ? -1 : size - 4, layout.dataOffset, fileSize, layout.bytesPerFrame);
            return {PCMLayoutOutcome::parsed, layout};
        }
        if (toEndOfFile) {
            return malformed();
        }
        // No padding is added between CAF chunks.
        offset = body + size;
    }
}

// --- Sample conversion ------------------------------------------------------------

template <class Read>
void decodeWith(const PCMFileLayout& layout, const std::uint8_t* bytes, std::int64_t frameCount,
                std::span<float* const> channels, std::int64_t outputOffset, Read read) {
    const std::int64_t channelCount = layout.channelCount;
    // The samples of one frame lie side by side, so channel c starts c sample widths into each
    // frame.
    const std::int64_t sampleBytes = layout.bytesPerSample();
    for (std::int64_t c = 0; c < channelCount; ++c) {
        float* out = channels[static_cast<std::size_t>(c)] + outputOffset;
        const std::uint8_t* p = bytes + c * sampleBytes;
        for (std::int64_t i = 0; i < frameCount; ++i) {
            out[i] = read(p);
            // Steps one whole frame, which the parsers require to equal channels × container
            // bytes.
            p += layout.bytesPerFrame;
        }
    }
}

}  // namespace

PCMLayoutResult parsePCMFileLayout(const ByteSource& source) {
    std::array<std::uint8_t, 12> magic{};
    const std::int64_t got = source.readAt(0, magic);
    // All 12 bytes are needed to see both RIFF and WAVE.
    if (got >= 12 && tagIs(magic.data(), "RIFF") && tagIs(magic.data() + 8, "WAVE")) {
        return parseWAV(source);
    }
    if (got >= 4 && tagIs(magic.data(), "caff")) {
        // The 16-bit big-endian version after the tag must be 1.
        if (got < 8 || ((magic[4] << 8) | magic[5]) != 1) {
            return malformed();
        }
        return parseCAF(source);
    }
    // Shorter than a RIFF header yet beginning like one: a truncated WAV file.
    if (got >= 4 && tagIs(magic.data(), "RIFF") && got < 12) {
        return malformed();
    }
    // Anything else, including RIFF with a form type other than WAVE, is left as notPCM.
    return notPCM();
}

void decodePCMFrames(const PCMFileLayout& layout, std::span<const std::uint8_t> bytes, std::int64_t frameCount,
                     std::span<float* const> channels, std::int64_t outputOffset) {
    using Encoding = PCMFileLayout::SampleEncoding;
    const std::uint8_t* data = bytes.data();
    const bool big = layout.bigEndian;
    // Integers are read into the top of a 32-bit word, so one scale serves every width.
    constexpr float scale32 = 1.0F / 2147483648.0F;
    switch (layout.encoding) {
    case Encoding::unsigned8:
        decodeWith(layout, data, frameCount, channels, outputOffset,
                   [](const std::uint8_t* p) { return static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0F; });
        break;
    case Encoding::signed8:
        decodeWith(layout, data, frameCount, channels, outputOffset,
                   [](const std::uint8_t* p) { return static_cast<float>(static_cast<std::int8_t>(p[0])) / 128.0F; });
        break;
    case Encoding::signed16:
        if (big) {
            decodeWith(layout, data, frameCount, channels, outputOffset, [](const std::uint8_t* p) {
                // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1.
                return static_cast<float>(static_cast<std::int16_t>((p[0] << 8) | p[1])) / 32768.0F;
            });
        } else {
            decodeWith(layout, data, frameCount, channels, outputOffset, [](const std::uint8_t* p) {
                return static_cast<float>(static_cast<std::int16_t>(p[0] | (p[1] << 8))) / 32768.0F;
            });
        }
        break;
    case Encoding::signed24:
        decodeWith(layout, data, frameCount, channels, outputOffset, [big](const std::uint8_t* p) {
            // Little-endian 24-bit samples store their highest byte last, so byte 2 goes to the
            // top of the word.
            const std::uint32_t word =
                big ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8)
                    : (std::uint32_t{p[2]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[0]} << 8);
            return static_cast<float>(static_cast<std::int32_t>(word)) * scale32;
        });
        break;
    case Encoding::signed32:
        decodeWith(layout, data, frameCount, channels, outputOffset, [big](const std::uint8_t* p) {
            const std::uint32_t word = big ? be32(p) : le32(p);
            return static_cast<float>(static_cast<std::int32_t>(word)) * scale32;
        });
        break;
    case Encoding::float32:
        decodeWith(layout, data, frameCount, channels, outputOffset,
                   [big](const std::uint8_t* p) { return std::bit_cast<float>(big ? be32(p) : le32(p)); });
        break;
    case Encoding::float64:
        decodeWith(layout, data, frameCount, channels, outputOffset, [big](const std::uint8_t* p) {
            // For little-endian data, the high 32 bits come from bytes 4 to 7.
            const std::uint64_t word = big ? be64(p) : (static_cast<std::uint64_t>(le32(p + 4)) << 32) | le32(p);
            return static_cast<float>(std::bit_cast<double>(word));
        });
        break;
    }
}

}  // namespace kestovy
