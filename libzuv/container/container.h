// The outer framing of a graph file: what kind of file it is, the header the
// module fills, the payload, a seal that says whether this user wrote it, and
// a checksum over all of it.
//
// Layout, little-endian and packed:
//   magic         8 bytes  89 'z' 'u' 'v' 0D 0A 1A 0A (catches text-mode damage)
//   framing       u32      2 (1: as 2 without the seal, still read)
//   kind          u64 byte count, then the bytes
//   header        format_version u32, schema u32, scalar_size u8, scalar_kind u8,
//                 model_nodes u32, model_digest u64, payload_crc u32
//   payload       u64 byte count, then the bytes
//   seal          u64 byte count, then keyed BLAKE3 under this user's secret of
//                 every byte before the seal (none when no secret could be kept)
//   checksum      u32 CRC-32C (Castagnoli) of every byte before it
//
// The checksum catches damage; only the seal shows who wrote the file, since
// anyone can recompute a checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "zuv/rt/errc.h"

namespace zuv::rt {

// Stored as given and returned as stored; the module decides what the values
// mean. `kind` is the container's kind: `pack` writes its kind argument and
// `unpack` returns its kind argument here, so the view stays valid as long as
// the caller's text does.
struct FileHeader {
  std::string_view kind;
  std::uint32_t format_version = 0;
  std::uint32_t schema = 0;
  std::uint8_t scalar_size = 0;
  std::uint8_t scalar_kind = 0;
  std::uint32_t model_nodes = 0;
  std::uint64_t model_digest = 0;
  std::uint32_t payload_crc = 0;

  friend bool operator==(FileHeader const&, FileHeader const&) = default;
};

namespace detail {

struct Container {
  struct Contents {
    FileHeader header;
    std::vector<std::byte> payload;
    // The seal authenticates under this user's secret: this user packed these
    // very bytes. False for framing 1 and for any file of anyone else.
    bool authentic = false;
  };

  static std::vector<std::byte> pack(std::string_view kind, FileHeader const& header,
                                     std::span<std::byte const> payload);

  // bad_archive: not a container, another kind, or a framing this build does
  // not read. archive_corrupt: ours, but truncated, extended or failing its
  // checksum. Reads nothing past the end and allocates only the payload the
  // bytes actually hold.
  static std::expected<Contents, errc> unpack(std::span<std::byte const> bytes, std::string_view kind);

  // The bytes of a regular file (a symbolic link to one is followed), at most
  // as many as its size when opened. archive_io when it cannot be opened or
  // read, or is not a regular file: a FIFO, a device or a folder is refused
  // before anything is read from it.
  static std::expected<std::vector<std::byte>, errc> read(std::filesystem::path const& path);

  // Atomic: the bytes go to a new temporary file in the target's folder, are
  // flushed to disk, and the temporary is renamed over the target. Only a
  // regular file or nothing is replaced: anything else at the path (a
  // symbolic link, FIFO, device or folder) is archive_io and left untouched.
  // The new file keeps the replaced file's mode (and owner, where this
  // process may set it); other hard links to the replaced file keep the old
  // contents. Temporaries that a killed write of the same target left are
  // removed once their process is gone. On any failure the temporary is
  // removed, the target is left as it was, and the result is archive_io.
  static std::expected<void, errc> write(std::filesystem::path const& path, std::span<std::byte const> bytes);
};

}  // namespace detail
}  // namespace zuv::rt
