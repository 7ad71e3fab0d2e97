// The dictionary list at 500 entries: its first paint, and one keystroke of the search
// (filter the whole dictionary, reset the rows, draw the pane).
#include "KestovyUI/Model/TranscriptionDictionaryViewState.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/TranscriptionDictionaryEntryList.hpp"

#include <QImage>

#include <benchmark/benchmark.h>

namespace kestovy {
namespace {

// Builds `count` entries from the index alone, so both benchmarks see the same dictionary on every
// run. For i = 12: the place is places[12 % 8 = 4], the locale is en-US because 12 % 3 == 0, the
// entry is disabled because 12 % 4 == 0, and since 12 is even the category gets the suffix 12 % 10
// = 2.
std::vector<TranscriptionDictionaryEntry> entries(std::size_t count) {
    std::vector<TranscriptionDictionaryEntry> out;
    const char* const places[] = {"東京", "大阪", "名古屋", "札幌", "福岡", "Kestovy", "Tokyo", "会議室"};
    for (std::size_t i = 0; i < count; ++i) {
        TranscriptionDictionaryEntry entry;
        entry.id = "E" + std::to_string(i);
        entry.surface = std::string(places[i % 8]) + " " + std::to_string(i);
        entry.locale = i % 3 == 0 ? "en-US" : "ja-JP";
        entry.enabled = i % 4 != 0;
        entry.reading = "よみ" + std::to_string(i);
        entry.aliases = {"alias" + std::to_string(i), "別表記" + std::to_string(i)};
        if (i % 2 == 0) entry.category = "カテゴリ" + std::to_string(i % 10);
        entry.notes = "メモ";
        out.push_back(std::move(entry));
    }
    return out;
}

void BM_DictionaryListFirstPaint(benchmark::State& state) {
    const auto all = entries(500);
    for (auto _ : state) {
        // A new list each iteration, so construction, the first layout and the paint forced by
        // grab() are timed together; setEntries with an empty query shows all 500 entries.
        ui::TranscriptionDictionaryEntryList list({}, {});
        list.setPalette(ui::Palette::light());
        list.resize(450, 440);
        list.setEntries(all, "");
        QImage image = list.grab().toImage();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_DictionaryListFirstPaint)->Unit(benchmark::kMillisecond);

void BM_DictionarySearchKeystroke(benchmark::State& state) {
    const auto all = entries(500);
    ui::TranscriptionDictionaryEntryList list({}, {});
    list.setPalette(ui::Palette::light());
    list.resize(450, 440);
    list.setEntries(all, "");
    // Cycled by `next`: a growing prefix, other scripts, then the empty query, so the full list
    // comes back every eighth keystroke.
    const char* const queries[] = {"k", "ke", "kes", "大", "大阪", "alias1", "よみ4", ""};
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string query = queries[next++ % 8];
        // The filter over all 500 entries runs inside the timed loop, as it would on a real
        // keystroke.
        list.setEntries(filteredDictionaryEntries(all, query), query);
        QImage image = list.grab().toImage();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_DictionarySearchKeystroke)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestovy
