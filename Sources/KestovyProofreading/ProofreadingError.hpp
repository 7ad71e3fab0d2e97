/*
 * Declares the single exception type of proofreading: a code plus an optional text detail, or a
 * character count and limit. The constructor is private, so every instance comes from one of the
 * static factories. The message is precomputed and cached, so what() does no work. Callers branch
 * on code() and read detail() for status or marker text.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kestovy {

// The one error of proofreading; what() is the text the user sees.
class ProofreadingError : public std::exception {
public:
    enum class Code {
        transcriptTooLarge,
        unsupportedLanguage,
        providerUnavailable,
        providerRequestFailed,
        invalidProviderResponse,
        writeFailed,
        profileNotConfigured,
        apiKeyNotConfigured,
        transcriptMissing,
        noSegments,
        operationAlreadyRunning,
    };

    static ProofreadingError transcriptTooLarge(std::int64_t characterCount, std::int64_t limit);
    static ProofreadingError unsupportedLanguage(std::string language);
    static ProofreadingError providerUnavailable(std::string text);
    static ProofreadingError providerRequestFailed(std::string detail);
    static ProofreadingError invalidProviderResponse(std::string detail);
    static ProofreadingError writeFailed(std::string detail);
    static ProofreadingError profileNotConfigured() { return ProofreadingError(Code::profileNotConfigured); }
    static ProofreadingError apiKeyNotConfigured() { return ProofreadingError(Code::apiKeyNotConfigured); }
    static ProofreadingError transcriptMissing() { return ProofreadingError(Code::transcriptMissing); }
    static ProofreadingError noSegments() { return ProofreadingError(Code::noSegments); }
    static ProofreadingError operationAlreadyRunning() { return ProofreadingError(Code::operationAlreadyRunning); }

    Code code() const noexcept { return code_; }
    // The text payload (empty for cases without one).
    const std::string& detail() const noexcept { return detail_; }
    std::int64_t characterCount() const noexcept { return characterCount_; }
    std::int64_t limit() const noexcept { return limit_; }

    // The pointer refers to message_ and stays valid only while this error object lives.
    const char* what() const noexcept override { return message_.c_str(); }

    // message_ is left out of the comparison, since it is derived from the fields that are
    // compared.
    friend bool operator==(const ProofreadingError& a, const ProofreadingError& b) {
        return a.code_ == b.code_ && a.detail_ == b.detail_ && a.characterCount_ == b.characterCount_ &&
               a.limit_ == b.limit_;
    }

private:
    // The default arguments let the cases without a payload pass just a code.
    explicit ProofreadingError(Code code, std::string detail = {}, std::int64_t characterCount = 0,
                               std::int64_t limit = 0);

    Code code_;
    std::string detail_;
    std::int64_t characterCount_;
    std::int64_t limit_;
    std::string message_;
};

}  // namespace kestovy
