#pragma once

// Which Mimi decoder output feeds each of its state inputs on the next call: an output
// of the same name, else the next free output of the input's shape in trailing-number
// order. Worked out once per load from the model description.

#include "Host/ML/ModelDescription.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host::ml {
class Model;
}

namespace sonavera {

struct PocketTtsMimiKeys {
    class DiscoveryError : public std::exception {
    public:
        enum class Case { unmatchedStateInput, missingAudioOutput };

        static DiscoveryError unmatchedStateInput(std::string name, std::vector<std::int64_t> shape);
        static DiscoveryError missingAudioOutput();

        Case errorCase() const noexcept { return case_; }
        const std::string& name() const noexcept { return name_; }  // unmatchedStateInput
        const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        DiscoveryError(Case errorCase, std::string name, std::vector<std::int64_t> shape, std::string description)
            : case_(errorCase), name_(std::move(name)), shape_(std::move(shape)), description_(std::move(description)) {}
        Case case_;
        std::string name_;
        std::vector<std::int64_t> shape_;
        std::string description_;
    };

    struct StatePair {
        std::string input;
        std::string output;
        friend bool operator==(const StatePair&, const StatePair&) = default;
    };

    std::string audioOutput;              // the [1, 1, 1920] output
    std::vector<StatePair> stateMapping;  // in stateInputNames order, for the inputs the model has
    std::map<std::string, std::vector<std::int64_t>> stateShapes;  // every input but "latent"

    friend bool operator==(const PocketTtsMimiKeys&, const PocketTtsMimiKeys&) = default;

    // The 24 state inputs pairing is tried for, in order.
    static const std::array<std::string_view, 24>& stateInputNames();

    static PocketTtsMimiKeys discover(const host::ml::ModelDescription& description);
    static PocketTtsMimiKeys discover(const host::ml::Model& model);
};

}  // namespace sonavera
