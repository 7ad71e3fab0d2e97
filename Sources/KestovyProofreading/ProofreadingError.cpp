/*
 * Builds proofreading errors whose user-facing message, written in Japanese, is composed once at
 * construction from the code and its payload. The factories fill in only the payload their case
 * needs: a detail string, or a character count and limit for the too-large transcript. describe
 * picks the wording per code.
 */
#include "KestovyProofreading/ProofreadingError.hpp"

#include <utility>

namespace kestovy {

namespace {

// Only the too-large case uses the count and limit: a count of 120000 with a limit of 100000
// yields "…120000/100000文字". providerUnavailable returns the detail verbatim, with no prefix.
// Codes without a payload ignore the detail. A value outside the enum gets an empty message.
std::string describe(ProofreadingError::Code code, const std::string& detail, std::int64_t count, std::int64_t limit) {
    using Code = ProofreadingError::Code;
    switch (code) {
        case Code::transcriptTooLarge:
            return "文字起こしが送信上限を超えています: " + std::to_string(count) + "/" + std::to_string(limit) + "文字";
        case Code::unsupportedLanguage:
            return "この言語のAI校正には未対応です: " + detail;
        case Code::providerUnavailable:
            return detail;
        case Code::providerRequestFailed:
            return "AI校正リクエストに失敗しました: " + detail;
        case Code::invalidProviderResponse:
            return "AI校正結果を読み取れませんでした: " + detail;
        case Code::writeFailed:
            return "AI校正結果を保存できませんでした: " + detail;
        case Code::profileNotConfigured:
            return "AI校正のモデル設定が未完了です。";
        case Code::apiKeyNotConfigured:
            return "AI校正のAPIキーが未設定です。";
        case Code::transcriptMissing:
            return "文字起こしが必要です。";
        case Code::noSegments:
            return "校正できる文字起こし行がありません。";
        case Code::operationAlreadyRunning:
            return "この録音は別の処理中です。";
    }
    return {};
}

}  // namespace

// message_ is declared last in the class, so the other members are already initialized when
// describe reads them. Reordering the members would break this.
ProofreadingError::ProofreadingError(Code code, std::string detail, std::int64_t characterCount, std::int64_t limit)
    : code_(code), detail_(std::move(detail)), characterCount_(characterCount), limit_(limit),
      message_(describe(code_, detail_, characterCount_, limit_)) {}

// The only factory that sets the count and limit; every other case leaves both at 0.
ProofreadingError ProofreadingError::transcriptTooLarge(std::int64_t characterCount, std::int64_t limit) {
    return ProofreadingError(Code::transcriptTooLarge, {}, characterCount, limit);
}
ProofreadingError ProofreadingError::unsupportedLanguage(std::string language) {
    return ProofreadingError(Code::unsupportedLanguage, std::move(language));
}
ProofreadingError ProofreadingError::providerUnavailable(std::string text) {
    return ProofreadingError(Code::providerUnavailable, std::move(text));
}
ProofreadingError ProofreadingError::providerRequestFailed(std::string detail) {
    return ProofreadingError(Code::providerRequestFailed, std::move(detail));
}
ProofreadingError ProofreadingError::invalidProviderResponse(std::string detail) {
    return ProofreadingError(Code::invalidProviderResponse, std::move(detail));
}
ProofreadingError ProofreadingError::writeFailed(std::string detail) {
    return ProofreadingError(Code::writeFailed, std::move(detail));
}

}  // namespace kestovy
