/*
 * Clears interrupted-write leftovers at launch, passing the same start time to every pass: each
 * export folder first, then the library root.
 */
#include "KestovyApp/KestovyAppLaunchCleanup.hpp"

#include "KestovyRecordingImport/InterruptedWriteCleanup.hpp"

namespace kestovy {

void removeLeftoversOfInterruptedRuns(std::chrono::system_clock::time_point startedAt,
                                      const std::vector<std::filesystem::path>& exportFolders,
                                      const std::filesystem::path& libraryRoot) {
    // With an empty folder list only the library pass runs.
    for (const std::filesystem::path& folder : exportFolders) removeInterruptedExportLeftovers(folder, startedAt);
    removeInterruptedImportLeftovers(libraryRoot, startedAt);
}

}  // namespace kestovy
