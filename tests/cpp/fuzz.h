// How long the fuzz tests run, and how they change bytes. CI runs each with
// its fixed seed and case count; ZUV_FUZZ_SCALE multiplies the cases and
// ZUV_FUZZ_SEED moves the seeds, for longer or different runs on demand
// (`make fuzz`).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <span>
#include <vector>

namespace zuv::fuzz {

inline std::uint64_t from_environment(char const* name, std::uint64_t otherwise) {
  char const* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? otherwise : std::strtoull(text, nullptr, 10);
}

inline int cases(int usual) {
  return usual * static_cast<int>(std::clamp<std::uint64_t>(from_environment("ZUV_FUZZ_SCALE", 1), 1, 100'000));
}

inline std::uint64_t seed(std::uint64_t fixed) { return fixed + from_environment("ZUV_FUZZ_SEED", 0); }

using Bytes = std::vector<std::byte>;

// One random change to nonempty bytes: flipped bits, a set byte, a
// truncation, a run of the donor spliced in, or a run dropped or doubled.
inline Bytes mutate(Bytes bytes, std::mt19937_64& rng, Bytes const& donor) {
  std::size_t const n = bytes.size();
  switch (rng() % 5) {
    case 0:  // flip bits
      for (int i = 0, flips = 1 + static_cast<int>(rng() % 4); i < flips; ++i) {
        bytes[rng() % n] ^= static_cast<std::byte>(1u << (rng() % 8));
      }
      break;
    case 1:  // a random byte, often a small or all-ones value
      bytes[rng() % n] = static_cast<std::byte>(rng() % 3 == 0 ? 0xFF : rng() % 8);
      break;
    case 2:  // truncate
      bytes.resize(rng() % n);
      break;
    case 3: {  // splice a run of the donor in
      std::size_t const at = rng() % n;
      std::size_t const from = rng() % donor.size();
      std::size_t const len = std::min({std::size_t{1 + rng() % 64}, n - at, donor.size() - from});
      std::copy_n(donor.begin() + static_cast<std::ptrdiff_t>(from), len, bytes.begin() + static_cast<std::ptrdiff_t>(at));
      break;
    }
    default: {  // drop or duplicate a run
      std::size_t const at = rng() % n;
      std::size_t const len = std::min<std::size_t>(1 + rng() % 32, n - at);
      if (rng() % 2) {
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + len));
      } else {
        Bytes const run(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + len));
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
      }
      break;
    }
  }
  return bytes;
}

// CRC-32C bit by bit, straight from its definition (reflected polynomial
// 0x82F63B78): what a container's checksum must be.
inline std::uint32_t reference_crc32c(std::span<std::byte const> bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (auto b : bytes) {
    crc ^= std::to_integer<std::uint32_t>(b);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78 & (0 - (crc & 1)));
  }
  return ~crc;
}

// Container bytes with their last four made the checksum of the rest again,
// as anyone can, so that a change reaches the fields behind the checksum.
inline Bytes rechecked(Bytes bytes) {
  if (bytes.size() < 4) return bytes;
  std::uint32_t const crc = reference_crc32c(std::span(bytes).first(bytes.size() - 4));
  for (std::size_t i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<std::byte>(crc >> (8 * i));
  return bytes;
}

}  // namespace zuv::fuzz
