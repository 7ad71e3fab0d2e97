// Selecting a hostile record: a title of the rename field's maximum (32,767 characters)
// or of 20 MB, 1,000 or 200,000 diagnostics; each selection is new inputs, the layout
// they cause and the first paint, all on the main thread (goal: under 50 ms).
//
// The detail pane's audio card while audio plays: one frame of the waveform at each
// 80 ms progress tick (the played part and playhead move, the bars stay), against
// shaping the levels again on every frame, which the card avoids. And switching the
// shown recording: new inputs, layout and the first paint of the whole pane.
#include "Host/AudioDevice/FakeAudioPlaybackSink.hpp"
#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/Time/Clock.hpp"
#include "KestovyUI/Model/RecordingAudioPlayer.hpp"
#include "KestovyUI/Model/WaveformShaping.hpp"
#include "KestovyUI/Views/LibraryDetailPane.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/SignalOverview.hpp"
#include "UIFixture/UILibraryFixture.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

namespace {

using namespace kestovy;

// Deterministic levels from two sines: 0.3 + 0.2 sin(0.37t) + 0.15 sin(1.3t), which stays between
// -0.05 and 0.65; t = 0 gives 0.3.
std::vector<float> levels(std::size_t count) {
    std::vector<float> values;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i);
        values.push_back(static_cast<float>(0.3 + 0.2 * std::sin(t * 0.37) + 0.15 * std::sin(t * 1.3)));
    }
    return values;
}

// One frame of the card at `width` with `count` bars, the progress moving each frame.
void BM_WaveformFrame(benchmark::State& state) {
    // Arguments are (bar count, width): 96 bars at 700 px and 2,000 bars at 3,000 px.
    const auto count = static_cast<std::size_t>(state.range(0));
    const int width = static_cast<int>(state.range(1));
    ui::WaveformBars bars;
    bars.setPalette(ui::Palette::light());
    bars.resize(width, 104);
    bars.setValues(levels(count));
    QImage image(width, 104, QImage::Format_ARGB32_Premultiplied);
    double progress = 0;
    for (auto _ : state) {
        // Advances 0.0013 per frame and wraps at 1.0, so about 770 frames sweep the whole
        // recording.
        progress = std::fmod(progress + 0.0013, 1.0);
        // Only the playback state changes while the values set above stay, so the `shapings`
        // counter shows whether the bars were shaped again during the frames.
        bars.setPlayback(progress, std::string("12:34 / 2:00:00"), true);
        QPainter painter(&image);
        bars.render(&painter);
        benchmark::DoNotOptimize(image.bits());
    }
    state.counters["shapings"] = static_cast<double>(bars.shapingCount());
}
BENCHMARK(BM_WaveformFrame)->Args({96, 700})->Args({2000, 3000})->Unit(benchmark::kMicrosecond);

// The bars alone, without the card around them.
void BM_WaveformCanvas(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const int width = static_cast<int>(state.range(1));
    ui::WaveformBars bars;
    bars.setPalette(ui::Palette::light());
    bars.setValues(levels(count));
    // The bars are never resized here. The canvas size comes from the QSizeF passed to
    // paintCanvas, and the height is 92 rather than the card's 104.
    QImage image(width, 92, QImage::Format_ARGB32_Premultiplied);
    double progress = 0;
    for (auto _ : state) {
        progress = std::fmod(progress + 0.0013, 1.0);
        // No time label, unlike the card benchmark.
        bars.setPlayback(progress, std::nullopt, true);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        bars.paintCanvas(painter, QSizeF(width, 92));
        benchmark::DoNotOptimize(image.bits());
    }
}
BENCHMARK(BM_WaveformCanvas)->Args({96, 700})->Args({2000, 3000})->Unit(benchmark::kMicrosecond);

// What each frame would cost if the levels were shaped again every time.
void BM_WaveformShaping(benchmark::State& state) {
    const auto values = levels(static_cast<std::size_t>(state.range(0)));
    // Uses the same two bar counts as the frame benchmarks, so the cost can be set against one
    // frame.
    for (auto _ : state) benchmark::DoNotOptimize(waveformDisplayValues(values));
}
BENCHMARK(BM_WaveformShaping)->Arg(96)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_SwitchSession(benchmark::State& state) {
    host::VirtualClock clock;
    host::ManualExecutor executor;
    auto sink = std::make_shared<host::FakeAudioPlaybackSink::Shared>();
    // Every sink the player asks for is a fake playback sink sharing the one `sink` state.
    auto player = RecordingAudioPlayer::make(executor, [sink] { return std::make_unique<host::FakeAudioPlaybackSink>(sink); });
    ui::LibraryDetailPane pane(clock, player, {});
    pane.setPalette(ui::Palette::light());
    pane.resize(760, 900);
    const auto recordings = fixture::UILibrary::recordings();
    std::vector<LibraryDetailInputs> inputs;
    // One input per fixture recording, each with the same 96 levels and summary, so switching
    // changes only the recording.
    for (const auto& recording : recordings) {
        LibraryDetailInputs in;
        in.recording = recording;
        in.canPlayAudio = true;
        in.canExport = true;
        in.contentPreview.waveformBuckets = levels(96);
        in.contentPreview.summaryMarkdown = "## 要点\n- 決定事項\n- 宿題";
        inputs.push_back(std::move(in));
    }
    QImage image(760, 900, QImage::Format_ARGB32_Premultiplied);
    std::size_t next = 0;
    for (auto _ : state) {
        // Cycles through the inputs, so consecutive iterations show different recordings whenever
        // the fixture holds more than one.
        pane.setInputs(inputs[next++ % inputs.size()]);
        QPainter painter(&image);
        pane.render(&painter);
        benchmark::DoNotOptimize(image.bits());
    }
}
BENCHMARK(BM_SwitchSession)->Unit(benchmark::kMillisecond);


// Listed in the same order as the Arg calls below; state.range(0) is cast back to this enum.
enum Hostile { longTitle, hugeTitle, someDiagnostics, manyDiagnostics };

LibraryDetailInputs hostileInputs(Hostile kind) {
    LibraryDetailInputs in;
    in.recording = fixture::UILibrary::recordings().front();
    in.canPlayAudio = true;
    in.canExport = true;
    in.contentPreview.waveformBuckets = levels(96);
    // Appends the nine-character phrase, 27 bytes in UTF-8, until the byte size reaches characters
    // * 3, so it may overshoot by up to 26 bytes. For 32,767 characters the target is 98,301
    // bytes, and 3,641 appends give 98,307 bytes.
    const auto title = [](std::size_t characters) {
        std::string text;
        text.reserve(characters * 3);
        while (text.size() < characters * 3) text += "長い会議のタイトル";
        return text;
    };
    // Adds `count` warnings whose message and id both carry the index, so no two are alike.
    const auto diagnostics = [&in](int count) {
        for (int i = 0; i < count; ++i) {
            in.contentPreview.diagnostics.emplace_back("辞書の候補があります (" + std::to_string(i) + ")",
                                                       RecordingContentDiagnosticSeverity::warning,
                                                       "capture-note-" + std::to_string(i));
        }
    };
    switch (kind) {
        case longTitle: in.recording->customTitle = title(32'767); break;
        // 20,000,000 / 3 = 6,666,666 characters, a byte target of 19,999,998; the loop stops after
        // 740,741 appends at 20,000,007 bytes.
        case hugeTitle: in.recording->customTitle = title(20'000'000 / 3); break;
        case someDiagnostics: diagnostics(1'000); break;
        case manyDiagnostics: diagnostics(200'000); break;
    }
    return in;
}

void BM_SelectHostileRecord(benchmark::State& state) {
    host::VirtualClock clock;
    host::ManualExecutor executor;
    auto sink = std::make_shared<host::FakeAudioPlaybackSink::Shared>();
    auto player = RecordingAudioPlayer::make(executor, [sink] { return std::make_unique<host::FakeAudioPlaybackSink>(sink); });
    ui::LibraryDetailPane pane(clock, player, {});
    pane.setPalette(ui::Palette::light());
    pane.resize(760, 900);
    // Shown, so the pane lays out as a visible widget would.
    pane.show();
    const LibraryDetailInputs hostile = hostileInputs(static_cast<Hostile>(state.range(0)));
    LibraryDetailInputs calm;
    calm.recording = fixture::UILibrary::recordings().back();
    calm.contentPreview.waveformBuckets = levels(96);
    QImage image(760, 900, QImage::Format_ARGB32_Premultiplied);
    const auto select = [&](const LibraryDetailInputs& inputs) {
        pane.setInputs(inputs);
        // Delivers pending layout requests now, so the layout caused by the new inputs falls
        // inside the measured time; no event loop runs here to deliver them otherwise.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QPainter painter(&image);
        pane.render(&painter);
    };
    for (auto _ : state) {
        // The calm selection is untimed. It makes each timed selection a real change from a
        // different record instead of reapplying the same inputs.
        state.PauseTiming();
        select(calm);
        state.ResumeTiming();
        select(hostile);
        benchmark::DoNotOptimize(image.bits());
    }
}
// Five iterations per case bound the run time of the 200,000-diagnostic and 20 MB cases.
BENCHMARK(BM_SelectHostileRecord)
    ->ArgName("record")
    ->Arg(longTitle)
    ->Arg(hugeTitle)
    ->Arg(someDiagnostics)
    ->Arg(manyDiagnostics)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    // Offscreen rendering unless the environment already names a platform.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
