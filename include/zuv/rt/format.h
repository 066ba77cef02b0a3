// The formatting library, behind one name. GCC 12 has no <format>, so this is
// {fmt}; a later compiler can switch to std::format here and nowhere else.
// {fmt} prints a double in fixed notation up to 1e16 where std::format gives
// the shortest round-trip text (1e+05), so doubles are printed through
// `shortest`, which is std::to_chars's shortest form.
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#define ZUV_FORMAT_NAMESPACE fmt

namespace zuv {
using ZUV_FORMAT_NAMESPACE::format;
using ZUV_FORMAT_NAMESPACE::format_to;

// A double to print as the shortest text that reads back to it: 2, 0.1,
// 1e+05, 1e-04, -0, inf, nan.
struct Shortest {
  double value;
};

inline Shortest shortest(double value) { return {value}; }
}  // namespace zuv

template <>
struct ZUV_FORMAT_NAMESPACE::formatter<zuv::Shortest> : ZUV_FORMAT_NAMESPACE::formatter<std::string_view> {
  auto format(zuv::Shortest number, format_context& ctx) const {
    char text[32];
    auto const written = std::to_chars(text, text + sizeof text, number.value);
    return formatter<std::string_view>::format(std::string_view(text, written.ptr), ctx);
  }
};
