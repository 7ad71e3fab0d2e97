#pragma once

// Named intervals around model calls and clustering runs. Linux has no signpost
// facility to mark them in, so the intervals cost nothing; callers still mark them so
// that a profiler hook needs no change at the call sites.

#include <string_view>

namespace sonavera {

class Signposter {
public:
    Signposter() = default;
    Signposter(std::string_view /*subsystem*/, std::string_view /*category*/) {}

    // The library's diarization signpost subsystem and its points-of-interest category.
    static Signposter diarization() { return {}; }

    class Interval {
    public:
        explicit Interval(std::string_view name) : name_(name) {}
        Interval(const Interval&) = delete;
        Interval& operator=(const Interval&) = delete;
        ~Interval() {}  // closes the interval
        std::string_view name() const { return name_; }

    private:
        std::string_view name_;
    };

    // Open for the lifetime of the returned value.
    [[nodiscard]] Interval beginInterval(std::string_view name) const { return Interval(name); }
};

}  // namespace sonavera
