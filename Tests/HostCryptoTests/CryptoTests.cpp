/*
 * Tests SHA-256 hashing and random identifiers. sha256Hex, the streaming Sha256 hasher and
 * sha256OfFile are compared with expected digests, including input fed in pieces that cross block
 * boundaries, a file of more than 3 MiB, an empty file and a missing one. UUID::random is checked
 * for its text layout, uniqueness within and across threads, and for not repeating in a forked
 * child; fromString must accept either case and reject malformed text.
 */
#include "Host/Crypto/Sha256.hpp"
#include "Host/Crypto/UUID.hpp"
#include "Host/FileSystem/FileSystem.hpp"

#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::test::TempDirectory;

// Expected hex digests of the empty input, "abc" and one million 'a' characters, as the tests
// below compare them.
const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string millionADigest =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(host::sha256Hex(""), emptyDigest);
    EXPECT_EQ(host::sha256Hex("abc"), abcDigest);
    EXPECT_EQ(host::sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, StreamingAMillionAInUnevenPiecesMatchesTheKnownDigest) {
    host::Sha256 hasher;
    const std::string piece(997, 'a');  // a prime, so pieces straddle block boundaries
    std::size_t fed = 0;
    // Feeds whole 997-byte pieces while they fit: 1003 of them make 999,991 bytes, leaving 9 for
    // the last update.
    while (fed + piece.size() <= 1'000'000) {
        hasher.update(piece);
        fed += piece.size();
    }
    hasher.update(std::string(1'000'000 - fed, 'a'));
    EXPECT_EQ(host::hexString(hasher.finalize()), millionADigest);

    // finalize() starts the hasher over.
    hasher.update("abc");
    EXPECT_EQ(host::hexString(hasher.finalize()), abcDigest);
    // With nothing fed since the previous finalize(), the result is the empty input's digest.
    EXPECT_EQ(host::hexString(hasher.finalize()), emptyDigest);
}

TEST(Sha256, FileDigestReadsInBlocksAndReportsMissingFiles) {
    TempDirectory dir;
    // 3 MiB plus 5 bytes, so the file does not end on a MiB boundary; its digest must equal that
    // of the same bytes hashed in memory.
    kestovy::test::writeFile(dir / "a", std::string(3 * 1024 * 1024 + 5, 'a'));
    EXPECT_EQ(host::hexString(host::sha256OfFile(dir / "a")),
              host::sha256Hex(std::string(3 * 1024 * 1024 + 5, 'a')));
    kestovy::test::writeFile(dir / "empty", "");
    EXPECT_EQ(host::hexString(host::sha256OfFile(dir / "empty")), emptyDigest);
    // A missing file raises FileSystemError instead of producing a digest.
    EXPECT_THROW(host::sha256OfFile(dir / "missing"), host::FileSystemError);
}

TEST(UUID, RandomIsVersion4UpperCaseAndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string text = host::UUID::random().uuidString();
        ASSERT_EQ(text.size(), 36u);
        // The hyphens of the standard 8-4-4-4-12 layout, giving 36 characters.
        for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[p], '-') << text;
        // Index 14 holds the version digit and index 19 the variant digit, which must be 8, 9, A
        // or B.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        // No lowercase hex digit may appear anywhere in the text.
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(UUID, RandomStaysUniqueAcrossThreadsAndRefills) {
    // Far more identifiers per thread than one draw of random bytes serves.
    std::vector<std::vector<host::UUID>> drawn(4);
    std::vector<std::thread> threads;
    for (auto& mine : drawn)
        threads.emplace_back([&mine] {
            for (int i = 0; i < 2000; ++i) mine.push_back(host::UUID::random());
        });
    for (auto& thread : threads) thread.join();
    std::set<host::UUID> seen;
    for (const auto& mine : drawn) seen.insert(mine.begin(), mine.end());
    // 4 threads times 2000 draws: all 8000 identifiers must differ.
    EXPECT_EQ(seen.size(), 8000u);
}

TEST(UUID, ForkedChildDoesNotRepeatItsParent) {
    host::UUID::random();  // the parent now holds unused random bytes
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The child draws one identifier, writes its 16 bytes into the pipe and exits with 1 if the
    // write came up short.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const host::UUID::Bytes bytes = host::UUID::random().bytes();
        const bool written = ::write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    host::UUID::Bytes fromChild{};
    const ssize_t got = ::read(fds[0], fromChild.data(), fromChild.size());
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, 16);
    // Equal values would mean parent and child handed out the same buffered random bytes.
    EXPECT_NE(host::UUID(fromChild), host::UUID::random());
}

TEST(UUID, ParsesEitherCaseAndRejectsOtherText) {
    const auto upper = host::UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    const auto lower = host::UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(upper);
    ASSERT_TRUE(lower);
    EXPECT_EQ(*upper, *lower);
    EXPECT_EQ(lower->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(host::UUID().uuidString(), "00000000-0000-0000-0000-000000000000");

    // Rejected: empty, no hyphens, one character too many, a non-hex G, a wrong separator, a NUL
    // kept by the explicit length 36, and braces in place of the first and last digit.
    for (const std::string& bad :
         {std::string(""), std::string("E621E1F8C36C495A93FC0C247A3E6E5F"),
          std::string("E621E1F8-C36C-495A-93FC-0C247A3E6E5F0"),
          std::string("E621E1F8-C36C-495A-93FC-0C247A3E6E5G"),
          std::string("E621E1F8_C36C-495A-93FC-0C247A3E6E5F"),
          std::string("E621E1F8-C36C-495A-93FC-0C247A3E6E5\0", 36),
          std::string("{621E1F8-C36C-495A-93FC-0C247A3E6E5}")}) {
        EXPECT_FALSE(host::UUID::fromString(bad)) << bad;
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
