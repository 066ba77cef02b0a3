// Every byte that leaves the process or comes back is written by ByteWriter
// and read by ByteReader: little-endian and packed, a u64 count before every
// string and vector, on every host alike.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zuv::io {

// The low `width` bytes of `value` are the first `width` here, least
// significant first.
constexpr std::array<std::byte, 8> little_endian(std::uint64_t value) {
  std::array<std::byte, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(value >> (8 * i));
  return bytes;
}

class ByteWriter {
 public:
  void integer(std::uint64_t value, std::size_t width) {
    auto const bytes = little_endian(value);
    out_.insert(out_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(width));
  }
  void u8(std::uint8_t value) { out_.push_back(static_cast<std::byte>(value)); }
  void u32(std::uint32_t value) { integer(value, 4); }
  void u64(std::uint64_t value) { integer(value, 8); }
  void f64(double value) { u64(std::bit_cast<std::uint64_t>(value)); }

  void bytes(std::span<std::byte const> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void counted(std::span<std::byte const> bytes) {
    u64(bytes.size());
    this->bytes(bytes);
  }
  void text(std::string_view text) { counted(std::as_bytes(std::span(text))); }

  void reserve(std::size_t size) { out_.reserve(size); }
  std::span<std::byte const> written() const { return out_; }
  std::vector<std::byte> take() { return std::move(out_); }

 private:
  std::vector<std::byte> out_;
};

// Bounds-checked over bytes that come from outside. A read that would pass
// the end fails and yields zeros or nothing, and once anything has failed
// every later read fails too, so a decoder reads straight through and checks
// failed() or done() once at the end.
class ByteReader {
 public:
  explicit ByteReader(std::span<std::byte const> bytes) : rest_(bytes) {}

  std::span<std::byte const> bytes(std::uint64_t count) {
    if (failed_ || count > rest_.size()) {
      fail();
      return {};
    }
    auto const taken = rest_.first(static_cast<std::size_t>(count));
    rest_ = rest_.subspan(static_cast<std::size_t>(count));
    return taken;
  }

  std::uint64_t integer(std::size_t width) {
    std::uint64_t value = 0;
    auto const taken = bytes(width);
    for (std::size_t i = taken.size(); i-- > 0;) value = value << 8 | std::to_integer<std::uint64_t>(taken[i]);
    return value;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(integer(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(integer(4)); }
  std::uint64_t u64() { return integer(8); }
  double f64() { return std::bit_cast<double>(u64()); }

  // A u64 count of items taking at least `least` bytes each; a count the
  // bytes left cannot hold fails before anyone allocates for it.
  std::uint64_t count(std::size_t least) {
    std::uint64_t const n = u64();
    if (n > rest_.size() / least) {
      fail();
      return 0;
    }
    return n;
  }
  std::span<std::byte const> counted() { return bytes(count(1)); }
  std::string_view text() {
    auto const taken = counted();
    return {reinterpret_cast<char const*>(taken.data()), taken.size()};
  }

  void fail() {
    failed_ = true;
    rest_ = {};
  }

  bool failed() const { return failed_; }
  std::size_t left() const { return rest_.size(); }
  // Read to the end and nothing failed.
  bool done() const { return !failed_ && rest_.empty(); }

 private:
  std::span<std::byte const> rest_;
  bool failed_ = false;
};

}  // namespace zuv::io
