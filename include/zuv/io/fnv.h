// FNV-1a, one byte at a time, every integer fed little-endian: the digests
// of graph files (64-bit) and the schema fingerprint (32-bit). They must give
// the same value on every host, so nothing here depends on the host's byte order.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "zuv/io/bytes.h"

namespace zuv::io {

template <class Word, Word Basis, Word Prime>
class Fnv1a {
 public:
  constexpr void byte(std::uint8_t b) { state_ = (state_ ^ b) * Prime; }

  // The low `width` bytes of `value`, in the order ByteWriter writes them.
  constexpr void integer(std::uint64_t value, int width) {
    auto const bytes = little_endian(value);
    for (int i = 0; i < width; ++i) byte(std::to_integer<std::uint8_t>(bytes[static_cast<std::size_t>(i)]));
  }

  constexpr void u8(std::uint8_t value) { byte(value); }
  constexpr void u32(std::uint32_t value) { integer(value, 4); }
  constexpr void u64(std::uint64_t value) { integer(value, 8); }
  constexpr void f64(double value) { u64(std::bit_cast<std::uint64_t>(value)); }

  constexpr void text(std::string_view bytes) {
    for (char const c : bytes) byte(static_cast<std::uint8_t>(c));
  }

  constexpr Word value() const { return state_; }

 private:
  Word state_ = Basis;
};

using Fnv1a32 = Fnv1a<std::uint32_t, 0x811C9DC5u, 0x01000193u>;
using Fnv1a64 = Fnv1a<std::uint64_t, 0xCBF29CE484222325ull, 0x100000001B3ull>;

}  // namespace zuv::io
