/*
 * Seals kernel code with a message authentication code under a key private to the user. The key is
 * read from a file in an owner-only cache folder, or created there on first use, and user_secret
 * keeps it for the process. kernel_mac hashes the host, link name, settings, program and code
 * under the key it is given. The result travels as hex digits behind the link name, from which
 * split_symbol recovers it for comparison with same_mac.
 */
#include "libzuv/jit/seal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <llvm-c/blake3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libzuv/detail/descriptor.h"
#include "zuv/io/bytes.h"
#include "zuv/jit/program_bytes.h"
#include "zuv/rt/format.h"

namespace zuv::jit {

namespace {

std::span<std::uint8_t const> bytes_of(std::string_view text) {
  return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

std::span<std::uint8_t const> bytes_of(std::span<std::byte const> bytes) {
  return {reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()};
}

// Two lowercase digits per byte with the leading zero kept, so 10 becomes "0a"; split_symbol
// relies on this fixed width.
std::string hex(std::span<std::uint8_t const> bytes) {
  std::string text;
  for (std::uint8_t byte : bytes) text += zuv::format("{:02x}", byte);
  return text;
}

using zuv::detail::Descriptor;

// The mask 077 covers the group and other bits: mode 0600 passes, 0640 does not.
bool owner_only(struct stat const& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

// Makes `folder` (and missing parents) owner-only folders, as the cache
// convention asks for new ones; an existing folder of ours is narrowed to 0700.
bool prepare_folder(std::filesystem::path const& folder) {
  std::filesystem::path const parent = folder.parent_path();
  std::error_code ec;
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::path partial;
    // Creates one prefix after another, from the root down. EEXIST is fine, as the folder may be
    // old or just made by another process.
    for (auto const& part : parent) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  // EEXIST above may also stand for a plain file or another user's folder, so type and owner are
  // checked here.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

// load_secret creates a key only after `missing`; `refused` makes it give up, so an unsuitable
// file is never replaced.
enum class Read { ok, missing, refused };

Read read_secret(std::filesystem::path const& file, Secret& secret) {
  // O_NOFOLLOW refuses a symbolic link as the last component. The checks below use fstat on the
  // open descriptor, so they concern the very file that is then read.
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? Read::missing : Read::refused;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !owner_only(st) ||
      st.st_size != static_cast<off_t>(secret.size()))
    return Read::refused;
  std::size_t got = 0;
  while (got < secret.size()) {
    ssize_t const n = ::read(fd.get(), secret.data() + got, secret.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the secret was full.
    if (n <= 0) return Read::refused;
    got += static_cast<std::size_t>(n);
  }
  return Read::ok;
}

// getrandom may be interrupted or return fewer bytes than asked, so it is called until the span is
// full.
bool fill_random(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t const n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes a fresh secret under a private name, then links it into place: the
// link fails when another process got there first, and then theirs is used.
bool publish_secret(std::filesystem::path const& file, Secret const& secret) {
  std::array<std::uint8_t, 8> tag{};
  if (!fill_random(tag)) return false;
  std::filesystem::path const temporary =
      file.parent_path() / zuv::format(".kernel.key.{}.{}", ::getpid(), hex(tag));
  {
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return false;
    // The umask can strip bits from the mode given to open, so fchmod sets exactly 0600. A short
    // write counts as failure, and fsync comes before the link so that the final name appears only
    // once the bytes are on disk.
    bool const written = ::fchmod(fd.get(), 0600) == 0 &&
                         ::write(fd.get(), secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) &&
                         ::fsync(fd.get()) == 0;
    if (!written) {
      ::unlink(temporary.c_str());
      return false;
    }
  }
  // Unlike rename, link never replaces an existing file. EEXIST counts as success although this
  // secret is then dropped, which is why load_secret reads the file again.
  bool const linked = ::link(temporary.c_str(), file.c_str()) == 0 || errno == EEXIST;
  ::unlink(temporary.c_str());
  return linked;
}

// 0xFF marks a character that is no digit. Uppercase is rejected too, so a digest has just the one
// spelling that hex() writes.
std::uint8_t hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return 0xFF;
}

}  // namespace

// BLAKE3's keyed mode, which takes a key of 32 bytes. The parts are hashed back to back without
// separators, so "ab","c" and "a","bc" give the same result; a caller must hash the lengths as
// well.
Mac keyed_hash(Secret const& key, std::initializer_list<std::span<std::uint8_t const>> parts) {
  llvm_blake3_hasher hasher;
  llvm_blake3_hasher_init_keyed(&hasher, key.data());
  for (auto const part : parts) llvm_blake3_hasher_update(&hasher, part.data(), part.size());
  Mac mac{};
  llvm_blake3_hasher_finalize(&hasher, mac.data(), mac.size());
  return mac;
}

// Collects the differing bits of all bytes instead of stopping at the first difference, so the
// time taken does not tell where two codes part.
bool same_mac(Mac const& x, Mac const& y) {
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < x.size(); ++i) difference |= static_cast<std::uint8_t>(x[i] ^ y[i]);
  // Keeps the loop from being cut short once a difference is known.
  return static_cast<std::uint8_t const volatile&>(difference) == 0;
}

// XDG_CACHE_HOME=/x gives /x/zuv, HOME=/home/u gives /home/u/.cache/zuv. Relative values are
// passed over, and the password database stands in for HOME. An empty path means no folder was
// found, which load_secret turns into nullopt.
std::filesystem::path secret_folder() {
  if (char const* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg) / "zuv";
  char const* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    struct passwd const* entry = ::getpwuid(::geteuid());
    home = entry != nullptr ? entry->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] != '/') return {};
  return std::filesystem::path(home) / ".cache" / "zuv";
}

std::optional<Secret> load_secret(std::filesystem::path const& folder) {
  if (folder.empty() || !prepare_folder(folder)) return std::nullopt;
  std::filesystem::path const file = folder / "kernel.key";
  Secret secret{};
  switch (read_secret(file, secret)) {
    case Read::ok: return secret;
    case Read::refused: return std::nullopt;
    case Read::missing: break;
  }
  Secret fresh{};
  if (!fill_random(fresh) || !publish_secret(file, fresh)) return std::nullopt;
  // Read back what won: ours, or a concurrent creator's.
  if (read_secret(file, secret) != Read::ok) return std::nullopt;
  return secret;
}

std::optional<Secret> const& user_secret() {
  // Runs once: a failure is remembered, and later changes to the environment have no effect.
  static std::optional<Secret> const secret = load_secret(secret_folder());
  return secret;
}

Mac kernel_mac(Secret const& secret, std::string_view host, std::string_view link, KernelLabel const& label,
               rt::Graph<double> const& program, std::span<std::byte const> code) {
  io::ByteWriter stream;
  program_bytes(program, stream);
  KernelShape const shape = kernel_shape(program);
  Codegen const& codegen = label.codegen;
  // Lengths first, so that no two different inputs concatenate alike.
  io::ByteWriter fields;
  for (std::uint64_t const length : {host.size(), link.size(), stream.written().size(), code.size()})
    fields.u64(length);
  // Each field has a fixed width, which makes this block 75 bytes for any kernel. Changing the
  // order, width or set of fields changes the codes, so symbols sealed before would no longer
  // match.
  fields.u8(static_cast<std::uint8_t>(label.want));
  fields.u32(codegen.lanes.width_);
  for (std::uint8_t const byte : {static_cast<std::uint8_t>(codegen.opt_level),
                                  static_cast<std::uint8_t>(codegen.codegen_level), std::uint8_t{codegen.slp},
                                  std::uint8_t{codegen.loop_vectorize}, static_cast<std::uint8_t>(codegen.veclib),
                                  std::uint8_t{codegen.contract}})
    fields.u8(byte);
  for (std::uint64_t const count : {shape.input_count, shape.value_count, shape.partial_count, shape.second_count})
    fields.u64(count);
  // The variable-length parts follow in the same order as their lengths above.
  return keyed_hash(secret, {bytes_of("zuv kernel 2"), bytes_of(fields.written()), bytes_of(host), bytes_of(link),
                              bytes_of(stream.written()), bytes_of(code)});
}

std::string seal_symbol(std::string_view link, Mac const& mac) {
  return zuv::format("{}#{}", link, hex(mac));
}

SealedSymbol split_symbol(std::string_view symbol) {
  // Searches from the end because the link name may itself contain '#', which the digits never do:
  // "a#b#" plus digits gives the link "a#b".
  std::size_t const hash = symbol.rfind('#');
  if (hash == std::string_view::npos) return {symbol, std::nullopt};
  std::string_view const link = symbol.substr(0, hash);
  std::string_view const digits = symbol.substr(hash + 1);
  // A wrong length or a bad digit yields no code, but still the link name before the last '#'.
  if (digits.size() != 2 * Mac{}.size()) return {link, std::nullopt};
  Mac mac{};
  for (std::size_t i = 0; i < mac.size(); ++i) {
    std::uint8_t const high = hex_digit(digits[2 * i]);
    std::uint8_t const low = hex_digit(digits[2 * i + 1]);
    if (high > 15 || low > 15) return {link, std::nullopt};
    // The digits "a3" become 10 << 4 | 3 = 163.
    mac[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return {link, mac};
}

}  // namespace zuv::jit
