// The one byte string a kernel's objects are retained as.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zuv::jit {

// A kernel's objects as the one byte string that is retained: a lone object
// as it stands, several behind a count and their sizes.
std::vector<std::byte> pack_objects(std::span<std::vector<std::byte> const> objects);

// The objects packed in `code`, viewed in place; none when the framing does
// not add up.
std::optional<std::vector<std::string_view>> unpack_objects(std::span<std::byte const> code);

}  // namespace zuv::jit
