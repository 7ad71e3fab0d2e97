#pragma once

namespace sonavera {

// Model precision of the PocketTTS flow-matching synthesizer.
enum class PocketTtsPrecision { fp16, int8 };

}  // namespace sonavera
