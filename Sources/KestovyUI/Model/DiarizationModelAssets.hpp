#pragma once

#include "KestovyModelAssets/ModelAssetManager.hpp"
#include "KestovyModelAssets/ModelAssetManifest.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace kestovy {

// The speaker-diarization model as the application model uses it: one manifest on one
// asset manager. Thread-safe; every call but version() may block on files or the
// network, so the model makes them on workers.
class DiarizationModelAssets {
public:
    virtual ~DiarizationModelAssets() = default;

    // The version the diarization service is told.
    virtual std::string version() const = 0;
    // Whether the settings name where the model comes from; without that no install
    // can succeed.
    virtual bool isConfigured() const { return true; }
    virtual ModelAssetState state() = 0;
    // None without an installation; throws when the installed files fail verification.
    virtual std::optional<std::filesystem::path> verifiedInstalledDirectory() = 0;
    // Downloads, verifies and installs, reporting (received, total) bytes from any
    // thread; returns the installed folder. A stop request cancels the download, which
    // then fails. Throws the manager's errors (ModelAssetError: notConfigured when the
    // bundle names no model source).
    virtual std::filesystem::path install(const ModelAssetProgressHandler& progress, std::stop_token stop) = 0;
    virtual void deleteAsset() = 0;
};

// Over a manager and a manifest (ModelAssetManifest::diarization() in the application).
std::shared_ptr<DiarizationModelAssets> makeDiarizationModelAssets(std::shared_ptr<ModelAssetManager> manager,
                                                                   ModelAssetManifest manifest);

}  // namespace kestovy
