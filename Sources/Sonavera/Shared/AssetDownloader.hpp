#pragma once

#include "Host/Net/HttpClient.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace sonavera {

// Makes sure one remote file exists at a place in a local cache folder, for the
// speech-synthesis engines' single files. Keeps nothing between calls; any number of
// calls may run at once. Honours DownloadUtils' offline switch: while it is on, only a
// file already in place is returned.
namespace AssetDownloader {

// "Unexpected response (status <n>) while downloading <description>".
class Error : public std::exception {
public:
    enum class Case { invalidResponse };
    static Error invalidResponse(std::string description, int statusCode);

    Case errorCase() const noexcept { return Case::invalidResponse; }
    const std::string& description() const noexcept { return description_; }
    int statusCode() const noexcept { return statusCode_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Error(std::string description, int statusCode);
    std::string description_;
    int statusCode_;
    std::string text_;
};

// Receives the body and writes it to the destination.
using DataWriter = std::function<void(const std::string& bytes, const std::filesystem::path& destination)>;
// Receives the downloaded file and moves it to the destination.
using FileMover = std::function<void(const std::filesystem::path& source, const std::filesystem::path& destination)>;

struct DataTransfer {
    DataWriter writer;
};
struct FileTransfer {
    FileMover mover;
};
using TransferMode = std::variant<DataTransfer, FileTransfer>;

// Writes the bytes atomically, replacing any file at the destination.
void defaultDataWriter(const std::string& bytes, const std::filesystem::path& destination);
// Removes what is at the destination (without following a link), then renames.
void defaultFileMover(const std::filesystem::path& source, const std::filesystem::path& destination);

struct Descriptor {
    std::string description;  // names the file in log lines and errors
    std::string remoteURL;
    std::filesystem::path destinationURL;
    bool skipIfExists = true;
    TransferMode transferMode = DataTransfer{defaultDataWriter};
};

// With skipIfExists and anything at the destination: the destination, untouched.
// Otherwise creates the destination's folder, logs "Downloading <description>…",
// fetches the address (a status outside 200-299 gives Error::invalidResponse), hands
// the body to the transfer mode, logs "Cached <description> at <path>" and returns the
// destination. Throws the file system's, the client's, the writer's or the mover's
// error, or OfflineError::networkDisabled.
std::filesystem::path ensure(const Descriptor& descriptor, const host::HttpClient& session, const AppLogger& logger,
                             std::stop_token stopToken = {});

// Logs "Fetching <description> from <url>" at debug level and returns the body of a
// 200-299 answer.
std::string fetchData(const std::string& url, std::string_view description, const host::HttpClient& session,
                      const AppLogger& logger, std::stop_token stopToken = {});

}  // namespace AssetDownloader
}  // namespace sonavera
