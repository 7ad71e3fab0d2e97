/*
 * Binds one manifest to one asset manager behind the DiarizationModelAssets interface, with each
 * call forwarding to the manager along with the stored manifest. The class lives in an unnamed
 * namespace, so makeDiarizationModelAssets is the only way to obtain one. install turns the
 * caller's stop_token into the manager's cancelInstall for this manifest, for as long as the
 * install runs.
 */
#include "KestovyUI/Model/DiarizationModelAssets.hpp"

#include "KestovyModelAssets/ModelAssetError.hpp"

#include <utility>

namespace kestovy {
namespace {

class ManagedDiarizationModelAssets final : public DiarizationModelAssets {
public:
    ManagedDiarizationModelAssets(std::shared_ptr<ModelAssetManager> manager, ModelAssetManifest manifest)
        : manager_(std::move(manager)), manifest_(std::move(manifest)) {}

    std::string version() const override { return manifest_.version; }
    bool isConfigured() const override { return manifest_.isConfigured(); }
    ModelAssetState state() override { return manager_->state(manifest_); }
    std::optional<std::filesystem::path> verifiedInstalledDirectory() override {
        return manager_->verifiedInstalledDirectory(manifest_);
    }
    std::filesystem::path install(const ModelAssetProgressHandler& progress, std::stop_token stop) override {
        // Registered before the check below. If a stop was already requested, std::stop_callback
        // runs cancelInstall at once on this thread. A later stop, from any thread, cancels the
        // running download. The callback is deregistered when install returns or throws, so a stop
        // after that touches nothing.
        const std::stop_callback cancel(stop, [this] { manager_->cancelInstall(manifest_); });
        if (stop.stop_requested()) {
            throw ModelAssetError::cancelled();  // before the download registered: nothing to cancel
        }
        return manager_->install(manifest_, progress);
    }
    void deleteAsset() override { manager_->deleteAsset(manifest_); }

private:
    std::shared_ptr<ModelAssetManager> manager_;
    ModelAssetManifest manifest_;
};

}  // namespace

std::shared_ptr<DiarizationModelAssets> makeDiarizationModelAssets(std::shared_ptr<ModelAssetManager> manager,
                                                                   ModelAssetManifest manifest) {
    return std::make_shared<ManagedDiarizationModelAssets>(std::move(manager), std::move(manifest));
}

}  // namespace kestovy
