/*
 * Checks how a model asset manifest identifies its contents: a tab-separated source descriptor, a
 * SHA-256 file-set hash that ignores file order, and the archive accessors that a hub manifest
 * answers from its files and source. It also checks that the diarization manifest takes its hub
 * URL, revision and per-file digests from a bundle and counts as configured only when they are in
 * the pinned form. Remote file URLs are checked for how they are joined and percent-encoded, and
 * each asset error for its full Japanese message.
 */
#include "KestovyModelAssets/ModelAssetError.hpp"
#include "KestovyModelAssets/ModelAssetManifest.hpp"

#include "Host/Bundle/Bundle.hpp"
#include "Host/Crypto/Sha256.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace kestovy;

// Fixed 64-character hex digests; digestB ends in a different character, so the two never collide
// in the hash input.
const std::string digestA(64, 'a');
const std::string digestB = std::string(63, 'b') + "c";

// Builds a hub-sourced manifest with a 40-zero revision and a base URL ending in a slash, so each
// test varies only the file list.
ModelAssetManifest hubManifest(std::vector<ModelAssetRemoteFile> files) {
    return ModelAssetManifest("asset", "v1",
                              ModelAssetHubSource{"Owner/repo", std::string(40, '0'),
                                                  "https://hub.example/Owner/repo/resolve/" + std::string(40, '0') + "/"},
                              std::move(files));
}

TEST(ModelAssetManifest, DescriptorAndFileSetHashCoverSourceAndFilesButNotTheirOrder) {
    // The same two files in opposite order; the hash input below lists files sorted by path, so
    // a.json comes first for both.
    const ModelAssetManifest forward = hubManifest({{"b.bin", digestB, 2}, {"a.json", digestA, 1}});
    const ModelAssetManifest backward = hubManifest({{"a.json", digestA, 1}, {"b.bin", digestB, 2}});
    EXPECT_EQ(forward.sourceDescriptor(), "huggingface\tOwner/repo\t" + std::string(40, '0') +
                                              "\thttps://hub.example/Owner/repo/resolve/" + std::string(40, '0') + "/");
    // After the descriptor line, each file adds a line of path, byte count and digest joined by
    // tabs, and every line ends in a newline.
    EXPECT_EQ(forward.fileSetHash(),
              host::sha256Hex(forward.sourceDescriptor() + "\na.json\t1\t" + digestA + "\nb.bin\t2\t" + digestB + "\n"));
    EXPECT_EQ(forward.fileSetHash(), backward.fileSetHash());
    // The manifests still compare unequal, because equality looks at the file vector as listed
    // rather than the sorted set.
    EXPECT_NE(forward, backward);
    // For a hub source the archive accessors answer with the file-set hash, the base URL and the
    // byte total, here 1 + 2 = 3.
    EXPECT_EQ(forward.archiveSHA256(), forward.fileSetHash());
    EXPECT_EQ(forward.archiveURL(), std::get<ModelAssetHubSource>(forward.source).baseURL);
    EXPECT_EQ(forward.archiveByteCount(), 3);

    // A digest's case is kept, so an upper-case digest is a different file set.
    std::string upper = digestB;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_NE(hubManifest({{"b.bin", upper, 2}}).fileSetHash(), hubManifest({{"b.bin", digestB, 2}}).fileSetHash());

    // With no files the hash input is only the descriptor and its newline, and the byte total is
    // 0.
    const ModelAssetManifest empty = hubManifest({});
    EXPECT_EQ(empty.fileSetHash(), host::sha256Hex(empty.sourceDescriptor() + "\n"));
    EXPECT_EQ(empty.archiveByteCount(), 0);

    // Archive form: the byte count is kept as given, even when negative, and the descriptor orders
    // its fields as URL, count, digest.
    const ModelAssetManifest archive("asset", "v2", "https://example.com/m.zip", digestA, -5);
    EXPECT_TRUE(archive.files.empty());
    EXPECT_EQ(archive.archiveURL(), "https://example.com/m.zip");
    EXPECT_EQ(archive.archiveSHA256(), digestA);
    EXPECT_EQ(archive.archiveByteCount(), -5);
    EXPECT_EQ(archive.sourceDescriptor(), "archive\thttps://example.com/m.zip\t-5\t" + digestA);
}

TEST(ModelAssetManifest, DiarizationTakesHubRevisionAndDigestsFromTheBundle) {
    // A default bundle gives the built-in file list and sizes but no revision or digests, so the
    // manifest is not configured.
    const ModelAssetManifest unconfigured = ModelAssetManifest::diarization(host::Bundle());
    EXPECT_EQ(unconfigured.assetID, "diarization");
    ASSERT_EQ(unconfigured.files.size(), 13u);
    EXPECT_EQ(unconfigured.archiveByteCount(), 13987593);
    EXPECT_FALSE(unconfigured.isConfigured());

    const std::string revision = "0123456789abcdef0123456789abcdef01234567";
    std::string digests;
    // Thirteen digests, one per file, each followed by a space; digest i is the hash of the
    // decimal string i, so the file at each index can be checked.
    for (int i = 0; i < 13; ++i) digests += host::sha256Hex(std::to_string(i)) + " ";
    const ModelAssetManifest configured = ModelAssetManifest::diarization(host::Bundle(
        {{"KestovyModelHubURL", "https://hub.example/"},
         {"KestovyDiarizationRevision", revision},
         {"KestovyDiarizationDigests", digests}}));
    EXPECT_TRUE(configured.isConfigured());
    // The version ends with the first eight characters of the revision.
    EXPECT_EQ(configured.version, "sonavera-0.15.2-community1-hf-01234567");
    EXPECT_EQ(std::get<ModelAssetHubSource>(configured.source).baseURL,
              "https://hub.example/Orlimar/speaker-diarization-coreml/resolve/" + revision + "/");
    EXPECT_EQ(configured.files[6].relativePath, "pyannote_segmentation.mlmodelc/weights/weight.bin");
    EXPECT_EQ(configured.files[6].sha256, host::sha256Hex("6"));
    EXPECT_EQ(remoteFileURL("https://hub.example/r/", configured.files[6].relativePath),
              "https://hub.example/r/pyannote_segmentation.mlmodelc/weights/weight.bin");
    // Without a trailing slash on the base one is added, runs of slashes collapse to one, and the
    // space and # are percent-encoded.
    EXPECT_EQ(remoteFileURL("https://hub.example/r", "a b//c#"), "https://hub.example/r/a%20b/c%23");

    // Twelve digests, or an upper-case revision, are not the pinned form.
    const std::string twelve = digests.substr(0, digests.size() - 65);
    // Each digest plus its space is 65 characters, so the substr above leaves twelve; the hub URL
    // here also lacks a trailing slash.
    EXPECT_FALSE(ModelAssetManifest::diarization(host::Bundle({{"KestovyModelHubURL", "https://hub.example"},
                                                               {"KestovyDiarizationRevision", revision},
                                                               {"KestovyDiarizationDigests", twelve}}))
                     .isConfigured());
    std::string upper = revision;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_FALSE(ModelAssetManifest::diarization(host::Bundle({{"KestovyModelHubURL", "https://hub.example"},
                                                               {"KestovyDiarizationRevision", upper},
                                                               {"KestovyDiarizationDigests", digests}}))
                     .isConfigured());
}

// The checksum case cuts the expected digest to twelve characters plus an ellipsis, while the
// shorter actual value is kept whole and still gets one; disk space is shown in whole MB rounded
// down, so 132832786 bytes gives 126 and 1048575 gives 0.
TEST(ModelAssetError, DescribesEachFailureInJapanese) {
    const std::string full = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::pair<ModelAssetError, std::string> cases[] = {
        {ModelAssetError::httpStatus(404), "モデルのダウンロードに失敗しました（HTTPステータス: 404）。しばらくしてから再試行してください。"},
        {ModelAssetError::checksumMismatch(full, "fedcba"),
         "ダウンロードしたモデルの検証に失敗しました（期待値: 0123456789ab…、実際: fedcba…）。再ダウンロードしてください。"},
        {ModelAssetError::insufficientDiskSpace(132832786, 52428800),
         "ディスクの空き容量が不足しています（必要: 126 MB、空き: 50 MB）。不要なファイルを削除してから再試行してください。"},
        {ModelAssetError::insufficientDiskSpace(1048576, 1048575),
         "ディスクの空き容量が不足しています（必要: 1 MB、空き: 0 MB）。不要なファイルを削除してから再試行してください。"},
        {ModelAssetError::archiveExtractionFailed("x"), "モデルファイルの展開または配置に失敗しました: x"},
        {ModelAssetError::offline(), "オフラインのためモデルをダウンロードできません。接続後にもう一度お試しください。"},
        {ModelAssetError::cancelled(), "モデルのダウンロードをキャンセルしました。再度実行するとダウンロードを再開します。"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
    // Errors compare by kind and payload, so the same message argument gives equal errors.
    EXPECT_EQ(ModelAssetError::archiveExtractionFailed("a"), ModelAssetError::archiveExtractionFailed("a"));
    EXPECT_NE(ModelAssetError::archiveExtractionFailed("a"), ModelAssetError::archiveExtractionFailed("b"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
