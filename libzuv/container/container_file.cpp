// Reading and atomically replacing container files, with POSIX calls so that
// every failure is seen (and fsync is available).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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

// A name no other writer picks: process, a per-process counter and the clock.
// Creation is exclusive all the same, so a clash only costs another try.
std::filesystem::path temporary_name(std::filesystem::path const& target) {
  static std::atomic<std::uint64_t> counter{0};
  // Keeps the temporary's name within the file system's name limit.
  auto const stem = target.filename().native().substr(0, 160);
  auto const ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return target.parent_path() / zuv::format(".{}.{}-{}-{:x}.tmp", stem, ::getpid(), counter++, ticks);
}

// After the rename the new file is in place whatever happens here; syncing
// the folder only makes the rename itself survive a power cut, so a failure
// to do so is not reported as a failed write.
void sync_folder(std::filesystem::path const& folder) {
  Descriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

std::expected<std::vector<std::byte>, errc> Container::read(std::filesystem::path const& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errc::archive_io);
  struct stat status {};
  bool const regular = ::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode);
  // One byte beyond a regular file's size, so that its end is seen without growing.
  std::vector<std::byte> bytes(regular ? static_cast<std::size_t>(status.st_size) + 1 : 1 << 16);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(2 * bytes.size());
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
  auto const name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(errc::archive_io);
  std::filesystem::path temporary;
  int created = -1;
  for (int attempt = 0; attempt < 16 && created < 0; ++attempt) {
    temporary = temporary_name(path);
    created = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (created < 0 && errno != EEXIST) return std::unexpected(errc::archive_io);
  }
  if (created < 0) return std::unexpected(errc::archive_io);
  Descriptor fd(created);
  bool ok = write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  ok = fd.close() && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return std::unexpected(errc::archive_io);
  }
  sync_folder(path.parent_path());
  return {};
}

}  // namespace zuv::rt::detail
