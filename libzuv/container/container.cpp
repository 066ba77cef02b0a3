/*
 * Builds and parses a container held in memory. Packing appends the parts to one buffer, so the
 * seal covers what precedes it and the checksum covers the seal too. Unpacking reads the parts in
 * the same order and checks the reader for failure after groups of reads. A wrong checksum is an
 * error, while a seal that is absent or does not match still gives the contents, with `authentic`
 * false.
 */
#include "libzuv/container/container.h"

#include <algorithm>
#include <array>
#include <boost/crc.hpp>
#include <cstring>

#include "libzuv/jit/seal.h"
#include "zuv/io/bytes.h"

namespace zuv::rt::detail {
namespace {

constexpr std::array<std::byte, 8> magic{std::byte{0x89}, std::byte{'z'},  std::byte{'u'},  std::byte{'v'},
                                         std::byte{0x0D}, std::byte{0x0A}, std::byte{0x1A}, std::byte{0x0A}};
constexpr std::uint32_t framing = 2;
constexpr std::uint32_t unsealed_framing = 1;
// The fixed header fields in written order, 26 bytes; `kind` goes ahead of them as counted text.
constexpr std::size_t header_size = 4 + 4 + 1 + 1 + 4 + 8 + 4;
constexpr std::size_t seal_size = std::tuple_size_v<jit::Mac>;
constexpr std::size_t checksum_size = 4;

jit::Mac seal_of(jit::Secret const& secret, std::span<std::byte const> sealed) {
  // Hashed ahead of the content, so changing this text makes existing seals stop matching.
  constexpr std::string_view domain = "zuv container 2";
  return jit::keyed_hash(secret, {{reinterpret_cast<std::uint8_t const*>(domain.data()), domain.size()},
                                   {reinterpret_cast<std::uint8_t const*>(sealed.data()), sealed.size()}});
}

// Must agree with the instruction version bit for bit, since a file may be written on one
// processor and read on another.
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
    // The bytes may not be aligned for a 64-bit load, hence the copy.
    std::memcpy(&word, bytes.data() + i, 8);
    crc = __builtin_ia32_crc32di(crc, word);
  }
  // The instruction leaves the upper 32 bits zero, so nothing is lost. The tail goes byte by byte:
  // 20 bytes take two words and four single steps.
  auto small = static_cast<std::uint32_t>(crc);
  for (; i < bytes.size(); ++i) small = __builtin_ia32_crc32qi(small, std::to_integer<unsigned char>(bytes[i]));
  return ~small;
}

std::uint32_t crc32c(std::span<std::byte const> bytes) {
  // Asked once per process; the instruction would fault on a processor without it.
  static bool const instruction = __builtin_cpu_supports("sse4.2");
  return instruction ? crc32c_sse42(bytes) : crc32c_table(bytes);
}

}  // namespace

std::vector<std::byte> Container::pack(std::string_view kind, FileHeader const& header,
                                       std::span<std::byte const> payload) {
  io::ByteWriter out;
  // Each 8 is a byte count; without a secret this reserves seal_size too much.
  out.reserve(magic.size() + 4 + 8 + kind.size() + header_size + 8 + payload.size() + 8 + seal_size + checksum_size);
  out.bytes(magic);
  out.u32(framing);
  out.text(kind);
  out.u32(header.format_version);
  out.u32(header.schema);
  out.u8(header.scalar_size);
  out.u8(header.scalar_kind);
  out.u32(header.model_nodes);
  out.u64(header.model_digest);
  out.u32(header.payload_crc);
  out.counted(payload);
  if (auto const& secret = jit::user_secret()) {
    // Taken before the seal's own count is appended, so it covers exactly the bytes up to the
    // payload's end.
    jit::Mac const seal = seal_of(*secret, out.written());
    out.counted(std::as_bytes(std::span(seal)));
  } else {
    out.u64(0);
  }
  out.u32(crc32c(out.written()));
  return out.take();
}

std::expected<Container::Contents, errc> Container::unpack(std::span<std::byte const> bytes, std::string_view kind) {
  io::ByteReader in(bytes);
  auto const start = in.bytes(magic.size());
  auto const version = in.u32();
  bool const ours = std::ranges::equal(start, magic) && (version == framing || version == unsealed_framing);
  std::string_view const stated_kind = in.text();
  if (!ours || in.failed() || stated_kind != kind) {
    return std::unexpected(errc::bad_archive);
  }
  Contents contents;
  auto& header = contents.header;
  header.kind = kind;
  header.format_version = in.u32();
  header.schema = in.u32();
  header.scalar_size = in.u8();
  header.scalar_kind = in.u8();
  header.model_nodes = in.u32();
  header.model_digest = in.u64();
  header.payload_crc = in.u32();
  auto const payload = in.counted();
  // Must be noted before the seal is read: it marks the payload's end, where pack computed the
  // seal.
  std::size_t const sealed_size = bytes.size() - in.left();
  // Framing 1 has no seal count; reading one would eat into the checksum.
  auto const seal = version == framing ? in.counted() : std::span<std::byte const>();
  // Nothing may lie between the last part and the checksum.
  if (in.failed() || in.left() != checksum_size) return std::unexpected(errc::archive_corrupt);
  auto const stored = in.u32();
  // Four bytes were left before the read above, so the subtraction cannot wrap.
  if (crc32c(bytes.first(bytes.size() - checksum_size)) != stored) return std::unexpected(errc::archive_corrupt);
  contents.payload.assign(payload.begin(), payload.end());
  // Also keeps the copy below within bounds; another length is not an error.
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
