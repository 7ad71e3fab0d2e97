// The popover's first paint (build, lay out and draw the whole view once) and one
// frame of the live level strip at the 15 Hz publishing rate (take the new levels,
// lay the bars out, draw them), with the heap allocations of a frame after warm-up.
#include "Host/Time/Clock.hpp"
#include "KestovyAudioIO/AllocationCounter.hpp"
#include "KestovyUI/Views/LevelStrip.hpp"
#include "KestovyUI/Views/MenuBarView.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "UIFixture/UILibraryFixture.hpp"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>

namespace {

using namespace kestovy;

struct NoActions final : MenuBarActions {
    void startRecording() override {}
    void stopRecording() override {}
    void selectRecordingSource(RecordingSource) override {}
    void requestPermissions() override {}
    void openLibrary() override {}
    void openSettings() override {}
    void quit() override {}
};

void BM_PopoverFirstPaint(benchmark::State& state) {
    static const auto recordings = fixture::UILibrary::recordings();
    MenuBarInputs in;
    in.canStartRecording = true;
    in.statusMessage = "Ready";
    in.recordings = &recordings;
    in.hasBlockingPermissionIssue = true;
    in.speechTranscriptionUnavailableMessage = "文字起こしには音声認識エンジンが必要です";
    host::VirtualClock clock;
    NoActions actions;
    const auto paint = [&] {
        ui::MenuBarView view(actions, clock);
        view.setPalette(ui::Palette::light());
        view.apply(menuBarViewState(in));
        QImage image = view.grab().toImage();
        benchmark::DoNotOptimize(image.constBits());
    };
    // The first paint of the process: fonts, the symbol images and styles load here.
    static double coldMilliseconds = [&] {
        const auto start = std::chrono::steady_clock::now();
        paint();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }();
    for (auto _ : state) paint();
    state.counters["cold_first_ms"] = coldMilliseconds;
}
BENCHMARK(BM_PopoverFirstPaint)->Unit(benchmark::kMillisecond);

void BM_LevelStripFrame(benchmark::State& state) {
    ui::LevelStrip strip(true, 28);
    strip.setPalette(ui::Palette::light());
    strip.resize(288, strip.height());
    QImage target(strip.size(), QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&target);
    std::array<float, 42> levels{};
    std::size_t frame = 0;
    const auto next = [&] {
        for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = 0.04f + float((i + frame) % 25) / 26.0f;
        ++frame;
        strip.setLevels(levels);
        strip.paintStrip(painter);
    };
    for (int i = 0; i < 30; ++i) next();  // warm-up
    const auto before = kestovy::bench::allocationCount();
    std::uint64_t frames = 0;
    for (auto _ : state) {
        next();
        ++frames;
    }
    state.counters["allocs_per_frame"] =
        benchmark::Counter(double(kestovy::bench::allocationCount() - before) / double(frames ? frames : 1));
}
BENCHMARK(BM_LevelStripFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
