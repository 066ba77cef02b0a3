// How long the fuzz tests run. CI runs each with its fixed seed and case
// count; ZUV_FUZZ_SCALE multiplies the cases and ZUV_FUZZ_SEED moves the
// seeds, for longer or different runs on demand (`make fuzz`).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace zuv::fuzz {

inline std::uint64_t from_environment(char const* name, std::uint64_t otherwise) {
  char const* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? otherwise : std::strtoull(text, nullptr, 10);
}

inline int cases(int usual) {
  return usual * static_cast<int>(std::clamp<std::uint64_t>(from_environment("ZUV_FUZZ_SCALE", 1), 1, 100'000));
}

inline std::uint64_t seed(std::uint64_t fixed) { return fixed + from_environment("ZUV_FUZZ_SEED", 0); }

}  // namespace zuv::fuzz
