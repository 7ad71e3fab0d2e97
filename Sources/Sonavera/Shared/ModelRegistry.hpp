#pragma once

#include "Host/ML/Model.hpp"

#include "Sonavera/Shared/Repo.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sonavera {

// Which model hub the library talks to and the addresses on it. The base address is,
// in this order: one set with setBaseURL, $REGISTRY_URL, $MODEL_REGISTRY_URL, the
// public hub. Variables are read anew at every use and taken as they are (empty, or
// ending in "/", too); nothing is added, removed or encoded.
namespace ModelRegistry {

// "Invalid URL construction: <text>".
class Error : public std::exception {
public:
    enum class Case { invalidURL };
    static Error invalidURL(std::string text);

    Case errorCase() const noexcept { return Case::invalidURL; }
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    explicit Error(std::string text);
    std::string text_;
    std::string description_;
};

inline constexpr std::string_view defaultBaseURL = "https://huggingface.co";

std::string baseURL();
// From now on every read gives `url`; there is no way back to the environment.
void setBaseURL(std::string url);

// base + "/api/models/" + repository + "/" + path; throws Error when that text is no
// URL reference (a character a URL cannot hold, a bad percent escape).
std::string apiModels(std::string_view repository, std::string_view path);
std::string apiDatasets(std::string_view repository, std::string_view path);
// base + "/" + repository + "/resolve/main/" + path.
std::string resolveModel(std::string_view repository, std::string_view path);
std::string resolveDataset(std::string_view repository, std::string_view path);
// base + "/datasets/" + repository + "/resolve/main", unchecked.
std::string resolveDatasetBase(std::string_view repository);

// Whether the text is a URL reference: ASCII without controls, spaces, quotes or
// angle brackets, every "%" followed by two hex digits, at most one "#".
bool isValidURL(std::string_view text);

struct ProxyEndpoint {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

struct ProxySettings {
    std::optional<ProxyEndpoint> https;
    std::optional<ProxyEndpoint> http;
    friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

// The proxies of $https_proxy and $http_proxy (only these lower-case names); nullopt
// when neither gives one. Logs "Configured HTTPS proxy: host:port" or, for a value
// without host or port, "Invalid HTTPS proxy URL: <value>" with any user name and
// password of the value removed.
std::optional<ProxySettings> configureProxySettings();
// One proxy URL for `type` ("HTTPS" or "HTTP"): it needs a host and an explicit port.
std::optional<ProxyEndpoint> parseProxyURL(std::string_view url, std::string_view type);

// The URL text with any "user:password@" of its authority removed, for log lines;
// also for a text without a scheme, whose authority runs to the first "/", "?" or "#".
std::string redactingCredentials(std::string_view url);

}  // namespace ModelRegistry

namespace MLModelConfigurationUtils {

// The configuration the engines load their models with: the given compute units, with
// low-precision accumulation on the GPU allowed.
inline host::ml::ModelConfiguration defaultConfiguration(host::ml::ComputeUnits computeUnits) {
    host::ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

// <data home>/Sonavera/Models, then the repository's folder name when one is given.
// Creates nothing.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

}  // namespace MLModelConfigurationUtils

}  // namespace sonavera
