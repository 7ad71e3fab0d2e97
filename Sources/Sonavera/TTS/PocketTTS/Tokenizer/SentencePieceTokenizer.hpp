#pragma once

// The unigram SentencePiece tokenizer of a PocketTTS language pack: a reader that keeps
// only the vocabulary (piece text and score) of "tokenizer.model", and a Viterbi
// segmentation over Unicode scalars with a per-character fallback. Immutable once built;
// usable from any thread.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

namespace SentencePieceProto {

struct Piece {
    std::string piece;  // U+2581 stands for a word-initial space
    float score = 0;

    friend bool operator==(const Piece&, const Piece&) = default;
};

class ParseError : public std::exception {
public:
    // invalidData: an unaccepted wire type or a varint longer than ten bytes;
    // unexpectedEnd: the data ends inside a varint or a field;
    // invalidUtf8: a piece text that is not UTF-8.
    enum class Kind { invalidData, unexpectedEnd, invalidUtf8 };

    explicit ParseError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    // The generic text of an error without a description of its own.
    const char* what() const noexcept override;

private:
    Kind kind_;
};

// The pieces in file order (a piece's id is its index); empty data gives none. Fields
// of every level are bounded by their enclosing message; of a repeated field the last
// occurrence wins.
std::vector<Piece> parse(std::string_view bytes);

}  // namespace SentencePieceProto

class SentencePieceTokenizer {
public:
    // Throws SentencePieceProto::ParseError.
    explicit SentencePieceTokenizer(std::string_view modelData);

    // Token ids in text order; never fails. Every space becomes U+2581 and one U+2581 is
    // put in front; the best-scoring segmentation wins, an equal score never replacing an
    // earlier one. Text the pieces cannot cover is encoded character by character,
    // dropping characters without a piece.
    std::vector<std::int64_t> encode(std::string_view text) const;

    const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
    // The id of a text (canonically equivalent spellings are one key; of equal texts the
    // later id), or -1.
    std::int64_t pieceId(std::string_view text) const;
    // The most Unicode scalars of any piece text; 0 without pieces.
    std::int64_t maxPieceLength() const { return maxPieceLength_; }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::int64_t id = -1;  // -1: empty
    };
    std::int64_t find(std::uint64_t hash, std::string_view key) const;
    void insert(std::string key, std::int64_t id);
    std::int64_t lookupCandidate(std::string_view candidate, std::uint64_t rawHash, bool plain) const;

    std::vector<SentencePieceProto::Piece> pieces_;
    std::vector<std::string> keys_;  // canonical (NFC) form of each piece text, by id
    std::vector<Slot> slots_;        // open addressing over keys_, a power of two
    // Hashes of every scalar-boundary prefix of every key (0 marks a free place), so a
    // segmentation stops lengthening a candidate no piece begins with.
    std::vector<std::uint64_t> prefixes_;
    bool isPrefix(std::uint64_t hash) const;
    std::int64_t maxPieceLength_ = 0;
};

}  // namespace sonavera
