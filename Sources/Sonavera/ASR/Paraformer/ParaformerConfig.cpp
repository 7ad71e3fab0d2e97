/*
 * Converts ParaformerPrecision to and from its text names "fp16" and "int8".
 */
#include "Sonavera/ASR/Paraformer/ParaformerConfig.hpp"

namespace sonavera {

std::string_view rawValue(ParaformerPrecision precision) {
    // Every value other than fp16 gives "int8".
    return precision == ParaformerPrecision::fp16 ? "fp16" : "int8";
}

std::optional<ParaformerPrecision> paraformerPrecisionFromRawValue(std::string_view raw) {
    if (raw == "fp16") return ParaformerPrecision::fp16;
    if (raw == "int8") return ParaformerPrecision::int8;
    // Any other text, including case variants, gives nothing.
    return std::nullopt;
}

}  // namespace sonavera
