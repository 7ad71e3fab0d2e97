/*
 * Reads a SentencePiece model stored in protobuf wire format and splits text into piece ids with
 * the highest total score. parse collects each piece's text and score. The constructor indexes the
 * NFC-normalised texts in an open-addressing table keyed by a 64-bit FNV-1a hash, and builds a
 * second table holding the hash of every scalar-aligned prefix of those texts. encode marks word
 * starts with U+2581 and runs a dynamic program over Unicode scalars. It uses the prefix table to
 * stop extending candidates early and the main table to look them up, then backtracks the best
 * path.
 */
#include "Sonavera/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include "Host/Text/Text.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace sonavera {

namespace SentencePieceProto {

namespace {

// Protobuf wire types: varint, 8-byte, length-delimited and 4-byte.
constexpr std::uint64_t wireVarint = 0, wireFixed64 = 1, wireLength = 2, wireFixed32 = 5;

// One varint at `offset`, bounded by `count` (the end of the enclosing message).
std::uint64_t readVarint(std::string_view bytes, std::size_t count, std::size_t& offset) {
    std::uint64_t value = 0;
    // Seven bits per byte, least significant first, for at most ten bytes; the tenth byte may add
    // only bit 63 and must end the varint. Example: bytes 0xAC 0x02 give 0x2C + (0x02 << 7) = 300.
    for (int index = 0; index < 10; ++index) {
        if (offset >= count) throw ParseError(ParseError::Kind::unexpectedEnd);
        const auto byte = static_cast<std::uint8_t>(bytes[offset++]);
        if (index == 9) {
            if ((byte & 0x80) != 0) throw ParseError(ParseError::Kind::invalidData);
            return value | (std::uint64_t{byte & 1u} << 63);
        }
        value |= std::uint64_t{byte & 0x7Fu} << (7 * index);
        if ((byte & 0x80) == 0) return value;
    }
    return value;
}

// Advances past `size` bytes of a field, failing when they pass the message's end.
void take(std::size_t& offset, std::uint64_t size, std::size_t count) {
    // Written as size > count - offset rather than offset + size > count so a huge length cannot
    // wrap around; offset never exceeds count here.
    if (size > count - offset) throw ParseError(ParseError::Kind::unexpectedEnd);
    offset += static_cast<std::size_t>(size);
}

// Reads one field's tag and returns (field number, wire type, payload start, payload
// end); the offset moves past the field. Wire types 3, 4, 6 and 7 are refused.
struct Field {
    std::uint64_t number;
    std::uint64_t wireType;
    std::size_t begin;
    std::size_t end;
};

Field readField(std::string_view bytes, std::size_t count, std::size_t& offset) {
    const std::uint64_t tag = readVarint(bytes, count, offset);
    // The low three bits are the wire type and the rest the field number, so tag 0x0A is field 1,
    // wire type 2. begin and end start at the payload, and for length-delimited fields begin moves
    // past the length prefix.
    Field field{tag >> 3, tag & 7u, offset, offset};
    switch (field.wireType) {
        case wireVarint: readVarint(bytes, count, offset); break;
        case wireFixed64: take(offset, 8, count); break;
        case wireLength: {
            const std::uint64_t length = readVarint(bytes, count, offset);
            field.begin = offset;
            take(offset, length, count);
            break;
        }
        case wireFixed32: take(offset, 4, count); break;
        default: throw ParseError(ParseError::Kind::invalidData);
    }
    field.end = offset;
    return field;
}

// Reads one piece message, bounded by end so no field runs past its parent. Field 1 is the text,
// which must be valid UTF-8, and field 2 is the score as a 32-bit float. Other fields are skipped,
// and a missing field leaves the Piece's default value.
Piece parsePiece(std::string_view bytes, std::size_t start, std::size_t end) {
    Piece piece;
    std::size_t offset = start;
    while (offset < end) {
        const Field field = readField(bytes, end, offset);
        if (field.number == 1 && field.wireType == wireLength) {
            const std::string_view text = bytes.substr(field.begin, field.end - field.begin);
            if (!host::Text::isValidUTF8(text)) throw ParseError(ParseError::Kind::invalidUtf8);
            piece.piece.assign(text);
        } else if (field.number == 2 && field.wireType == wireFixed32) {
            std::uint32_t raw = 0;
            for (std::size_t i = 0; i < 4; ++i) {
                // The bytes are assembled least significant first, so the score reads the same on
                // any host byte order.
                raw |= std::uint32_t{static_cast<std::uint8_t>(bytes[field.begin + i])} << (8 * i);
            }
            piece.score = std::bit_cast<float>(raw);
        }
    }
    return piece;
}

}  // namespace

// Each kind maps to a fixed message; invalidUtf8 breaks out of the switch to the last return.
const char* ParseError::what() const noexcept {
    switch (kind_) {
        case Kind::invalidData:
            return "The operation couldn\xE2\x80\x99t be completed. (SentencePieceProto.ParseError error 0.)";
        case Kind::unexpectedEnd:
            return "The operation couldn\xE2\x80\x99t be completed. (SentencePieceProto.ParseError error 1.)";
        case Kind::invalidUtf8: break;
    }
    return "The operation couldn\xE2\x80\x99t be completed. (SentencePieceProto.ParseError error 2.)";
}

// Top-level field 1 holds each piece message in model order, so a piece's index in the result is
// its id; other top-level fields are skipped.
std::vector<Piece> parse(std::string_view bytes) {
    std::vector<Piece> pieces;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const Field field = readField(bytes, bytes.size(), offset);
        if (field.number == 1 && field.wireType == wireLength) {
            pieces.push_back(parsePiece(bytes, field.begin, field.end));
        }
    }
    return pieces;
}

}  // namespace SentencePieceProto

namespace {

constexpr std::uint64_t fnvOffset = 14695981039346656037ull;
constexpr std::uint64_t fnvPrime = 1099511628211ull;

// FNV-1a continuing from hash, so hashing a string in parts gives the same value as hashing it
// whole; encode and the prefix table rely on this.
std::uint64_t extendHash(std::uint64_t hash, std::string_view bytes) {
    for (const char c : bytes) hash = (hash ^ static_cast<std::uint8_t>(c)) * fnvPrime;
    return hash;
}

// Scalars whose every run is its own canonical composition: nothing below U+0300
// composes with a neighbour below U+0300, and U+2581 composes with nothing. A candidate
// made only of these is looked up without normalising it.
bool isPlainScalar(char32_t scalar) { return scalar < 0x300 || scalar == 0x2581; }

// Marks a word start in piece texts and takes three UTF-8 bytes.
constexpr std::string_view wordMark = "\xE2\x96\x81";  // U+2581

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::string_view modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
    // The slot count is a power of two of at least 2n + 2, so masking replaces modulo and at most
    // about half the slots are filled, which ensures every probe reaches an empty slot. Example:
    // 4001 pieces need 8004, giving 8192 slots.
    std::size_t capacity = 16;
    while (capacity < pieces_.size() * 2 + 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    // keys_[id] is the normalised text of piece id, because insert pushes exactly one key per
    // piece, in order.
    keys_.reserve(pieces_.size());
    std::size_t prefixCount = 0;
    for (std::size_t id = 0; id < pieces_.size(); ++id) {
        const std::string& text = pieces_[id].piece;
        // Counts scalars of the raw text; encode later uses this to cap candidate length.
        maxPieceLength_ = std::max(maxPieceLength_, static_cast<std::int64_t>(host::Text::scalars(text).size()));
        insert(host::Text::normalizedNFC(text), static_cast<std::int64_t>(id));
        // Counts bytes, an upper bound on the scalar-aligned prefixes recorded below.
        prefixCount += text.size();
    }
    std::size_t prefixCapacity = 16;
    while (prefixCapacity < prefixCount * 2 + 2) prefixCapacity *= 2;
    prefixes_.assign(prefixCapacity, 0);
    const std::size_t mask = prefixCapacity - 1;
    for (const std::string& key : keys_) {
        std::uint64_t hash = fnvOffset;
        // Each key is hashed byte by byte, and a hash is recorded only when the next byte is not a
        // UTF-8 continuation byte. Only prefixes ending on a scalar boundary are stored, matching
        // how encode extends candidates one scalar at a time.
        for (std::size_t i = 0; i < key.size(); ++i) {
            hash = extendHash(hash, std::string_view(key).substr(i, 1));
            const bool boundary = i + 1 == key.size() || (static_cast<std::uint8_t>(key[i + 1]) & 0xC0) != 0x80;
            if (!boundary) continue;
            // Zero marks an empty cell, so a zero hash is stored as 1, and isPrefix maps it the
            // same way. A collision only lets a search go on, since every hit is still checked in
            // the main table.
            const std::uint64_t stored = hash == 0 ? 1 : hash;
            for (std::size_t at = static_cast<std::size_t>(stored) & mask;; at = (at + 1) & mask) {
                if (prefixes_[at] == stored) break;
                if (prefixes_[at] == 0) {
                    prefixes_[at] = stored;
                    break;
                }
            }
        }
    }
}

// Linear probing until the value or an empty cell is found; the half-empty table ensures an empty
// cell exists.
bool SentencePieceTokenizer::isPrefix(std::uint64_t hash) const {
    const std::uint64_t stored = hash == 0 ? 1 : hash;
    const std::size_t mask = prefixes_.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(stored) & mask;; at = (at + 1) & mask) {
        if (prefixes_[at] == stored) return true;
        if (prefixes_[at] == 0) return false;
    }
}

// Returns the id whose stored key equals key, or -1 on reaching an empty slot. hash must be the
// FNV-1a of key.
std::int64_t SentencePieceTokenizer::find(std::uint64_t hash, std::string_view key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
        const Slot& slot = slots_[at];
        if (slot.id < 0) return -1;
        if (slot.hash == hash && keys_[static_cast<std::size_t>(slot.id)] == key) return slot.id;
    }
}

// keys_ grows by one on every call, duplicates included, so its indices stay equal to piece ids.
void SentencePieceTokenizer::insert(std::string key, std::int64_t id) {
    const std::uint64_t hash = extendHash(fnvOffset, key);
    keys_.push_back(std::move(key));
    const std::string_view stored = keys_.back();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
        Slot& slot = slots_[at];
        if (slot.id < 0 || (slot.hash == hash && keys_[static_cast<std::size_t>(slot.id)] == stored)) {
            slot = Slot{hash, id};  // a later equal text takes the key over
            return;
        }
    }
}

// Normalises to NFC first, as the keys were, so different encodings of the same text find the same
// piece.
std::int64_t SentencePieceTokenizer::pieceId(std::string_view text) const {
    const std::string key = host::Text::normalizedNFC(text);
    return find(extendHash(fnvOffset, key), key);
}

std::int64_t SentencePieceTokenizer::lookupCandidate(std::string_view candidate, std::uint64_t rawHash,
                                                     bool plain) const {
    // A plain candidate is already its own canonical form, so the hash built during the scan
    // serves directly and normalisation is skipped.
    if (plain) return find(rawHash, candidate);
    return pieceId(candidate);
}

std::vector<std::int64_t> SentencePieceTokenizer::encode(std::string_view text) const {
    // Example: "hi there" becomes "▁hi▁there", with a mark at the start and in place of each
    // space.
    if (text.empty()) return {};
    std::string prepared;
    prepared.reserve(text.size() * 2 + wordMark.size());
    prepared.append(wordMark);
    for (const char c : text) {
        if (c == ' ') {
            prepared.append(wordMark);
        } else {
            prepared.push_back(c);
        }
    }
    // Byte offset of every scalar boundary, and whether each scalar is plain.
    const std::u32string scalars = host::Text::scalars(prepared);
    const std::size_t n = scalars.size();
    std::vector<std::size_t> offsets;
    offsets.reserve(n + 1);
    std::vector<std::uint8_t> plain(n);
    std::string repaired;
    std::string_view bytes = prepared;
    // Invalid input is repaired before slicing. The offsets are built from each scalar's UTF-8
    // width, not from the original bytes.
    if (!host::Text::isValidUTF8(prepared)) {
        repaired = host::Text::repairedUTF8(prepared);
        bytes = repaired;
    }
    {
        std::size_t offset = 0;
        for (std::size_t i = 0; i < n; ++i) {
            offsets.push_back(offset);
            const char32_t s = scalars[i];
            plain[i] = isPlainScalar(s) ? 1 : 0;
            // UTF-8 width: 1 byte below U+0080, 2 below U+0800, 3 below U+10000, otherwise 4.
            offset += s < 0x80 ? 1 : s < 0x800 ? 2 : s < 0x10000 ? 3 : 4;
        }
        offsets.push_back(offset);
    }

    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    // best[k] is the highest total score of any segmentation of the first k scalars, and stays
    // minus infinity while none is known. back[k] holds the last piece's id and the position where
    // it started.
    std::vector<float> best(n + 1, minusInfinity);
    std::vector<std::pair<std::int64_t, std::size_t>> back(n + 1, {0, 0});
    best[0] = 0;
    const std::size_t longest = static_cast<std::size_t>(maxPieceLength_);
    for (std::size_t k = 0; k < n; ++k) {
        if (!(best[k] > minusInfinity)) continue;  // unreachable or not a number
        std::uint64_t hash = fnvOffset;
        bool allPlain = true;
        // Candidates starting at k are capped at the longest piece, counted in scalars, and at the
        // end of the text.
        const std::size_t limit = std::min(longest, n - k);
        for (std::size_t length = 1; length <= limit; ++length) {
            const std::size_t last = k + length - 1;
            // The hash grows one scalar at a time, so it always equals the FNV-1a of the whole
            // candidate.
            hash = extendHash(hash, bytes.substr(offsets[last], offsets[last + 1] - offsets[last]));
            allPlain = allPlain && plain[last] != 0;
            // A plain candidate followed by a plain scalar keeps its bytes at the front of
            // every longer candidate's canonical form: when no piece begins with it, none
            // of those can be a piece either. (A combining mark after it may still
            // compose with its last scalar, so then the search goes on.)
            if (allPlain && !isPrefix(hash)) {
                if (k + length == n || plain[k + length] != 0) break;
                continue;
            }
            const std::string_view candidate = bytes.substr(offsets[k], offsets[k + length] - offsets[k]);
            const std::int64_t id = lookupCandidate(candidate, hash, allPlain);
            if (id < 0) continue;
            const float score = pieces_[static_cast<std::size_t>(id)].score + best[k];
            // The strict comparison keeps the first segmentation found when scores are equal.
            if (best[k + length] < score) {
                best[k + length] = score;
                back[k + length] = {id, k};
            }
        }
    }

    std::vector<std::int64_t> ids;
    // When no segmentation reaches the end, each scalar is looked up alone and scalars without a
    // piece are dropped, so the result may skip text or be empty.
    if (!(best[n] > minusInfinity)) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t id = pieceId(bytes.substr(offsets[i], offsets[i + 1] - offsets[i]));
            if (id >= 0) ids.push_back(id);
        }
        return ids;
    }
    // Walks back from n through each piece's start, collecting ids from last to first, then
    // returns them reversed.
    for (std::size_t pos = n; pos > 0; pos = back[pos].second) ids.push_back(back[pos].first);
    return {ids.rbegin(), ids.rend()};
}

}  // namespace sonavera
