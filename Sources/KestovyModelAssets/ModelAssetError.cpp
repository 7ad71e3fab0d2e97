/*
 * Builds ModelAssetError values. Each factory sets the code and its fields and then calls
 * describe(), which composes the Japanese text that what() returns from those fields. The text is
 * built once, so a field changed after describe() would not show in what(). A digest appears only
 * as its first 12 characters, and byte counts appear in whole mebibytes.
 */
#include "KestovyModelAssets/ModelAssetError.hpp"

#include <utility>

namespace kestovy {

namespace {

// The first 12 bytes; the digests are ASCII, so no character is cut.
std::string prefix(const std::string& digest) { return digest.substr(0, 12); }

// Whole mebibytes, rounded down: 157286399 bytes shows as 149.
std::string mebibytes(std::int64_t byteCount) { return std::to_string(byteCount / 1048576); }

}  // namespace

// describe() runs last because the message embeds the status just stored.
ModelAssetError ModelAssetError::httpStatus(int status) {
    ModelAssetError error(Code::httpStatus);
    error.status_ = status;
    error.describe();
    return error;
}

// The arguments are moved into the error, so the caller's strings are left unspecified.
ModelAssetError ModelAssetError::checksumMismatch(std::string expected, std::string actual) {
    ModelAssetError error(Code::checksumMismatch);
    error.expected_ = std::move(expected);
    error.actual_ = std::move(actual);
    error.describe();
    return error;
}

ModelAssetError ModelAssetError::insufficientDiskSpace(std::int64_t requiredByteCount, std::int64_t availableByteCount) {
    ModelAssetError error(Code::insufficientDiskSpace);
    error.required_ = requiredByteCount;
    error.available_ = availableByteCount;
    error.describe();
    return error;
}

ModelAssetError ModelAssetError::archiveExtractionFailed(std::string detail) {
    ModelAssetError error(Code::archiveExtractionFailed);
    error.detail_ = std::move(detail);
    error.describe();
    return error;
}

ModelAssetError ModelAssetError::offline() {
    ModelAssetError error(Code::offline);
    error.describe();
    return error;
}

ModelAssetError ModelAssetError::cancelled() {
    ModelAssetError error(Code::cancelled);
    error.describe();
    return error;
}

ModelAssetError ModelAssetError::notConfigured() {
    ModelAssetError error(Code::notConfigured);
    error.describe();
    return error;
}

// The switch has no default, so a code without a case would leave message_ empty and what() would
// return an empty string.
void ModelAssetError::describe() {
    switch (code_) {
        case Code::httpStatus:
            message_ = "モデルのダウンロードに失敗しました（HTTPステータス: " + std::to_string(status_) +
                       "）。しばらくしてから再試行してください。";
            break;
        case Code::checksumMismatch:
            // Both digests are shortened to 12 characters followed by an ellipsis; shorter digests
            // are shown whole.
            message_ = "ダウンロードしたモデルの検証に失敗しました（期待値: " + prefix(expected_) + "…、実際: " +
                       prefix(actual_) + "…）。再ダウンロードしてください。";
            break;
        case Code::insufficientDiskSpace:
            message_ = "ディスクの空き容量が不足しています（必要: " + mebibytes(required_) + " MB、空き: " +
                       mebibytes(available_) + " MB）。不要なファイルを削除してから再試行してください。";
            break;
        case Code::archiveExtractionFailed:
            // The English detail is appended unchanged after the Japanese lead-in.
            message_ = "モデルファイルの展開または配置に失敗しました: " + detail_;
            break;
        case Code::offline:
            message_ = "オフラインのためモデルをダウンロードできません。接続後にもう一度お試しください。";
            break;
        case Code::cancelled:
            message_ = "モデルのダウンロードをキャンセルしました。再度実行するとダウンロードを再開します。";
            break;
        case Code::notConfigured:
            message_ = "モデルのダウンロード元が設定されていません。アプリの設定（Info.json）を確認してください。";
            break;
    }
}

}  // namespace kestovy
