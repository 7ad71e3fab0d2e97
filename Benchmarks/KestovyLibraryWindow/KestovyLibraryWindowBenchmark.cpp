// The library window over a library of 5,000 sessions (50 a day over 100 days):
//  - first paint: the model's list is copied for the views (as on every publish), the
//    root view filters, groups and lays the list out, and the window is drawn;
//  - the same over 50 sessions whose newest holds a title of 20, 32,767 or 2,000,000
//    characters;
//  - a scrolled frame: the list moves by one row and its viewport is drawn;
//  - a keystroke: one more character in the search field, then the list drawn;
//  - the search alone, with the fold keys cached per record and without (the reference);
//  - the copy each publish makes of the list, and filtering and grouping with a new index;
//  - a library of 10,000 sessions from a new window to its rows drawn, against a plain
//    QListView of 10,000 titles made and drawn the same way, the two in turn;
//  - a change of the model beside 10,000 rows that leaves them as they are.
#include "Host/Time/Clock.hpp"
#include "KestovyUI/Model/LibraryList.hpp"
#include "KestovyUI/Views/LibrarySidebar.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/RecordingFilePanelPresenter.hpp"
#include "KestovyUI/Views/RecordingLibraryWindowView.hpp"

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

namespace {

using namespace kestovy;

constexpr double firstDay = 1772323200;  // 2026-03-01T00:00:00Z

std::vector<Recording> library(int count) {
    static const char* titles[] = {"週次定例ミーティング", "採用面談", "Design review", "顧客ヒアリング", "1on1"};
    constexpr RecordingStatus statuses[] = {RecordingStatus::summarized, RecordingStatus::transcribed,
                                            RecordingStatus::ready, RecordingStatus::failed};
    std::vector<Recording> list;
    list.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Recording r;
        char id[40];
        std::snprintf(id, sizeof id, "2026%04d-%06d-%08d", 1000 + i / 50, 90000 + i % 50, i);
        r.sessionID = id;
        r.status = statuses[i % 4];
        r.createdAt = host::Date{firstDay - (i / 50) * 86400.0 - (i % 50) * 600.0};
        r.updatedAt = r.createdAt;
        r.startedAt = r.createdAt;
        r.durationSeconds = 60.0 * (i % 90);
        r.customTitle = std::string(titles[i % 5]) + " " + std::to_string(i);
        r.audio.relativePath = "mic.caf";
        r.artifacts.micAudioPath = "mic.caf";
        if (i % 3 == 0) r.artifacts.speakerAudioPath = "speaker.caf";
        list.push_back(std::move(r));
    }
    return list;
}

struct Quiet final : LibraryWindowActions {
    void reload() override {}
    void startRecording() override {}
    void stopRecording() override {}
    void selectRecordingSource(RecordingSource) override {}
    void selectRecording(const std::string&) override {}
    void deleteRecording(const std::string&) override {}
    void requestPermissions() override {}
    void transcribeRecording(const std::string&) override {}
    void summarizeRecording(const std::string&) override {}
    void proofreadRecording(const std::string&) override {}
    void diarizeRecording(const std::string&, bool) override {}
    void setRecordingCustomTitle(const std::string&, const std::optional<std::string>&) override {}
    void revealRecording(const std::string&, std::function<void(const RevealFailure&)>) override {}
    void diarizationModelState(std::function<void(ModelAssetState)> done) override {
        done(ModelAssetInstalled{});
    }
    bool isLowMemoryMachine() const override { return false; }
};

struct NoPanels final : ui::FilePanels {
    void present(const FilePanelRequest&, Completion completion) override { completion(std::nullopt); }
};

struct Window {
    Quiet actions;
    NoPanels runner;
    struct NoTarget final : ui::FilePanelTarget {
        void importAudio(const std::filesystem::path&, RecordingArtifactChannel) override {}
        void exportRecording(const std::string&, RecordingArtifactChannel, const std::filesystem::path&) override {}
        void exportProofreadingText(const std::string&, const std::filesystem::path&, ProofreadingExportFormat) override {}
    } noTarget;
    ui::RecordingFilePanelPresenter panels{runner, &noTarget};
    host::VirtualClock clock{host::Date{firstDay + 3600}};
    std::unique_ptr<ui::KestovyRecordingLibraryWindowView> view;

    Window() {
        ui::KestovyRecordingLibraryWindowView::Hooks hooks;
        hooks.localeID = "ja_JP";
        hooks.zone = host::TimeZone::utc();
        view = std::make_unique<ui::KestovyRecordingLibraryWindowView>(actions, panels, clock, hooks);
        view->setPalette(ui::Palette::light());
        view->resize(1180, 760);
        view->show();
        QApplication::processEvents();
    }
    QImage drawList() const {
        QWidget* viewport = view->sidebar()->list()->viewport();
        QImage image(viewport->size(), QImage::Format_ARGB32_Premultiplied);
        viewport->render(&image);
        return image;
    }
};

const RecordingList& fiveThousand() {
    static const RecordingList list(library(5000));
    return list;
}

void BM_LibraryFirstPaint(benchmark::State& state) {
    // Empty windows made beforehand and closed afterwards: neither is timed. One
    // untimed publish first: the process's first formatters and glyphs are made once
    // per run, not per publish.
    {
        Window warm;
        LibraryWindowInputs in;
        in.recordings = std::make_shared<const RecordingList>(fiveThousand());
        warm.view->apply(in);
        QImage image = warm.view->grab().toImage();
        benchmark::DoNotOptimize(image.constBits());
    }
    std::vector<std::unique_ptr<Window>> windows;
    for (int i = 0; i < 10; ++i) windows.push_back(std::make_unique<Window>());
    std::size_t next = 0;
    for (auto _ : state) {
        Window& window = *windows[next++ % windows.size()];
        LibraryWindowInputs in;
        in.recordings = std::make_shared<const RecordingList>(fiveThousand());  // the publish's copy
        in.commandBar = {false, false, false, false, true, true};
        window.view->apply(in);
        window.view->sidebar()->list()->doItemsLayout();
        QImage image = window.view->grab().toImage();
        benchmark::DoNotOptimize(image.constBits());
    }
    windows.clear();
}
BENCHMARK(BM_LibraryFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(10);

// A window's first paint over 50 sessions whose newest holds a title of the given
// number of characters (a record may hold any): new inputs, the list's layout and the
// window drawn. Goal: a 2,000,000-character title costs what a normal one does.
void BM_LibraryFirstPaintLongTitle(benchmark::State& state) {
    const auto characters = static_cast<std::size_t>(state.range(0));
    std::vector<Recording> records = library(50);
    std::u32string title;
    const std::u32string unit = U"長い会議のタイトル Long meeting title ";
    while (title.size() < characters) title += unit;
    title.resize(characters);
    std::string utf8;
    for (const char32_t c : title) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else {
            utf8 += static_cast<char>(0xE0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    records.front().customTitle = std::move(utf8);
    const auto recordings = std::make_shared<const RecordingList>(records);
    std::vector<std::unique_ptr<Window>> windows;
    for (int i = 0; i < 5; ++i) windows.push_back(std::make_unique<Window>());
    std::size_t next = 0;
    for (auto _ : state) {
        Window& window = *windows[next++ % windows.size()];
        LibraryWindowInputs in;
        in.recordings = recordings;
        in.selectedSessionID = records.front().sessionID;
        window.view->apply(in);
        window.view->sidebar()->list()->doItemsLayout();
        QImage image = window.view->grab().toImage();
        benchmark::DoNotOptimize(image.constBits());
    }
    windows.clear();
}
BENCHMARK(BM_LibraryFirstPaintLongTitle)
    ->ArgName("characters")
    ->Arg(20)
    ->Arg(32'767)
    ->Arg(2'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_LibraryScrollFrame(benchmark::State& state) {
    Window window;
    LibraryWindowInputs in;
    in.recordings = std::make_shared<const RecordingList>(fiveThousand());
    window.view->apply(in);
    QApplication::processEvents();
    QScrollBar* bar = window.view->sidebar()->list()->verticalScrollBar();
    int value = 0;
    for (auto _ : state) {
        value = value + 76 > bar->maximum() ? 0 : value + 76;
        bar->setValue(value);
        QImage image = window.drawList();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_LibraryScrollFrame)->Unit(benchmark::kMillisecond);

void BM_LibraryKeystroke(benchmark::State& state) {
    Window window;
    LibraryWindowInputs in;
    in.recordings = std::make_shared<const RecordingList>(fiveThousand());
    window.view->apply(in);
    QApplication::processEvents();
    QLineEdit* search = window.view->sidebar()->searchField();
    const QString queries[] = {QStringLiteral("週"), QStringLiteral("週次"), QStringLiteral("週次定"), QString()};
    std::size_t i = 0;
    for (auto _ : state) {
        search->setText(queries[i++ % 4]);
        window.view->sidebar()->list()->doItemsLayout();
        QImage image = window.drawList();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_LibraryKeystroke)->Unit(benchmark::kMillisecond);

void BM_SearchIndexed(benchmark::State& state) {
    LibraryListIndex index;
    index.filtered(fiveThousand(), "x", RecordingLibraryFilter::all, "ja_JP");
    const char* queries[] = {"週", "週次", "design", "2026"};
    std::size_t i = 0;
    for (auto _ : state) {
        auto result = index.filtered(fiveThousand(), queries[i++ % 4], RecordingLibraryFilter::all, "ja_JP");
        benchmark::DoNotOptimize(result.data());
    }
}
BENCHMARK(BM_SearchIndexed)->Unit(benchmark::kMillisecond);

void BM_SearchUncached(benchmark::State& state) {
    const char* queries[] = {"週", "週次", "design", "2026"};
    std::size_t i = 0;
    for (auto _ : state) {
        auto result = filteredRecordings(fiveThousand(), queries[i++ % 4], RecordingLibraryFilter::all, "ja_JP");
        benchmark::DoNotOptimize(result.data());
    }
}
BENCHMARK(BM_SearchUncached)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
void BM_PublishCopy(benchmark::State& state) {
    for (auto _ : state) {
        auto copy = std::make_shared<const kestovy::RecordingList>(fiveThousand());
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_PublishCopy)->Unit(benchmark::kMillisecond);
void BM_GroupingFreshIndex(benchmark::State& state) {
    for (auto _ : state) {
        kestovy::LibraryListIndex index;
        auto f = index.filtered(fiveThousand(), "", kestovy::RecordingLibraryFilter::all, "ja_JP");
        auto g = index.grouped(fiveThousand(), f, {host::Date{firstDay}, host::TimeZone::utc(), "ja_JP"});
        benchmark::DoNotOptimize(g.data());
    }
}
BENCHMARK(BM_GroupingFreshIndex)->Unit(benchmark::kMillisecond);
}  // namespace

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A plain QListView of the titles made, laid out and drawn at the sidebar list's size;
// seconds taken.
double drawPlainList(const QStringList& titles, bool uniformItemSizes) {
    const auto start = std::chrono::steady_clock::now();
    QListView list;
    list.setUniformItemSizes(uniformItemSizes);
    QStringListModel model(titles);
    list.setModel(&model);
    list.resize(330, 600);
    list.show();
    QApplication::processEvents();
    list.doItemsLayout();
    QImage image(list.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    list.viewport()->render(&image);
    benchmark::DoNotOptimize(image.constBits());
    return secondsSince(start);
}

// Each iteration: the library window made, given 10,000 records as a publish hands them
// over (a shared list), laid out and its rows drawn; then the peer: a QListView with a
// string model of the same 10,000 titles, made, laid out and drawn at the list's size.
// Neither keeps anything from an earlier round but the process's fonts and formatters.
void BM_TenThousandRowsAgainstPlainListView(benchmark::State& state) {
    static const kestovy::RecordingList records(library(10'000));
    QStringList titles;
    for (const auto& r : records) titles.push_back(QString::fromStdString(*r.customTitle));
    {
        Window warm;
        LibraryWindowInputs in;
        in.recordings = std::make_shared<const kestovy::RecordingList>(records);
        warm.view->apply(in);
        benchmark::DoNotOptimize(warm.drawList().constBits());
    }
    std::vector<double> ours, peer, uniformPeer;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        {
            Window window;
            LibraryWindowInputs in;
            in.recordings = std::make_shared<const kestovy::RecordingList>(records);
            window.view->apply(in);
            window.view->sidebar()->list()->doItemsLayout();
            QImage image = window.drawList();
            benchmark::DoNotOptimize(image.constBits());
            ours.push_back(secondsSince(start));
        }
        peer.push_back(drawPlainList(titles, false));
        uniformPeer.push_back(drawPlainList(titles, true));
        state.SetIterationTime(ours.back());
    }
    state.counters["ours_ms"] = medianOf(ours) * 1000;
    state.counters["peer_ms"] = medianOf(peer) * 1000;
    state.counters["ratio"] = medianOf(ours) / medianOf(peer);
    // Against the plain list told that its rows are all one height (no size per row).
    state.counters["uniform_peer_ms"] = medianOf(uniformPeer) * 1000;
    state.counters["ratio_uniform"] = medianOf(ours) / medianOf(uniformPeer);
}
BENCHMARK(BM_TenThousandRowsAgainstPlainListView)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

// The model's usual change while the window shows 10,000 sessions: the command bar and
// the selected recording's detail change, the list is the same shared one (argument 0);
// against the same records published again as a new list, which the rows must follow
// (argument 1).
void BM_ChangeBesideTenThousandRows(benchmark::State& state) {
    static const kestovy::RecordingList records(library(10'000));
    Window window;
    LibraryWindowInputs in;
    in.recordings = std::make_shared<const kestovy::RecordingList>(records);
    in.selectedSessionID = records[0].sessionID;
    window.view->apply(in);
    QApplication::processEvents();
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        in.commandBar.isImportingAudio = flip;
        in.detail.canTranscribe = flip;
        if (state.range(0) == 1) in.recordings = std::make_shared<const kestovy::RecordingList>(records);
        window.view->apply(in);
        benchmark::DoNotOptimize(window.view->groupedRecordings().data());
    }
}
BENCHMARK(BM_ChangeBesideTenThousandRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
