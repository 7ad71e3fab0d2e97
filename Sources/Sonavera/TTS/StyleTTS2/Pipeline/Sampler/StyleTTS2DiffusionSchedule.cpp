/*
 * Builds the Karras noise ladder. It interpolates linearly from sigmaMax^(1/rho) to
 * sigmaMin^(1/rho) over numSteps points, raises each point back to the power rho, and appends 0,
 * for numSteps + 1 values. For example, numSteps 2 gives [sigmaMax, sigmaMin, 0]. The endpoints
 * are exact up to pow rounding.
 */
#include "Sonavera/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2DiffusionSchedule.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace sonavera::StyleTTS2DiffusionSchedule {

std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho) {
    // At least two steps keeps the divisor numSteps - 1 nonzero.
    if (numSteps < 2) throw std::invalid_argument("karrasSigmas needs at least 2 steps, got " + std::to_string(numSteps));
    const double inv = 1.0 / rho;
    const double maxInv = std::pow(sigmaMax, inv);
    const double minInv = std::pow(sigmaMin, inv);
    const double span = minInv - maxInv;
    std::vector<double> sigmas;
    sigmas.reserve(static_cast<std::size_t>(numSteps) + 1);
    for (int i = 0; i < numSteps; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(numSteps - 1);
        sigmas.push_back(std::pow(maxInv + span * t, rho));
    }
    sigmas.push_back(0.0);
    return sigmas;
}

}  // namespace sonavera::StyleTTS2DiffusionSchedule
