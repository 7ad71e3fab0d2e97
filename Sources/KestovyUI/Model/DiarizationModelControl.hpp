#pragma once

#include "KestovyModelAssets/ModelAssetManifest.hpp"

#include <functional>
#include <string>

namespace kestovy {

// What the settings panes need of the speaker-diarization model asset: its state, its
// deletion and the version it is pinned to. The application model implements it.
// Both calls return at once and answer on the main executor.
class DiarizationModelControl {
public:
    virtual ~DiarizationModelControl() = default;

    virtual void diarizationModelState(std::function<void(ModelAssetState)> done) = 0;
    // The outcome message goes to the application model's status line; `done` runs
    // either way.
    virtual void deleteDiarizationModel(std::function<void()> done) = 0;
    virtual std::string diarizationModelVersion() const = 0;
};

}  // namespace kestovy
