/*
 * Header-only helpers that write tiny TorchScript model bundles for CTC tests. feature builds one
 * named, shaped, typed entry of a model description. writeTorchBundle writes the script and a JSON
 * description that names the backend, the network file, the inputs and the outputs. The mel and
 * encoder writers pair each script with feature shapes that agree on [1, 1, 188].
 */
#pragma once

// TorchScript bundles of a CTC mel-spectrogram model and encoder: the mel model keeps one
// level per frame (the sample at the frame's start), the encoder turns levels 0.1 and 0.2
// into tokens 1 and 2 and anything else into the blank (3).

#include "Host/ML/TorchScriptWriter.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sonavera::test {

inline nlohmann::json feature(const std::string& name, std::vector<std::int64_t> shape,
                              const std::string& type = "float32") {
    return nlohmann::json{{"name", name}, {"shape", shape}, {"dataType", type}};
}

// `descriptionFile` "coremldata.bin" makes a bundle, "model.json" a package to compile.
inline void writeTorchBundle(const std::filesystem::path& bundle, const std::string& source, nlohmann::json inputs,
                             nlohmann::json outputs, const std::string& descriptionFile = "coremldata.bin") {
    std::filesystem::create_directories(bundle);
    host::ml::writeTorchScriptNetwork(bundle / "model.pt", source);
    std::ofstream(bundle / descriptionFile)
        << nlohmann::json{{"backend", "torchscript"}, {"network", "model.pt"}, {"inputs", inputs}, {"outputs", outputs}}
               .dump();
}

inline constexpr const char* ctcMelSource = R"(
def forward(self, audio, audio_length):
    flat = audio.reshape(-1).float()
    idx = (torch.arange(188).double() * 240000.0 / 188.0).long()
    return flat[idx].reshape(1, 1, 188), torch.full([1], 188.0).int()
)";

inline constexpr const char* ctcEncoderSource = R"(
def forward(self, melspectrogram_features, mel_length, input_1):
    k = torch.round(melspectrogram_features.reshape(188) * 10.0).long()
    best = torch.where((k >= 1) & (k <= 2), k, torch.full_like(k, 3))
    logits = (best.reshape(188, 1) == torch.arange(4).reshape(1, 4)).float() * 10.0
    return logits.reshape(1, 188, 4) * input_1.float().reshape(1, 1, 1)
)";

inline void writeCtcMelBundle(const std::filesystem::path& bundle, const std::string& descriptionFile = "coremldata.bin") {
    writeTorchBundle(bundle, ctcMelSource,
                     nlohmann::json::array({feature("audio", {1, 240000}), feature("audio_length", {1}, "int32")}),
                     nlohmann::json::array({feature("melspectrogram_features", {1, 1, 188}),
                                            feature("mel_length", {1}, "int32")}),
                     descriptionFile);
}

inline void writeCtcEncoderBundle(const std::filesystem::path& bundle,
                                  const std::string& descriptionFile = "coremldata.bin") {
    writeTorchBundle(bundle, ctcEncoderSource,
                     nlohmann::json::array({feature("melspectrogram_features", {1, 1, 188}),
                                            feature("mel_length", {1}, "int32"),
                                            feature("input_1", {1, 1, 1, 1}, "float16")}),
                     nlohmann::json::array({feature("ctc_head_raw_output", {1, 188, 4})}), descriptionFile);
}

}  // namespace sonavera::test
