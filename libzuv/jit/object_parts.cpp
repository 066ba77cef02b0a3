/*
 * Turns a kernel's objects into one byte string and back. A lone object is stored bare, several
 * behind a header that unpack_objects recognises by its tag.
 */
#include "libzuv/jit/object_parts.h"

#include "zuv/io/bytes.h"

namespace zuv::jit {

namespace {

// Several objects: this tag, their count, each one's size, then their bytes
// (u64 little-endian). An object file never starts with the tag.
constexpr std::string_view parts_tag = "zuvparts";

std::string_view view(std::span<std::byte const> bytes) {
  return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

}  // namespace

// Two objects of 100 and 50 bytes take 8 (tag) + 8 (count) + 16 (sizes) + 150 = 182 bytes. An
// empty list packs to a count of 0, which unpack_objects rejects.
std::vector<std::byte> pack_objects(std::span<std::vector<std::byte> const> objects) {
  if (objects.size() == 1) return objects.front();
  io::ByteWriter out;
  out.bytes(std::as_bytes(std::span(parts_tag)));
  out.u64(objects.size());
  for (auto const& object : objects) out.u64(object.size());
  for (auto const& object : objects) out.bytes(object);
  return out.take();
}

// Bytes without the tag count as one object, so only tagged input can yield nullopt.
std::optional<std::vector<std::string_view>> unpack_objects(std::span<std::byte const> code) {
  if (code.size() < parts_tag.size() || view(code.first(parts_tag.size())) != parts_tag)
    return std::vector<std::string_view>{view(code)};
  io::ByteReader in(code.subspan(parts_tag.size()));
  std::vector<std::uint64_t> sizes(in.count(8));
  if (sizes.empty()) return std::nullopt;
  for (std::uint64_t& size : sizes) size = in.u64();
  std::vector<std::string_view> objects;
  for (std::uint64_t const size : sizes) objects.push_back(view(in.bytes(size)));
  if (!in.done()) return std::nullopt;
  return objects;
}

}  // namespace zuv::jit
