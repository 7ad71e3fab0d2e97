/*
 * Prepares each hub test by pointing the library's registry, data and cache folders at a fake hub
 * and a temporary root, and by clearing any hub token from the environment. serveFolder then
 * publishes a folder's files to the fake hub. SetUp must run before any download, and TearDown
 * turns the offline setting off again so no test leaves it set.
 */
#include "HubFixture.hpp"

#include "Sonavera/Shared/DownloadUtils.hpp"

namespace sonavera::test {

namespace fs = std::filesystem;

void HubFixture::SetUp() {
    env.set("REGISTRY_URL", hub.base());
    env.set("XDG_DATA_HOME", (root / "data").string());
    env.set("XDG_CACHE_HOME", (root / "cache").string());
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) env.unset(name);
    DownloadUtils::setEnforceOffline(false);
}

void HubFixture::TearDown() { DownloadUtils::setEnforceOffline(false); }

void HubFixture::serveFolder(const std::string& repository, const fs::path& folder, const std::string& prefix) {
    // Directories are skipped, and generic_string gives forward slashes, so nested files are
    // served at paths like "a/b" on any platform.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        hub.addFile(repository, prefix + fs::relative(entry.path(), folder).generic_string(),
                    kestovy::test::readFile(entry.path()));
    }
}

}  // namespace sonavera::test
