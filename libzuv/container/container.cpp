#include "libzuv/container/container.h"

#include <algorithm>
#include <array>
#include <boost/crc.hpp>
#include <cstring>

#include "libzuv/jit/seal.h"

namespace zuv::rt::detail {
namespace {

constexpr std::array<std::byte, 8> magic{std::byte{0x89}, std::byte{'z'},  std::byte{'u'},  std::byte{'v'},
                                         std::byte{0x0D}, std::byte{0x0A}, std::byte{0x1A}, std::byte{0x0A}};
constexpr std::uint32_t framing = 2;
constexpr std::uint32_t unsealed_framing = 1;
constexpr std::size_t header_size = 4 + 4 + 1 + 1 + 4 + 8 + 4;
constexpr std::size_t seal_size = std::tuple_size_v<jit::Mac>;
constexpr std::size_t checksum_size = 4;

jit::Mac seal_of(jit::Secret const& secret, std::span<std::byte const> sealed) {
  constexpr std::string_view domain = "zuv container 2";
  return jit::keyed_hash(secret, {{reinterpret_cast<std::uint8_t const*>(domain.data()), domain.size()},
                                   {reinterpret_cast<std::uint8_t const*>(sealed.data()), sealed.size()}});
}

std::uint32_t crc32c_table(std::span<std::byte const> bytes) {
  boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

// The same checksum by the processor's CRC-32C instruction, eight bytes a
// step: a large file's checksum took a fifth of saving it byte by byte.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(std::span<std::byte const> bytes) {
  std::uint64_t crc = 0xFFFFFFFF;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    crc = __builtin_ia32_crc32di(crc, word);
  }
  auto small = static_cast<std::uint32_t>(crc);
  for (; i < bytes.size(); ++i) small = __builtin_ia32_crc32qi(small, std::to_integer<unsigned char>(bytes[i]));
  return ~small;
}

std::uint32_t crc32c(std::span<std::byte const> bytes) {
  static bool const instruction = __builtin_cpu_supports("sse4.2");
  return instruction ? crc32c_sse42(bytes) : crc32c_table(bytes);
}

void put(std::vector<std::byte>& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::byte>(value >> (8 * i)));
}

void put_bytes(std::vector<std::byte>& out, std::span<std::byte const> bytes) {
  put(out, bytes.size(), 8);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Reads forward; a read past the end fails, yields zeros or nothing, and
// every later read fails too.
class Cursor {
 public:
  explicit Cursor(std::span<std::byte const> bytes) : rest_(bytes) {}

  std::span<std::byte const> take_bytes(std::uint64_t count) {
    if (failed_ || count > rest_.size()) {
      failed_ = true;
      return {};
    }
    auto const taken = rest_.first(count);
    rest_ = rest_.subspan(count);
    return taken;
  }

  std::uint64_t take(int width) {
    auto const bytes = take_bytes(width);
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | std::to_integer<std::uint64_t>(bytes[i]);
    return value;
  }

  std::size_t left() const { return rest_.size(); }
  bool failed() const { return failed_; }

 private:
  std::span<std::byte const> rest_;
  bool failed_ = false;
};

bool same_bytes(std::span<std::byte const> bytes, std::string_view text) {
  return bytes.size() == text.size() &&
         std::equal(bytes.begin(), bytes.end(), text.begin(), [](std::byte b, char c) { return b == std::byte(c); });
}

}  // namespace

std::vector<std::byte> Container::pack(std::string_view kind, FileHeader const& header,
                                       std::span<std::byte const> payload) {
  std::vector<std::byte> out(magic.begin(), magic.end());
  out.reserve(magic.size() + 4 + 8 + kind.size() + header_size + 8 + payload.size() + 8 + seal_size + checksum_size);
  put(out, framing, 4);
  put_bytes(out, std::as_bytes(std::span(kind)));
  put(out, header.format_version, 4);
  put(out, header.schema, 4);
  put(out, header.scalar_size, 1);
  put(out, header.scalar_kind, 1);
  put(out, header.model_nodes, 4);
  put(out, header.model_digest, 8);
  put(out, header.payload_crc, 4);
  put_bytes(out, payload);
  if (auto const& secret = jit::user_secret()) {
    jit::Mac const seal = seal_of(*secret, out);
    put_bytes(out, std::as_bytes(std::span(seal)));
  } else {
    put(out, 0, 8);
  }
  put(out, crc32c(out), checksum_size);
  return out;
}

std::expected<Container::Contents, errc> Container::unpack(std::span<std::byte const> bytes, std::string_view kind) {
  Cursor in(bytes);
  auto const start = in.take_bytes(magic.size());
  auto const version = in.take(4);
  bool const ours = std::ranges::equal(start, magic) && (version == framing || version == unsealed_framing);
  auto const kind_size = in.take(8);
  if (!ours || in.failed() || kind_size != kind.size() || !same_bytes(in.take_bytes(kind_size), kind)) {
    return std::unexpected(errc::bad_archive);
  }
  Contents contents;
  auto& header = contents.header;
  header.kind = kind;
  header.format_version = static_cast<std::uint32_t>(in.take(4));
  header.schema = static_cast<std::uint32_t>(in.take(4));
  header.scalar_size = static_cast<std::uint8_t>(in.take(1));
  header.scalar_kind = static_cast<std::uint8_t>(in.take(1));
  header.model_nodes = static_cast<std::uint32_t>(in.take(4));
  header.model_digest = in.take(8);
  header.payload_crc = static_cast<std::uint32_t>(in.take(4));
  auto const payload = in.take_bytes(in.take(8));
  std::size_t const sealed_size = bytes.size() - in.left();
  auto const seal = version == framing ? in.take_bytes(in.take(8)) : std::span<std::byte const>();
  // Nothing may lie between the last part and the checksum.
  if (in.failed() || in.left() != checksum_size) return std::unexpected(errc::archive_corrupt);
  auto const stored = in.take(checksum_size);
  if (crc32c(bytes.first(bytes.size() - checksum_size)) != stored) return std::unexpected(errc::archive_corrupt);
  contents.payload.assign(payload.begin(), payload.end());
  if (seal.size() == seal_size) {
    if (auto const& secret = jit::user_secret()) {
      jit::Mac stated{};
      std::memcpy(stated.data(), seal.data(), seal_size);
      contents.authentic = jit::same_mac(seal_of(*secret, bytes.first(sealed_size)), stated);
    }
  }
  return contents;
}

}  // namespace zuv::rt::detail
