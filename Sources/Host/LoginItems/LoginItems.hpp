#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace host {

// The autostart entry could not be written or removed. what() reads e.g.
// "Could not write /home/u/.config/autostart/kestovy.desktop: Permission denied".
class LoginItemError : public std::exception {
public:
    explicit LoginItemError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

enum class LoginItemStatus {
    notRegistered,  // no entry of ours
    enabled,        // the desktop session starts the application at login
    disabled,       // an entry exists but the user switched it off (Hidden or not enabled)
};

// Launch at login through XDG autostart: a desktop entry
// "<name>.desktop" in $XDG_CONFIG_HOME/autostart (default ~/.config/autostart).
// Safe to use from any thread; every call reads or writes the file afresh.
class LoginItems {
public:
    // `name`: the entry's file name without ".desktop"; `executable`: absolute path of
    // the program to start; `displayName`: the entry's Name.
    LoginItems(std::string name, std::filesystem::path executable, std::string displayName);

    // nullopt when neither $XDG_CONFIG_HOME nor a home folder is known.
    static std::optional<std::filesystem::path> autostartDirectory();

    LoginItemStatus status() const;
    // Writes the entry atomically (creating the folder), replacing one that exists.
    // Throws LoginItemError.
    void registerItem() const;
    // Removes the entry; one that is not there is already unregistered. Throws LoginItemError.
    void unregisterItem() const;

    // The entry's text: Exec holds the quoted executable path, as the desktop-entry rules ask.
    std::string desktopEntry() const;

private:
    std::string name_;
    std::filesystem::path executable_;
    std::string displayName_;
};

}  // namespace host
