// Reading and atomically replacing container files, with POSIX calls so that
// every failure is seen (and fsync is available).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libzuv/container/container.h"
#include "libzuv/detail/descriptor.h"
#include "zuv/rt/format.h"

namespace zuv::rt::detail {
namespace {

using zuv::detail::Descriptor;

bool write_all(int fd, std::span<std::byte const> bytes) {
  while (!bytes.empty()) {
    auto const written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

// Temporaries are named ".<target>.<pid>-<counter>-<clock>.tmp" beside their
// target (the target's name cut to keep within the file system's name limit),
// so that a later save of the same target recognises the ones a killed save
// left behind and removes them once their process is gone.
std::string temporary_prefix(std::string_view target) { return zuv::format(".{}.", target.substr(0, 160)); }
constexpr std::string_view temporary_suffix = ".tmp";

std::string temporary_name(std::string_view target) {
  static std::atomic<std::uint64_t> counter{0};
  auto const ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return zuv::format("{}{}-{}-{:x}{}", temporary_prefix(target), ::getpid(), counter++, ticks, temporary_suffix);
}

// The process that made temporary `name` of `target`, if the name is one.
std::optional<pid_t> temporary_owner(std::string_view name, std::string_view target) {
  std::string const prefix = temporary_prefix(target);
  if (!name.starts_with(prefix) || !name.ends_with(temporary_suffix)) return std::nullopt;
  std::string_view const middle = name.substr(prefix.size(), name.size() - prefix.size() - temporary_suffix.size());
  pid_t pid = 0;
  auto const [end, error] = std::from_chars(middle.data(), middle.data() + middle.size(), pid);
  if (error != std::errc() || pid <= 0 || end == middle.data() + middle.size() || *end != '-') return std::nullopt;
  return pid;
}

// Removes this user's temporaries of `target` whose process no longer runs.
// A process that still runs may be writing one, whoever it is.
void remove_stale_temporaries(int folder, std::string_view target) {
  int const listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* const dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return;
  }
  while (dirent const* entry = ::readdir(dir)) {
    auto const owner = temporary_owner(entry->d_name, target);
    if (!owner || ::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    struct stat status {};
    if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
        status.st_uid == ::geteuid())
      ::unlinkat(folder, entry->d_name, 0);
  }
  ::closedir(dir);
}

// Makes the new file look like the one it replaces: the same mode and, where
// this process may set them, the same owner and group (set first, since a
// change of owner clears the set-id bits).
void take_over_status(int fd, struct stat const& replaced) {
  if (replaced.st_uid != ::geteuid() || replaced.st_gid != ::getegid())
    (void)::fchown(fd, replaced.st_uid, replaced.st_gid);
}

}  // namespace

std::expected<std::vector<std::byte>, errc> Container::read(std::filesystem::path const& path) {
  // Only a regular file is read: a FIFO would block, a device never end. The
  // check comes before opening, since opening some devices acts on them, and
  // again on the open file, which may not be what was looked at.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::unexpected(errc::archive_io);
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::unexpected(errc::archive_io);
  // At most the size the file had when opened: one that grows meanwhile reads
  // as cut short, which the checksum then refuses.
  std::vector<std::byte> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(status.st_size));
  } catch (std::bad_alloc const&) {
    return std::unexpected(errc::archive_io);
  }
  std::size_t used = 0;
  while (used < bytes.size()) {
    auto const got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errc::archive_io);
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  bytes.resize(used);
  return bytes;
}

std::expected<void, errc> Container::write(std::filesystem::path const& path, std::span<std::byte const> bytes) {
  std::string const name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(errc::archive_io);
  std::filesystem::path const parent = path.parent_path();
  // Everything below names files relative to the folder as opened here, so
  // the checks and the rename concern the same folder.
  Descriptor folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(errc::archive_io);

  // Only a regular file is replaced: a symbolic link is not followed (and not
  // replaced), a FIFO, device or folder is left alone.
  struct stat replaced {};
  bool const exists = ::fstatat(folder.get(), name.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(errc::archive_io);
  if (exists && !S_ISREG(replaced.st_mode)) return std::unexpected(errc::archive_io);

  remove_stale_temporaries(folder.get(), name);
  std::string temporary;
  int created = -1;
  for (int attempt = 0; attempt < 16 && created < 0; ++attempt) {
    temporary = temporary_name(name);
    // Owner-only until it has the replaced file's mode; a new file gets what
    // the process's umask allows.
    created = ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       exists ? 0600 : 0666);
    if (created < 0 && errno != EEXIST) return std::unexpected(errc::archive_io);
  }
  if (created < 0) return std::unexpected(errc::archive_io);
  Descriptor fd(created);
  bool ok = true;
  if (exists) {
    take_over_status(fd.get(), replaced);
    ok = ::fchmod(fd.get(), replaced.st_mode & 07777) == 0;
  }
  ok = ok && write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  ok = fd.close() && ok;
  ok = ok && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) == 0;
  if (!ok) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return std::unexpected(errc::archive_io);
  }
  // The new file is in place whatever happens now; syncing the folder only
  // makes the rename survive a power cut, so its failure is not reported.
  ::fsync(folder.get());
  return {};
}

}  // namespace zuv::rt::detail
