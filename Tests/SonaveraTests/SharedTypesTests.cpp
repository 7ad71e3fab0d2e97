#include "Sonavera/Shared/ASRConstants.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/ASRResult.hpp"
#include "Sonavera/Shared/DiarizerError.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {
namespace KESTOVY_UNITY_ID {

using sonavera::ASRError;
using sonavera::ASRPerformanceMetrics;
using sonavera::ASRResult;
using sonavera::DiarizerError;
using sonavera::TokenTiming;

ASRResult fullResult() {
    ASRPerformanceMetrics metrics{0.1234, 0.5, 0.25, 1.0, 12.5f, 300.0f, 45.0f};
    return ASRResult{"hello world", 0.9f, 10.0, 0.5,
                     std::vector<TokenTiming>{{"\xE2\x96\x81hello", 42, 0.0, 0.32, 0.95f}},
                     metrics, std::vector<std::string>{"Kestovy"}, std::vector<std::string>{}};
}

TEST(ASRResultJSON, MinimalResultHasExactlyTheFourRequiredKeysAndRoundTrips) {
    const ASRResult result{"hi", 0.9f, 1.5, 0.25, {}, {}, {}, {}};
    const nlohmann::json json = sonavera::toJSON(result);
    EXPECT_EQ(json.dump(), R"({"confidence":0.9,"duration":1.5,"processingTime":0.25,"text":"hi"})");
    EXPECT_EQ(sonavera::asrResultFromJSON(json), result);
}

TEST(ASRResultJSON, FullResultRoundTripsThroughText) {
    const ASRResult result = fullResult();
    const std::string text = sonavera::toJSON(result).dump();
    EXPECT_EQ(sonavera::asrResultFromJSON(nlohmann::json::parse(text)), result);
    EXPECT_NE(text.find(R"("tokenId":42)"), std::string::npos);
}

TEST(ASRResultJSON, DecodingRejectsMissingOrMistypedRequiredValues) {
    const std::vector<std::string> rejected = {
        R"({"text":"a","confidence":1,"duration":1})",                                   // no processingTime
        R"({"text":"a","confidence":"1","duration":1,"processingTime":1})",              // string number
        R"({"text":null,"confidence":1,"duration":1,"processingTime":1})",               // null required
        R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"tokenTimings":{}})",
        R"({"text":"a","confidence":1,"duration":1,"processingTime":1,
            "tokenTimings":[{"token":"a","tokenId":1.5,"startTime":0,"endTime":1,"confidence":1}]})",
        R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"ctcAppliedTerms":[1]})",
        R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"performanceMetrics":{"rtfx":1}})",
        R"([])",
    };
    for (const auto& text : rejected) {
        EXPECT_THROW(sonavera::asrResultFromJSON(nlohmann::json::parse(text)), nlohmann::json::exception) << text;
    }
    const auto decoded = sonavera::asrResultFromJSON(nlohmann::json::parse(
        R"({"text":"a","confidence":1,"duration":2,"processingTime":1,"tokenTimings":null,"extra":true})"));
    EXPECT_FALSE(decoded.tokenTimings.has_value());
}

TEST(ASRResultJSON, EncodingRefusesNumbersThatAreNotFinite) {
    const ASRResult result{"x", std::numeric_limits<float>::quiet_NaN(), 1, 1, {}, {}, {}, {}};
    EXPECT_THROW(sonavera::toJSON(result), nlohmann::json::exception);
}

TEST(ASRResult, RealTimeFactorAndRescoring) {
    EXPECT_FLOAT_EQ((ASRResult{"", 0, 10, 0.5, {}, {}, {}, {}}.rtfx()), 20.0f);
    EXPECT_EQ((ASRResult{"", 0, 10, 0, {}, {}, {}, {}}.rtfx()), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(ASRResult{"", 0, 0, 0, {}, {}, {}, {}}.rtfx()));

    const ASRResult original = fullResult();
    const ASRResult rescored = original.withRescoring("hello Kestovy", std::vector<std::string>{"Kestovy"}, std::nullopt);
    EXPECT_EQ(rescored.text, "hello Kestovy");
    EXPECT_EQ(rescored.tokenTimings, original.tokenTimings);
    EXPECT_EQ(rescored.performanceMetrics, original.performanceMetrics);
    EXPECT_EQ(rescored.ctcDetectedTerms, std::vector<std::string>{"Kestovy"});
    EXPECT_FALSE(rescored.ctcAppliedTerms.has_value());
}

TEST(ASRPerformanceMetrics, SummaryLines) {
    ASRPerformanceMetrics metrics{0.1234, 1.0, 0.5, 2.0, 12.34f, 512.0f, std::nullopt};
    EXPECT_EQ(metrics.summary(),
              "Performance Metrics:\n- Preprocessor: 0.123s\n- Encoder: 1.000s\n- Decoder: 0.500s\n"
              "- Total: 2.000s\n- RTFx: 12.3x real-time\n- Peak Memory: 512.0 MB\n- GPU Utilization: N/A");
    metrics.gpuUtilization = 45.0f;
    EXPECT_TRUE(metrics.summary().ends_with("- GPU Utilization: 45.0%"));
}

TEST(ErrorDescriptions, ASRErrorCases) {
    const auto underlying = std::make_exception_ptr(std::runtime_error("No such file"));
    const std::vector<std::pair<ASRError, std::string>> cases = {
        {ASRError::processingFailed("decoder"), "ASR processing failed: decoder"},
        {ASRError::unsupportedPlatform("Needs a newer system"), "Needs a newer system"},
        {ASRError::streamingConversionFailed(underlying), "Streaming audio conversion failed: No such file"},
        {ASRError::fileAccessFailed("/tmp/my audio.wav", underlying),
         "Failed to access audio file at /tmp/my audio.wav: No such file"},
        {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError::modelLoadFailed(), "Failed to load Parakeet CoreML models."},
        {ASRError::modelCompilationFailed(), "CoreML model compilation failed after recovery attempts."},
    };
    for (const auto& [error, description] : cases) EXPECT_EQ(std::string(error.what()), description);
    EXPECT_EQ(ASRError::fileAccessFailed("/a", underlying).underlying(), underlying);  // shared, not copied
}

TEST(ErrorDescriptions, DiarizerErrorCases) {
    const std::vector<std::pair<DiarizerError, std::string>> cases = {
        {DiarizerError::processingFailed("bad chunk"), "Processing failed: bad chunk"},
        {DiarizerError::notInitialized(), "Diarization system not initialized. Call initialize() first."},
        {DiarizerError::modelDownloadFailed(), "Failed to download required models."},
        {DiarizerError::modelCompilationFailed(), "Failed to compile CoreML models."},
        {DiarizerError::embeddingExtractionFailed(), "Failed to extract speaker embedding from audio."},
        {DiarizerError::invalidAudioData(), "Invalid audio data provided."},
        {DiarizerError::memoryAllocationFailed(), "Failed to allocate ANE-aligned memory."},
        {DiarizerError::invalidArrayBounds(), "Array bounds exceeded for zero-copy view."},
    };
    for (const auto& [error, description] : cases) EXPECT_EQ(error.errorDescription(), description);
}

TEST(ASRConstants, FrameAndSampleArithmetic) {
    using namespace sonavera::ASRConstants;
    const std::vector<std::pair<std::int64_t, std::int64_t>> frames = {{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}};
    for (const auto& [samples, expected] : frames) EXPECT_EQ(calculateEncoderFrames(samples), expected) << samples;
    EXPECT_EQ(minimumRequiredSamples(16000), 4800);
    EXPECT_EQ(minimumRequiredSamples(22050), 6615);
    EXPECT_EQ(sentencePieceWordBoundary, "\u2581");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
