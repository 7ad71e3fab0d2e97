// The conversation section over a long transcript (10,000 rows, 300 dictionary
// suggestions, a proofread revision of as many utterances): building a layer, one
// scrolled frame, switching layers, and the rebuild after one edit of a row.
#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/Time/Clock.hpp"
#include "KestovyUI/Views/ConversationDetailSection.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/SegmentedControl.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using namespace kestovy;

// Minutes are not padded and seconds are padded to two digits, so 65 gives "1:05" and 605 gives
// "10:05".
std::string clock(int seconds) {
    return std::to_string(seconds / 60) + ":" + (seconds % 60 < 10 ? "0" : "") + std::to_string(seconds % 60);
}

// Each row spans 4 s. Every third row is on the speaker channel, and speaker numbers cycle 1 to 4.
// Each row has a matching utterance, and every seventh one is marked changed. Suggestions go on
// every rows/suggestions-th row; 10,000/300 = 33 yields 304 rows with a suggestion (0, 33, …
// 9,999), not exactly 300.
RecordingContentPreview longPreview(std::size_t rows, std::size_t suggestions) {
    RecordingContentPreview p;
    p.sessionID = "S";
    p.hasDiarizedSpeakers = true;
    p.proofreadingRevisionID = "r";
    p.proofreadingText = "text";
    for (std::size_t i = 0; i < rows; ++i) {
        const int start = static_cast<int>(i) * 4;
        const std::string channel = i % 3 == 0 ? "speaker" : "mic";
        const std::string number = std::to_string(i % 4 + 1);
        RecordingTranscriptPreviewSegment s;
        s.id = "seg-" + std::to_string(i);
        s.timeRange = clock(start) + "-" + clock(start + 4);
        s.channelID = channel;
        s.speakerID = "spk:" + channel + ":" + number;
        s.speakerLabel = "話者" + number;
        s.text = "来週のリリースは火曜日で確定です。資料は共有フォルダに置きました。" + std::to_string(i);
        if (i % (rows / suggestions) == 0) s.dictionarySuggestions.push_back({s.id, "リリース", "Release"});
        RecordingProofreadingUtterancePreview u;
        u.segmentID = s.id;
        u.timeRange = s.timeRange;
        u.text = s.text;
        u.speakerID = s.speakerID;
        u.speakerLabel = s.speakerLabel;
        u.channelID = channel;
        u.hasChange = i % 7 == 0;
        p.transcriptSegments.push_back(std::move(s));
        p.proofreadingUtterances.push_back(std::move(u));
    }
    // transcriptSegmentCount is set to the number of rows actually built.
    p.transcriptSegmentCount = rows;
    return p;
}

// The section is constructed after clock and executor, which it takes by reference. It is shown at
// a fixed 720×600, so layout and rendering have real geometry.
struct Fixture {
    host::VirtualClock clock;
    host::ManualExecutor executor;
    ui::ConversationDetailSection section{clock, executor};
    RecordingContentPreview preview = longPreview(10'000, 300);

    Fixture() {
        section.setPalette(ui::Palette::light());
        section.resize(720, 600);
        section.show();
    }
};

// Calls alternate between two previews that differ only in the first row's text, so no call
// receives the same inputs as the one before.
void BM_BuildOriginalLayer(benchmark::State& state) {
    Fixture f;
    auto other = f.preview;
    other.transcriptSegments[0].text = "other";
    f.section.setInputs({f.preview, false, 0});
    f.section.layerSwitch()->segment(0)->click();
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        f.section.setInputs({flip ? f.preview : other, false, 0});
    }
}
BENCHMARK(BM_BuildOriginalLayer)->Unit(benchmark::kMillisecond);

void BM_ScrollFrame(benchmark::State& state) {
    Fixture f;
    f.section.setInputs({f.preview, false, 0});
    f.section.layerSwitch()->segment(0)->click();
    auto* view = f.section.originalView();
    QImage image(view->size(), QImage::Format_ARGB32_Premultiplied);
    int value = 0;
    for (auto _ : state) {
        // The scroll moves 40 pixels per frame and wraps at the scroll bar's maximum. Each frame
        // then renders the view into an off-screen image.
        value = (value + 40) % view->verticalScrollBar()->maximum();
        view->verticalScrollBar()->setValue(value);
        // The painter is created inside the loop, so painting on the image ends at the close of
        // every iteration.
        QPainter painter(&image);
        view->render(&painter);
        benchmark::DoNotOptimize(image.bits());
    }
}
BENCHMARK(BM_ScrollFrame)->Unit(benchmark::kMillisecond);

void BM_SwitchLayer(benchmark::State& state) {
    Fixture f;
    f.section.setInputs({f.preview, false, 0});
    int index = 0;
    for (auto _ : state) {
        // The index toggles between segments 0 and 1, so every click changes the layer.
        index = 1 - index;
        f.section.layerSwitch()->segment(index)->click();
    }
}
BENCHMARK(BM_SwitchLayer)->Unit(benchmark::kMillisecond);

void BM_RebuildAfterEdit(benchmark::State& state) {
    Fixture f;
    f.section.setInputs({f.preview, false, 0});
    f.section.layerSwitch()->segment(0)->click();
    auto edited = f.preview;
    std::size_t n = 0;
    for (auto _ : state) {
        // Only row 5,000 changes, and the counter makes each new text differ from the last, which
        // measures the rebuild a single edit triggers.
        edited.transcriptSegments[5000].text = "編集 " + std::to_string(++n);
        f.section.setInputs({edited, false, 0});
    }
}
BENCHMARK(BM_RebuildAfterEdit)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Passing 0 keeps a QT_QPA_PLATFORM the caller has already set. Otherwise the offscreen
    // platform lets widgets be shown and rendered without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The QApplication must exist before any benchmark creates widgets.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
