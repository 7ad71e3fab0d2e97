#pragma once

// Private to model loading: DownloadUtils::downloadRepo into a fetch folder beside the
// repository folder (FetchFolder.hpp), so that nothing at a name in the repository
// folder is ever written by a fetch.

#include "Sonavera/Shared/DownloadUtils.hpp"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

// Fetches into `into` only the files beneath `names` (or so named), at their paths in
// the repository folder base / repo.folderName(), and fails with modelNotFound for a
// name still missing there afterwards: a recovery fetches again only the bundles that
// failed.
void downloadRepoNames(Repo repo, const std::filesystem::path& base, const std::filesystem::path& into,
                       const ModelNameSet& names, const DownloadUtils::ProgressHandler& progress,
                       std::stop_token stopToken);

// The completion of a repository folder: the files downloadRepo would fetch, into
// `into`, leaving out every file whose entry (the needed name it lies beneath, else its
// own path) stands in the repository folder. Returns the entries fetched; fails with
// modelNotFound for a needed name in neither folder afterwards.
std::vector<std::string> downloadRepoMissing(Repo repo, const std::filesystem::path& base,
                                             const std::filesystem::path& into,
                                             std::optional<std::string_view> variant,
                                             const ModelNameSet& additionalModelNames,
                                             const DownloadUtils::ProgressHandler& progress,
                                             std::stop_token stopToken);

}  // namespace sonavera
