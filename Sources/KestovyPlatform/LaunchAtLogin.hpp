#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace kestovy {

// English descriptions: "Launch at login could not be enabled: <detail>" and
// "Launch at login could not be disabled: <detail>".
class LaunchAtLoginServiceError : public std::exception {
public:
    enum class Code { registrationFailed, unregistrationFailed };

    static LaunchAtLoginServiceError registrationFailed(std::string detail);
    static LaunchAtLoginServiceError unregistrationFailed(std::string detail);

    Code code() const noexcept { return code_; }
    const std::string& detail() const noexcept { return detail_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const LaunchAtLoginServiceError& a, const LaunchAtLoginServiceError& b) {
        return a.code_ == b.code_ && a.detail_ == b.detail_;
    }

private:
    LaunchAtLoginServiceError(Code code, std::string detail);
    Code code_;
    std::string detail_;
    std::string message_;
};

class LaunchAtLoginServicing {
public:
    virtual ~LaunchAtLoginServicing() = default;
    // True only while the session will start the application at login.
    virtual bool isEnabled() const = 0;
    // Registers or unregisters straight away, whatever the current state; throws
    // LaunchAtLoginServiceError carrying the system's failure text.
    virtual void setEnabled(bool enabled) = 0;
};

// Launch at login through an XDG autostart entry "kestovy.desktop" that starts the
// installed application. Holds no state; safe from any thread.
class AutostartLaunchAtLoginService final : public LaunchAtLoginServicing {
public:
    // The application beside the running executable (bin/kestovy-app).
    AutostartLaunchAtLoginService();
    explicit AutostartLaunchAtLoginService(std::filesystem::path executable);

    bool isEnabled() const override;
    void setEnabled(bool enabled) override;

private:
    std::filesystem::path executable_;
};

struct KestovyPlatformDefaults {
    KestovyPlatformDefaults() = delete;

    static constexpr const char* applicationName = "Kestovy";
    // The user's data folder ($XDG_DATA_HOME or ~/.local/share), without the product name;
    // the private temporary folder when no data folder is known. Computed on each call.
    static std::filesystem::path applicationSupportDirectory();
};

}  // namespace kestovy
