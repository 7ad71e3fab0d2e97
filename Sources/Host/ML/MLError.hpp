#pragma once

#include <exception>
#include <string>
#include <utility>

namespace host::ml {

// Every failure of the model layer. what() is an English sentence naming the feature,
// file or value at fault.
class MLError : public std::exception {
public:
    enum class Kind {
        bundleNotFound,       // no model bundle at the path
        invalidBundle,        // not a folder, or its description file is missing or unreadable
        invalidDescription,   // the description is not valid for this layer
        foreignFormat,        // a whole bundle or package of another format (a compiled Core ML
                              // model): final, a fresh copy of it cannot load either
        unknownBackend,       // the description names a backend that is not registered
        networkLoadFailed,    // the backend could not load the bundle's network
        descriptionMismatch,  // the network disagrees with its description
        invalidArray,         // shape, strides or storage that do not make an array
        missingFeature,       // an input the model needs is not provided
        featureTypeMismatch,  // a feature of the wrong kind or element type
        featureShapeMismatch, // a feature whose shape the model does not accept
        noState,              // the model declares no state
        predictionFailed,     // the backend failed while predicting
    };

    MLError(Kind kind, std::string message, std::string detail = {})
        : kind_(kind), message_(std::move(message)), detail_(std::move(detail)) {}
    Kind kind() const noexcept { return kind_; }
    // One line.
    const char* what() const noexcept override { return message_.c_str(); }
    // The whole text behind the message (a network's traceback), for the debug log only.
    const std::string& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    std::string message_;
    std::string detail_;
};

}  // namespace host::ml
