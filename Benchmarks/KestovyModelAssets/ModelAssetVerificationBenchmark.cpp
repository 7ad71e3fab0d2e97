// Full verification of an installed model of the diarization model's shape (13 files,
// 13,987,593 bytes): marker, paths, links, sizes and streamed SHA-256 of every file,
// against the bare hashing of the same files as reference.

#include "Host/Bundle/Bundle.hpp"
#include "Host/Crypto/Sha256.hpp"
#include "Host/FileSystem/AppFolders.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Net/HttpClient.hpp"
#include "KestovyModelAssets/ModelAssetFiles.hpp"
#include "KestovyModelAssets/ModelAssetManager.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
using namespace kestovy;

// Holds a temporary installed model: root is the Models folder, manifest describes the files
// exactly as written, and manager is pointed at root.
struct InstalledModel {
    fs::path root;
    std::unique_ptr<ModelAssetManifest> manifest;
    std::unique_ptr<ModelAssetManager> manager;

    InstalledModel() {
        root = host::createPrivateTemporaryDirectory() / "Models";
        // Only the file list, the relative paths and the byte counts come from the diarization
        // manifest; the file contents are generated here.
        const ModelAssetManifest shape = ModelAssetManifest::diarization(host::Bundle());
        std::vector<ModelAssetRemoteFile> files;
        const fs::path version = root / "diarization" / "bench";
        unsigned state = 1;
        for (const ModelAssetRemoteFile& file : shape.files) {
            std::string bytes(static_cast<std::size_t>(file.byteCount), '\0');
            // A fixed-seed linear congruential generator gives one byte per step from bits 16–23
            // of the state, so every process writes identical files.
            for (char& c : bytes) {
                state = state * 1103515245u + 12345u;
                c = static_cast<char>(state >> 16);
            }
            const fs::path path = localFilePath(version, file.relativePath);
            fs::create_directories(path.parent_path());
            host::writeFileAtomically(path, bytes, 0644);
            // Each entry records the SHA-256 of the bytes just written, so the written files match
            // the manifest that verification checks.
            files.push_back({file.relativePath, host::sha256Hex(bytes), file.byteCount});
        }
        manifest = std::make_unique<ModelAssetManifest>(
            "diarization", "bench",
            ModelAssetHubSource{"Orlimar/speaker-diarization-coreml", std::string(40, 'a'), "https://hub.invalid/"},
            std::move(files));
        // The installed marker is written last, next to the files, from the finished manifest.
        host::writeFileAtomically(version / modelassets::markerFileName,
                                  modelassets::InstalledMarker::forManifest(*manifest, 0).encoded());
        ModelAssetManager::Options options;
        options.rootDirectory = root;
        manager = std::make_unique<ModelAssetManager>(std::make_shared<host::HttpClient>(), options);
    }
    ~InstalledModel() {
        std::error_code ignored;
        // Removes the parent of root, which is the whole private temporary directory, and ignores
        // any error.
        fs::remove_all(root.parent_path(), ignored);
    }
};

InstalledModel& model() {
    // Built on first use and shared by both benchmarks, so installation stays outside timing and
    // both benchmarks hash the same files.
    static InstalledModel installed;
    return installed;
}

void BM_VerifyInstalledDiarizationModel(benchmark::State& state) {
    InstalledModel& installed = model();
    for (auto _ : state) {
        benchmark::DoNotOptimize(installed.manager->verifiedInstalledDirectory(*installed.manifest));
    }
    // Both benchmarks count the manifest's archive byte count per iteration, so their throughputs
    // compare directly.
    state.SetBytesProcessed(state.iterations() * installed.manifest->archiveByteCount());
}
BENCHMARK(BM_VerifyInstalledDiarizationModel)->Unit(benchmark::kMillisecond);

void BM_ReferenceHashOfTheSameFiles(benchmark::State& state) {
    InstalledModel& installed = model();
    const fs::path version = installed.root / "diarization" / "bench";
    for (auto _ : state) {
        for (const ModelAssetRemoteFile& file : installed.manifest->files) {
            benchmark::DoNotOptimize(host::sha256OfFile(localFilePath(version, file.relativePath)));
        }
    }
    state.SetBytesProcessed(state.iterations() * installed.manifest->archiveByteCount());
}
BENCHMARK(BM_ReferenceHashOfTheSameFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
