/*
 * Checks OfflineDiarizerModels::loadPLDAPsi, which reads a base64 psi tensor from a
 * plda-parameters.json found in the given folder or one of two subfolders. The helpers write such
 * a file, with psiFile() splicing raw base64 text into the JSON. failureText() turns an
 * OfflineDiarizationError into its message, so each refusal can be compared as text. The tests
 * cover decoding, the order in which candidate locations are tried, and which failures surface as
 * decoding errors rather than file-system errors.
 */
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

#include "ScriptedOfflineModels.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

namespace {

namespace fs = std::filesystem;

// The base64 text goes in unescaped, so a test can put JSON escapes such as \n into it.
std::string psiFile(const std::string& base64) { return R"({"tensors": {"psi": {"data_base64": ")" + base64 + R"("}}})"; }

std::string bytesBase64(const std::vector<unsigned char>& bytes) {
    return kestovy::test::base64(bytes.data(), bytes.size());
}

// Creates missing parent folders and replaces any earlier content of the file.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// Only OfflineDiarizationError is caught, so any other exception leaves the helper. A load that
// succeeds returns the fixed text instead of a message.
std::string failureText(const fs::path& folder) {
    try {
        OfflineDiarizerModels::loadPLDAPsi(folder);
    } catch (const OfflineDiarizationError& error) {
        return error.what();
    }
    return "no OfflineDiarizationError";
}

TEST(PLDAParameters, DecodesLittleEndianFloatsIgnoringStrayCharactersAndTrailingBytes) {
    kestovy::test::TempDirectory folder;
    // 1.0f and -2.5f little-endian, two stray bytes after them, line breaks in the text.
    std::string text = bytesBase64({0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0, 0x12, 0x34});
    // In the JSON source "\\n" is an escaped newline, so the decoder meets a real line break and a
    // star between the first two four-character groups.
    text.insert(4, "\\n*");
    write(folder.path() / "plda-parameters.json", psiFile(text));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(folder.path()), (std::vector<double>{1.0, -2.5}));

    write(folder.path() / "plda-parameters.json", psiFile(bytesBase64({0, 0, 0x80, 0x3F, 1, 2})));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(folder.path()), (std::vector<double>{1.0}));  // 6 bytes: one value
}

TEST(PLDAParameters, TheFirstCandidateThatExistsWins) {
    kestovy::test::TempDirectory folder;
    // Each write adds a location tried before the earlier ones, which stay in place. The root file
    // beats speaker-diarization, which beats speaker-diarization-offline.
    write(folder.path() / "speaker-diarization-offline" / "plda-parameters.json", psiFile(bytesBase64({0, 0, 0x40, 0x40})));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(folder.path()), (std::vector<double>{3.0}));
    write(folder.path() / "speaker-diarization" / "plda-parameters.json", psiFile(bytesBase64({0, 0, 0, 0x40})));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(folder.path()), (std::vector<double>{2.0}));
    write(folder.path() / "plda-parameters.json", psiFile(bytesBase64({0, 0, 0x80, 0x3F})));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(folder.path()), (std::vector<double>{1.0}));
}

TEST(PLDAParameters, RefusesWhatItCannotDecode) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        std::string contents;
        std::string expected;
    } cases[] = {
        {"3 bytes", psiFile(bytesBase64({1, 2, 3})), "Processing failed: PLDA psi tensor is empty"},
        {"no psi", R"({"tensors": {"other": {}}})", "Processing failed: Failed to decode PLDA psi parameters"},
        {"psi data not text", R"({"tensors": {"psi": {"data_base64": 5}}})", "Processing failed: Failed to decode PLDA psi parameters"},
        {"top level an array", R"([1, 2])", "Processing failed: Failed to decode PLDA psi parameters"},
        {"lone sextet", psiFile("AAAAA"), "Processing failed: Failed to decode PLDA psi parameters"},
        {"a NaN value", psiFile(kestovy::test::base64(&nan, 4)), "Processing failed: Failed to decode PLDA psi parameters"},
    };
    // Each case gets a fresh folder, so no file from an earlier case is found. Fewer than four
    // bytes decode to no value and read as an empty tensor. A missing key, a non-text value, an
    // array at the top, a leftover single base64 character and a NaN all report a decoding
    // failure.
    for (const auto& c : cases) {
        kestovy::test::TempDirectory folder;
        write(folder.path() / "plda-parameters.json", c.contents);
        EXPECT_EQ(failureText(folder.path()), c.expected) << c.what;
    }
}

TEST(PLDAParameters, FileSystemAndSyntaxErrorsKeepTheirOwnKinds) {
    kestovy::test::TempDirectory folder;
    // With no candidate file present, the message names the folder searched.
    EXPECT_EQ(failureText(folder.path()), "Processing failed: PLDA parameters file not found in " + folder.path().string());

    // Text that is not JSON (a number out of range included) is a decoding failure.
    for (const char* text : {"not json", R"({"tensors": {"psi": {"data_base64": 1e999}}})"}) {
        // nlohmann::json refuses 1e999 as out of range, and that error also comes back as a
        // decoding failure.
        write(folder.path() / "plda-parameters.json", text);
        EXPECT_EQ(failureText(folder.path()), "Processing failed: Failed to decode PLDA psi parameters") << text;
    }

    // A link is not followed, and an oversized file is not read.
    fs::remove(folder.path() / "plda-parameters.json");
    write(folder.path() / "real.json", psiFile(bytesBase64({0, 0, 0x80, 0x3F})));
    fs::create_symlink(folder.path() / "real.json", folder.path() / "plda-parameters.json");
    // A link to a valid file is refused as a file-system error, not followed and decoded.
    EXPECT_THROW(OfflineDiarizerModels::loadPLDAPsi(folder.path()), host::FileSystemError);
    fs::remove(folder.path() / "plda-parameters.json");
    // One byte over 16 MiB of spaces is also refused as a file-system error, not as a decoding
    // one.
    write(folder.path() / "plda-parameters.json", std::string(16 * 1024 * 1024 + 1, ' '));
    EXPECT_THROW(OfflineDiarizerModels::loadPLDAPsi(folder.path()), host::FileSystemError);
}

}  // namespace

}  // namespace KESTOVY_UNITY_ID
}  // namespace
