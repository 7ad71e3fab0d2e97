/*
 * Manages one XDG autostart desktop entry for the item: desktopEntry builds its text, registerItem
 * writes it into the autostart folder, status reads it back and unregisterItem removes it. No
 * state is shared between calls beyond the three constructor fields; each method works out the
 * folder from autostartDirectory and the file name from name_ plus ".desktop" afresh. The two
 * helpers do the escaping: execArgument quotes and escapes the executable path, then passes the
 * result through escapedValue, the same escaping Name gets.
 */
#include "Host/LoginItems/LoginItems.hpp"

#include "Host/FileSystem/AppFolders.hpp"
#include "Host/FileSystem/FileSystem.hpp"

#include <cerrno>
#include <sstream>
#include <string_view>

namespace host {

namespace {

// A desktop-entry string value: no line breaks, backslashes doubled.
std::string escapedValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Backslashes are doubled in the same single pass that writes the escapes for line breaks
        // and tabs, so those added escapes are not doubled again; a tab between a and b becomes
        // a\tb in the file text.
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

// One Exec argument: quoted, with the characters the rules reserve inside quotes
// escaped, "%" doubled (it starts a field code), then escaped again as a string value.
std::string execArgument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        // The backslash goes before the character, so /opt/my$app yields "/opt/my\$app" here, and
        // the later string-value pass doubles that backslash to "/opt/my\\$app".
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // A percent sign is written twice, e.g. 50% becomes 50%%.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return escapedValue(quoted);
}

}  // namespace

LoginItems::LoginItems(std::string name, std::filesystem::path executable, std::string displayName)
    : name_(std::move(name)), executable_(std::move(executable)), displayName_(std::move(displayName)) {}

std::optional<std::filesystem::path> LoginItems::autostartDirectory() {
    // When no configuration home is known the result is nullopt, and each caller decides what that
    // means: status reports notRegistered, registerItem throws, unregisterItem returns quietly.
    const auto config = configHomeDirectory();
    if (!config) return std::nullopt;
    return *config / "autostart";
}

std::string LoginItems::desktopEntry() const {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + escapedValue(displayName_) + "\n"
           "Exec=" + execArgument(executable_.string()) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

LoginItemStatus LoginItems::status() const {
    const auto folder = autostartDirectory();
    if (!folder) return LoginItemStatus::notRegistered;
    const std::filesystem::path file = *folder / (name_ + ".desktop");
    std::string text;
    try {
        const auto status = fileStatusNoFollow(file);
        // Anything not reported as a regular file, and any failure while reading, reports
        // notRegistered rather than throwing.
        if (!status || status->type != FileType::regular) return LoginItemStatus::notRegistered;
        text = readFileContents(file);
    } catch (const std::exception&) {
        return LoginItemStatus::notRegistered;
    }
    std::istringstream lines(text);
    // Only keys inside the [Desktop Entry] group count; each group header resets the flag, so the
    // same keys in another group are ignored.
    bool inMainGroup = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        // Lines are compared whole, so e.g. "Hidden = true" does not match.
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return LoginItemStatus::disabled;
    }
    // An entry with neither switch-off line counts as enabled, whoever wrote it.
    return LoginItemStatus::enabled;
}

void LoginItems::registerItem() const {
    const auto folder = autostartDirectory();
    if (!folder) throw LoginItemError("No configuration folder is known for the autostart entry.");
    const std::filesystem::path file = *folder / (name_ + ".desktop");
    try {
        // Folder creation fails with filesystem_error and writing with FileSystemError; both reach
        // the caller as LoginItemError.
        std::filesystem::create_directories(*folder);
        writeFileAtomically(file, desktopEntry(), 0644);
    } catch (const FileSystemError& error) {
        throw LoginItemError(error.what());
    } catch (const std::filesystem::filesystem_error& error) {
        throw LoginItemError("Could not create " + folder->string() + ": " + error.code().message());
    }
}

void LoginItems::unregisterItem() const {
    const auto folder = autostartDirectory();
    if (!folder) return;
    const std::filesystem::path file = *folder / (name_ + ".desktop");
    try {
        // An absent entry is treated as success, so calling unregisterItem twice is not an error.
        if (fileExistsNoFollow(file)) removeItemNoFollow(file);
    } catch (const FileSystemError& error) {
        throw LoginItemError(error.what());
    }
}

}  // namespace host
