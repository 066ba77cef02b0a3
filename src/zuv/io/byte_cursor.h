// A bounds-checked reader over bytes that come from outside. A read that
// would pass the end fails and yields zeros or nothing, and once anything has
// failed every later read fails too, so a decoder reads straight through and
// checks failed() once at the end. Integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zuv::io {

class ByteCursor {
 public:
  explicit ByteCursor(std::span<std::byte const> bytes) : rest_(bytes) {}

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

  // A u64 count of items taking at least `least` bytes each; a count the
  // bytes left cannot hold fails before anyone allocates for it.
  std::uint64_t count(std::size_t least) {
    std::uint64_t const n = integer(8);
    if (n > rest_.size() / least) {
      fail();
      return 0;
    }
    return n;
  }

  void fail() {
    failed_ = true;
    rest_ = {};
  }

  bool failed() const { return failed_; }
  std::size_t left() const { return rest_.size(); }

 private:
  std::span<std::byte const> rest_;
  bool failed_ = false;
};

}  // namespace zuv::io
