#pragma once

// Private to model loading: DownloadUtils::downloadRepo restricted to some names.

#include "Sonavera/Shared/DownloadUtils.hpp"

#include <filesystem>
#include <stop_token>

namespace sonavera {

// Fetches into base / repo.folderName() only the files beneath `names` (or so named),
// each missing one as downloadRepo would, and fails with modelNotFound for a name still
// missing afterwards: a recovery fetches again only the bundles it holds, and adds
// nothing to a bundle that loaded or elsewhere in the folder.
void downloadRepoNames(Repo repo, const std::filesystem::path& base, const ModelNameSet& names,
                       const DownloadUtils::ProgressHandler& progress, std::stop_token stopToken);

}  // namespace sonavera
