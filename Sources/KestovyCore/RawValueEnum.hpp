#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kestovy {

// The stored names of an enumeration that is written as a string. Specialise it
// right after the enumeration, listing every case in declaration order:
//
//   template <> struct EnumRawValues<RecordingStatus> {
//       static constexpr std::string_view typeName = "RecordingStatus";
//       static constexpr std::array<std::pair<RecordingStatus, std::string_view>, 2> table{{
//           {RecordingStatus::recording, "recording"},
//           {RecordingStatus::ready, "ready"},
//       }};
//   };
//
// The JSON layer then reads and writes the enumeration by these names, compared
// byte for byte.
template <class E>
struct EnumRawValues;

template <class E>
concept RawValueEnum = std::is_enum_v<E> && requires {
    { EnumRawValues<E>::typeName } -> std::convertible_to<std::string_view>;
    EnumRawValues<E>::table.size();
};

// The stored name of `value`; empty for a value that is not one of the listed cases.
template <RawValueEnum E>
constexpr std::string_view enumRawValue(E value) {
    for (const auto& [candidate, name] : EnumRawValues<E>::table) {
        if (candidate == value) {
            return name;
        }
    }
    return {};
}

// The case stored as exactly `rawValue`, if any.
template <RawValueEnum E>
constexpr std::optional<E> enumFromRawValue(std::string_view rawValue) {
    for (const auto& [candidate, name] : EnumRawValues<E>::table) {
        if (name == rawValue) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Every case, in declaration order.
template <RawValueEnum E>
constexpr auto enumAllCases() {
    constexpr auto& table = EnumRawValues<E>::table;
    std::array<E, table.size()> cases{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        cases[i] = table[i].first;
    }
    return cases;
}

}  // namespace kestovy
