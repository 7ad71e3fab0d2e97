#pragma once

#include <vector>

namespace sonavera::StyleTTS2DiffusionSchedule {

// The Karras noise levels: numSteps values falling from sigmaMax to sigmaMin, then 0.
// std::invalid_argument for fewer than 2 steps. The chain's fused sampler takes no
// levels; this serves callers that run their own sampling loop.
std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);

}  // namespace sonavera::StyleTTS2DiffusionSchedule
