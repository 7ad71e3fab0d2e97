#pragma once

// The CTC model set the keyword spotter runs (its loaders come with the custom
// vocabulary): a mel-spectrogram model, an encoder with a CTC head and the vocabulary.

#include "Host/ML/Model.hpp"
#include "Sonavera/ASR/Parakeet/ASRConfig.hpp"

#include <memory>

namespace sonavera {

enum class CtcModelVariant { ctc110m, ctc06b };

struct CtcModels {
    std::shared_ptr<host::ml::Model> melSpectrogram;
    std::shared_ptr<host::ml::Model> encoder;
    host::ml::ModelConfiguration configuration;
    TokenVocabulary vocabulary;
    CtcModelVariant variant = CtcModelVariant::ctc110m;
};

}  // namespace sonavera
