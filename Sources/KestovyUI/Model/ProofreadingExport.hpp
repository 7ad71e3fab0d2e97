#pragma once

#include "KestovyCore/Recording.hpp"
#include "KestovyProofreading/ProofreadingModels.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace kestovy {

class RecordingStore;

enum class ProofreadingExportFormat { text, speakerText, json };

// "<sessionID>-proofread.txt", "<sessionID>-proofread-speakers.txt", "<sessionID>-proofread.json".
std::string defaultFileName(ProofreadingExportFormat format, std::string_view sessionID);

// A folder (existing, or a missing path without extension, then created) receives the
// default name; a missing path with an extension is the file, its folders created; an
// existing file is replaced.
std::filesystem::path resolveProofreadingExportURL(const std::filesystem::path& destinationURL, std::string_view sessionID,
                                                   ProofreadingExportFormat format);

// The file's bytes; empty when a text format has no corrected text at all.
std::string proofreadingExportData(const ProofreadingRevisionDocument& revision, const Recording& recording,
                                   RecordingStore& store, ProofreadingExportFormat format);

// Writes a hidden sibling ".<name>.<UUID>.tmp" (O_EXCL, 0600) and renames it over the
// target; the sibling never outlives the call.
void writeProofreadingExportData(std::string_view data, const std::filesystem::path& url);

}  // namespace kestovy
