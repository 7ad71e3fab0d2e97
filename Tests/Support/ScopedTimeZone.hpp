#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kestovy::test {

// Sets TZ for the life of the object and puts the process's own value back after;
// the host's current zone is resolved again at every use, so a change shows at once.
class ScopedTimeZone {
public:
    ScopedTimeZone() {
        if (const char* old = std::getenv("TZ")) {
            previous_ = old;
        }
    }
    explicit ScopedTimeZone(const char* zone) : ScopedTimeZone() { set(zone); }
    ~ScopedTimeZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

    void set(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

}  // namespace kestovy::test
