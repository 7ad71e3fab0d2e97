// The client's work on a "recordings.list" response of 10,000 records (1.7 MB) before
// it prints the result: confirming the result's bytes are already the printed form,
// against decoding the records and encoding them again (the path for any other form
// of the response), with simdjson's UTF-8 validation of the same bytes as the bar.

#include "KestovyCLIWire/KestovyCLIJSONRenderer.hpp"
#include "KestovyCLIWire/KestovyCLIListResponseText.hpp"
#include "KestovyCLIWire/KestovyCLIWireCodec.hpp"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace kestovy::cli;
using ListResponse = KestovyCLIJSONRPCResponse<KestovyCLIRecordingsListResult>;

const std::string& responseLine() {
    static const std::string line = [] {
        KestovyCLIRecordingsListResult result;
        for (int i = 0; i < 10'000; ++i) {
            char id[40], title[64], date[32];
            std::snprintf(id, sizeof id, "20250101-%06d-%08X", i, static_cast<unsigned>(i * 2654435761u));
            std::snprintf(title, sizeof title, "%d月%d日 %d:%02dの録音", i % 12 + 1, i % 28 + 1, i % 24, i % 60);
            std::snprintf(date, sizeof date, "2025-01-%02dT%02d:13:20Z", i % 28 + 1, i % 24);
            result.recordings.push_back({id, std::string(title), date, date, "ready", 1800.0 + (i % 7) * 0.25});
        }
        return KestovyCLIJSONRenderer::encode(ListResponse{"2.0", 1, std::move(result), std::nullopt}, false);
    }();
    return line;
}

void BM_ListPrintedResultCheck(benchmark::State& state) {
    const std::string& line = responseLine();
    for (auto _ : state) {
        const auto result = KestovyCLIListResponseText::printedResult(line, 1);
        if (!result) std::abort();
        benchmark::DoNotOptimize(result->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_ListDecodeAndEncode(benchmark::State& state) {
    const std::string& line = responseLine();
    for (auto _ : state) {
        const ListResponse response = KestovyCLIWireCodec::decodeResponseLine<ListResponse>(line);
        const std::string printed = KestovyCLIJSONRenderer::encodeToString(*response.result, false);
        benchmark::DoNotOptimize(printed.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_ListReferenceValidateUTF8(benchmark::State& state) {
    const std::string& line = responseLine();
    for (auto _ : state) {
        if (!simdjson::validate_utf8(line.data(), line.size())) std::abort();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

BENCHMARK(BM_ListPrintedResultCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListDecodeAndEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListReferenceValidateUTF8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
