// The formatting library, behind one name. GCC 12 has no <format>, so this is
// {fmt}; a later compiler can switch to std::format here and nowhere else.
// Both print a double by default as its shortest text that reads back exactly.
#pragma once

#include <fmt/format.h>

#define ZUV_FORMAT_NAMESPACE fmt

namespace zuv {
using ZUV_FORMAT_NAMESPACE::format;
using ZUV_FORMAT_NAMESPACE::format_to;
}  // namespace zuv
