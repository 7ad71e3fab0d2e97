#pragma once

// A scripted LS-EEND network with every name, shape and real state: speaker 0's
// probability follows how far the lower mel bands stand above the upper ones (after the
// running-mean normalisation, so a voice shows against the stream's past; start streams
// with silence) and speaker 1's the reverse, each
// output delayed convDelay frames through "cnn_window"; "dec_scale" counts chunks. So
// state, snapshots and rollback are observable.

#include "Sonavera/Diarizer/LSEEND/LSEENDTypes.hpp"
#include "Support/ScriptedModelBackend.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace sonavera::test {

// 8 kHz, hop 80, window 200 (FFT 256), 23 mels, context 7, subsampling 10, chunk 10,
// delay 2, 4 speakers, 0.1 s frames; a small network (8 units, 2 heads, one layer each).
LSEENDMetadata smallLSEENDMetadata();

// `config` replaces the metadata's "config" text; an empty optional leaves it out.
void writeLSEENDBundle(const std::filesystem::path& bundle, const std::string& backend,
                       const LSEENDMetadata& metadata, std::optional<std::string> config = std::nullopt,
                       bool withConfig = true);

std::unique_ptr<kestovy::test::ScriptedModelBackend> makeLSEENDBackend(const std::string& name,
                                                                       const LSEENDMetadata& metadata,
                                                                       bool noOp = false,
                                                                       int failingPrediction = -1);

}  // namespace sonavera::test
