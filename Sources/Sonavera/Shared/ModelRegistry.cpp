/*
 * Builds model hub addresses from a base URL, checks URL text, and reads proxy endpoints from the
 * environment. The base comes from a process-wide override held under a mutex, or else from
 * environment variables and the built-in default, looked up again on each call; the address
 * builders append to it and, all but resolveDatasetBase, pass the result through isValidURL and
 * throw Error when it fails. authorityOf extracts the authority that both redactingCredentials and
 * parseProxyURL work on, and each rejected proxy value is logged with its credentials removed.
 */
#include "Sonavera/Shared/ModelRegistry.hpp"

#include "Host/FileSystem/AppFolders.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>

namespace sonavera {

namespace ModelRegistry {

namespace {

struct CustomBase {
    std::mutex mutex;
    std::optional<std::string> url;
};

CustomBase& customBase() {
    // Allocated once and never deleted, so the override and its mutex are never destroyed at
    // process exit and stay usable from any thread until then.
    static CustomBase* storage = new CustomBase;
    return *storage;
}

const AppLogger& logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Throws with the whole built text, so the error names the exact address that failed.
std::string checked(std::string text) {
    if (!isValidURL(text)) throw Error::invalidURL(text);
    return text;
}

// The authority of "scheme://authority/..." and where it starts; nullopt without "://".
std::optional<std::pair<std::size_t, std::string_view>> authorityOf(std::string_view url) {
    const std::size_t separator = url.find("://");
    // A text starting with "://" has no scheme and is rejected like one without the separator.
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    for (std::size_t i = 0; i < separator; ++i) {
        const char c = url[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // The scheme's first character must be a letter; digits, "+", "-" and "." are allowed only
        // after it.
        const bool other = i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
        if (!letter && !other) return std::nullopt;
    }
    const std::size_t start = separator + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    return std::make_pair(start, url.substr(start, end == std::string_view::npos ? url.size() - start : end - start));
}

}  // namespace

// description_ is built from text_, which works because text_ is declared first and so is
// initialized before description_ is.
Error::Error(std::string text) : text_(std::move(text)), description_("Invalid URL construction: " + text_) {}

Error Error::invalidURL(std::string text) { return Error(std::move(text)); }

std::string baseURL() {
    {
        CustomBase& storage = customBase();
        std::lock_guard lock(storage.mutex);
        // An override wins even when it is empty, since only whether the optional holds a value is
        // tested.
        if (storage.url) return *storage.url;
    }
    if (auto url = environment("REGISTRY_URL")) return *url;
    if (auto url = environment("MODEL_REGISTRY_URL")) return *url;
    return std::string(defaultBaseURL);
}

void setBaseURL(std::string url) {
    CustomBase& storage = customBase();
    std::lock_guard lock(storage.mutex);
    storage.url = std::move(url);
}

bool isValidURL(std::string_view text) {
    bool fragment = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Rejects controls, the space, DEL and every non-ASCII byte.
        if (c <= 0x20 || c >= 0x7F) return false;
        switch (c) {
            case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
                return false;
            case '#':
                if (fragment) return false;
                fragment = true;
                break;
            case '%':
                // Both following characters must exist and be hex digits: "%20" at the end passes,
                // while "%2" at the end fails. An empty text passes the loop and counts as valid.
                if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
                break;
            default: break;
        }
    }
    return true;
}

std::string apiModels(std::string_view repository, std::string_view path) {
    return checked(baseURL() + "/api/models/" + std::string(repository) + "/" + std::string(path));
}

std::string apiDatasets(std::string_view repository, std::string_view path) {
    return checked(baseURL() + "/api/datasets/" + std::string(repository) + "/" + std::string(path));
}

std::string resolveModel(std::string_view repository, std::string_view path) {
    return checked(baseURL() + "/" + std::string(repository) + "/resolve/main/" + std::string(path));
}

std::string resolveDataset(std::string_view repository, std::string_view path) {
    return checked(baseURL() + "/datasets/" + std::string(repository) + "/resolve/main/" + std::string(path));
}

std::string resolveDatasetBase(std::string_view repository) {
    // Not checked, so this one never throws, even for text that isValidURL would reject.
    return baseURL() + "/datasets/" + std::string(repository) + "/resolve/main";
}

std::string redactingCredentials(std::string_view url) {
    auto authority = authorityOf(url);
    // A proxy is often written without a scheme ("user:secret@proxy:3128"): its text up
    // to the first "/", "?" or "#" is then the authority.
    if (!authority) {
        const std::size_t end = url.find_first_of("/?#");
        authority = std::make_pair(std::size_t{0}, url.substr(0, end == std::string_view::npos ? url.size() : end));
    }
    // The last "@" is taken, so an "@" inside the password is removed together with the rest of
    // the user info.
    const std::size_t at = authority->second.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string redacted(url.substr(0, authority->first));
    redacted += url.substr(authority->first + at + 1);
    return redacted;
}

std::optional<ProxyEndpoint> parseProxyURL(std::string_view url, std::string_view type) {
    const auto fail = [&]() -> std::optional<ProxyEndpoint> {
        logger().warning("Invalid " + std::string(type) + " proxy URL: " + redactingCredentials(url));
        return std::nullopt;
    };
    if (!isValidURL(url)) return fail();
    const auto authority = authorityOf(url);
    // A scheme is required here, unlike in redactingCredentials, so "proxy:3128" alone is
    // rejected.
    if (!authority) return fail();
    std::string_view hostPort = authority->second;
    // Drops any user info so that only host and port are left to split.
    if (const std::size_t at = hostPort.rfind('@'); at != std::string_view::npos) hostPort.remove_prefix(at + 1);

    std::string_view host;
    std::string_view port;
    // A bracketed IPv6 host: "[::1]:8080" gives host "::1" and port "8080"; the brackets are not
    // kept and the "]" must be followed directly by ":".
    if (hostPort.starts_with('[')) {
        const std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos) return fail();
        host = hostPort.substr(1, close - 1);
        const std::string_view rest = hostPort.substr(close + 1);
        if (!rest.starts_with(':')) return fail();
        port = rest.substr(1);
    } else {
        // The last colon separates the port, so a host containing colons without brackets gets
        // split at its final one.
        const std::size_t colon = hostPort.rfind(':');
        if (colon == std::string_view::npos) return fail();
        host = hostPort.substr(0, colon);
        port = hostPort.substr(colon + 1);
    }
    unsigned value = 0;
    const auto parsed = std::from_chars(port.data(), port.data() + port.size(), value);
    // The port must be all decimal digits with no trailing text and at most 65535; port 0 is
    // accepted.
    if (host.empty() || port.empty() || parsed.ec != std::errc() || parsed.ptr != port.data() + port.size() ||
        value > 65535) {
        return fail();
    }
    ProxyEndpoint endpoint{std::string(host), static_cast<std::uint16_t>(value)};
    logger().info("Configured " + std::string(type) + " proxy: " + endpoint.host + ":" + std::to_string(value));
    return endpoint;
}

std::optional<ProxySettings> configureProxySettings() {
    ProxySettings settings;
    // A variable that is set but empty or malformed leaves that field empty and logs a warning,
    // while the other proxy is still read.
    if (auto value = environment("https_proxy")) settings.https = parseProxyURL(*value, "HTTPS");
    if (auto value = environment("http_proxy")) settings.http = parseProxyURL(*value, "HTTP");
    // nullopt only when neither variable yields a valid endpoint.
    if (!settings.https && !settings.http) return std::nullopt;
    return settings;
}

}  // namespace ModelRegistry

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(std::optional<Repo> repo) {
    std::filesystem::path directory = host::AppFolders::sonaveraModels();
    // Without a repository the shared models folder itself is returned.
    if (repo) directory /= repo->folderName();
    return directory;
}

}  // namespace sonavera
