// The popover's first paint (build, lay out and draw the whole view once) and one
// frame of the live level strip at the 15 Hz publishing rate (take the new levels,
// lay the bars out, draw them), with the heap allocations of a frame after warm-up.
#include "Host/Time/Clock.hpp"
#include "KestovyAudioIO/AllocationCounter.hpp"
#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/Defaults/UserDefaults.hpp"
#include "KestovyPlatform/LaunchAtLogin.hpp"
#include "KestovyProofreading/APIKeyStore.hpp"
#include "KestovyProofreading/ProofreadingProviderClients.hpp"
#include "KestovyProofreading/ProofreadingSettingsModel.hpp"
#include "KestovyProofreading/ProofreadingSettingsStore.hpp"
#include "KestovyUI/Model/AppSettingsModel.hpp"
#include "KestovyUI/Model/DiarizationModelControl.hpp"
#include "KestovyUI/Views/LevelStrip.hpp"
#include "KestovyUI/Views/SettingsPanes.hpp"
#include "KestovyUpdater/AppUpdaterModel.hpp"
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

// Fills the view's actions interface with empty bodies, so anything the view calls does nothing.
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
    // Static so the recordings are built once per process and outlive every view that
    // `in.recordings` points at them.
    static const RecordingList recordings(fixture::UILibrary::recordings());
    MenuBarInputs in;
    in.canStartRecording = true;
    in.statusMessage = "Ready";
    in.recordings = &recordings;
    // Both warning states are filled in, so the measured state is not the bare ready case.
    in.hasBlockingPermissionIssue = true;
    in.speechTranscriptionUnavailableMessage = "文字起こしには音声認識エンジンが必要です";
    host::VirtualClock clock;
    NoActions actions;
    // Each call builds a fresh view, applies the state and renders it through grab(), so one call
    // is one complete first paint.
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
    // One painter over one image for the whole run, so frames draw over each other and painter
    // setup stays out of the measured frame.
    QPainter painter(&target);
    // 42 levels per frame, each 0.04 + ((i + frame) % 25) / 26, so between 0.04 and about 0.963.
    // At frame 30, bar 3 gets 33 % 25 = 8, which is 0.04 + 8/26 ≈ 0.348.
    std::array<float, 42> levels{};
    std::size_t frame = 0;
    const auto next = [&] {
        for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = 0.04f + float((i + frame) % 25) / 26.0f;
        ++frame;
        strip.setLevels(levels);
        strip.paintStrip(painter);
    };
    for (int i = 0; i < 30; ++i) next();  // warm-up
    // Read after the 30 warm-up frames, so one-time allocations of the first frames are left out
    // of the per-frame figure.
    const auto before = kestovy::bench::allocationCount();
    std::uint64_t frames = 0;
    for (auto _ : state) {
        next();
        ++frames;
    }
    // Divides by at least 1, so a run with no iterations does not divide by zero.
    state.counters["allocs_per_frame"] =
        benchmark::Counter(double(kestovy::bench::allocationCount() - before) / double(frames ? frames : 1));
}
BENCHMARK(BM_LevelStripFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

// Reports launch-at-login as off and ignores changes, so the settings model sees no system state.
struct OffLaunchAtLogin final : LaunchAtLoginServicing {
    bool isEnabled() const override { return false; }
    void setEnabled(bool) override {}
};

// Answers every call synchronously by calling `done` before returning, with a fixed installed
// state and version, so the diarization pane has its content at once.
struct InstalledDiarization final : DiarizationModelControl {
    void diarizationModelState(std::function<void(ModelAssetState)> done) override {
        done(ModelAssetInstalled{"/m", 13'456'789});
    }
    void deleteDiarizationModel(std::function<void()> done) override { done(); }
    std::string diarizationModelVersion() const override { return "3.1"; }
};

// Returns an empty response for every request.
struct NoClient final : ProofreadingProviderClient {
    ProofreadingProviderResponse proofread(const ProofreadingProviderRequest&, const std::string&,
                                           std::stop_token) const override {
        return {};
    }
};

// The settings window's models, built once.
struct SettingsModels {
    // Members are initialised in declaration order, so the executor, clock and defaults exist
    // before `settings` and `proofreading`, which take them; moving them below those models would
    // hand them unbuilt objects.
    host::ManualExecutor executor;
    host::VirtualClock clock;
    std::shared_ptr<host::InMemoryUserDefaults> defaults = std::make_shared<host::InMemoryUserDefaults>();
    AppSettingsModel settings{executor, defaults, std::make_shared<OffLaunchAtLogin>()};
    InstalledDiarization diarization;
    AppUpdaterModel updater{{"1.0", "1"}, {}};
    // Both workers run the job inline on the calling thread, so proofreading settings work
    // finishes within the call. The store file has a fixed name in the temp directory, shared by
    // every instance.
    std::shared_ptr<ProofreadingSettingsModel> proofreading = std::make_shared<ProofreadingSettingsModel>(
        executor,
        std::make_shared<ProofreadingSettingsStore>(std::filesystem::temp_directory_path() / "kestovy-bench-proofreading.json",
                                                    &clock),
        std::make_shared<InMemoryAPIKeyStore>(), std::make_shared<NoClient>(), false,
        ProofreadingSettingsModel::Workers{[](std::function<void()> w) { w(); }, [](std::function<void()> w) { w(); }},
        &clock);

    // The returned factory holds raw pointers into this object, so it must outlive every pane
    // built from it; the benchmarks keep theirs static for that.
    ui::SettingsPaneFactory factory() {
        ui::SettingsPaneModels models;
        models.settings = &settings;
        models.diarization = &diarization;
        models.updater = &updater;
        models.proofreading = proofreading;
        models.clock = &clock;
        return ui::settingsPaneFactory(models);
    }
};

// The first show of the settings window: build all five panes, show and lay out the
// window and draw the general tab once.
void BM_SettingsWindowFirstShow(benchmark::State& state) {
    // Static so the models are built once and outlive each presenter; they are built on the first
    // call before the cold timing starts, so neither figure includes their construction.
    static SettingsModels models;
    const auto show = [&] {
        ui::KestovySettingsWindowPresenter presenter(models.defaults);
        presenter.show(models.factory());
        QImage image = presenter.window()->grab().toImage();
        benchmark::DoNotOptimize(image.constBits());
        // Hidden before the presenter goes out of scope at the end of the lambda.
        presenter.window()->hide();
    };
    // Cold only when this is the process's first window (run it alone to see that).
    static double coldMilliseconds = [&] {
        const auto start = std::chrono::steady_clock::now();
        show();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }();
    for (auto _ : state) show();
    state.counters["cold_first_ms"] = coldMilliseconds;
}
BENCHMARK(BM_SettingsWindowFirstShow)->Unit(benchmark::kMillisecond);

// Switching between the recording and proofreading tabs and drawing the new one.
void BM_SettingsTabSwitch(benchmark::State& state) {
    // A separate static from the first-show benchmark's, so each function has its own models.
    static SettingsModels models;
    ui::KestovySettingsWindowPresenter presenter(models.defaults);
    presenter.show(models.factory());
    ui::KestovySettingsView* view = presenter.window()->settingsView();
    // Flipped before each selection, so the first iteration shows the recording tab and every
    // later one selects the tab not on screen.
    bool recording = false;
    for (auto _ : state) {
        recording = !recording;
        view->selectTab(recording ? SettingsTab::recording : SettingsTab::proofreading);
        QImage image = presenter.window()->grab().toImage();
        benchmark::DoNotOptimize(image.constBits());
    }
    presenter.window()->hide();
}
BENCHMARK(BM_SettingsTabSwitch)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The last argument 0 keeps any QT_QPA_PLATFORM already set; otherwise Qt renders offscreen
    // and needs no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The application object must exist before any widget is built. It is made before
    // benchmark::Initialize so Qt takes its own arguments out of argv first.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
