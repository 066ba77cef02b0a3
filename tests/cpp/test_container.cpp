/*
 * Checks a sealed and checksummed byte container and the file operations that store it. pack wraps
 * a header and payload, and unpack takes them apart again; the first tests truncate, flip and edit
 * packed bytes and pin which error each damage gives. The ContainerFile tests run write and read
 * in a folder of their own and list it afterwards, so replaced files, refused paths and stray
 * temporaries all show. They rely on POSIX calls such as fork, mkfifo and setrlimit.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <fstream>
#include <future>
#include <random>

#include "fuzz.h"
#include "libzuv/container/container.h"
#include "zuv/rt/format.h"

namespace zuv::rt::detail {
namespace {

// The result owns its bytes. A zero byte inside the text survives only if the view was made with
// an explicit length, as for "pay\0load" below.
std::vector<std::byte> bytes_of(std::string_view text) {
  auto const view = std::as_bytes(std::span(text));
  return {view.begin(), view.end()};
}

using fuzz::reference_crc32c;
using fuzz::rechecked;

// Eight letters, so kind_end below is 8 + 4 + 8 + 8 = 28.
constexpr std::string_view kind = "zuvgraph";
// Where the kind ends: magic, framing version, kind length, kind.
constexpr std::size_t kind_end = 8 + 4 + 8 + kind.size();

// The multi-byte values differ from byte to byte, so a wrong byte order would show: 0xA1B2C3D4
// must be stored starting with 0xD4.
FileHeader sample_header() {
  return {kind, 3, 0xA1B2C3D4, 8, 1, 0xFFFFFFFE, 0x0123456789ABCDEF, 0xDEADBEEF};
}

TEST(Container, RoundTripKeepsEveryField) {
  // An empty payload, one with a zero byte inside, and a large one.
  for (auto const& payload : {bytes_of(""), bytes_of(std::string_view("pay\0load", 8)), std::vector<std::byte>(100'000, std::byte{7})}) {
    auto const header = sample_header();
    auto const packed = Container::pack(kind, header, payload);
    auto const unpacked = Container::unpack(packed, kind);
    ASSERT_TRUE(unpacked.has_value()) << message(unpacked.error());
    EXPECT_EQ(unpacked->header, header);
    EXPECT_EQ(unpacked->payload, payload);
  }
}

TEST(Container, KindViewsTheCallersText) {
  std::string const mine(kind);
  auto const packed = Container::pack(kind, sample_header(), bytes_of("x"));
  auto const unpacked = Container::unpack(packed, mine);
  ASSERT_TRUE(unpacked.has_value());
  // Pointers are compared because the texts are equal either way. The header's kind refers to the
  // string given to unpack, so it is valid only while that string lives.
  EXPECT_EQ(unpacked->header.kind.data(), mine.data());
}

TEST(Container, PackedLittleEndianWithCastagnoliChecksum) {
  // The well-known CRC-32C check value for these nine digits; it anchors the reference before pack
  // is measured against it.
  EXPECT_EQ(reference_crc32c(bytes_of("123456789")), 0xE3069283u);
  auto const payload = bytes_of("abc");
  auto const packed = Container::pack(kind, sample_header(), payload);
  // Kind end 28, header fields 26, payload count 8, payload 3, seal count 8, seal 32 and checksum
  // 4: 109 bytes.
  ASSERT_EQ(packed.size(), kind_end + 26 + 8 + payload.size() + 8 + 32 + 4);
  EXPECT_EQ(packed[kind_end], std::byte{3});      // format_version, low byte first
  EXPECT_EQ(packed[kind_end + 4], std::byte{0xD4});  // schema
  // Every length modulo the eight bytes the checksum takes a step.
  std::vector<std::byte> longer;
  for (int length = 0; length < 1000; ++length) {
    auto const file = Container::pack(kind, sample_header(), longer);
    // The checksum covers everything before its own four bytes.
    auto const body = std::span(file).first(file.size() - 4);
    std::uint32_t stored = 0;
    // Goes from the last byte to the first because the lowest is stored first: D4 C3 B2 A1 reads
    // as 0xA1B2C3D4.
    for (int i = 3; i >= 0; --i) stored = stored << 8 | std::to_integer<std::uint32_t>(file[body.size() + i]);
    ASSERT_EQ(stored, reference_crc32c(body)) << length;
    // The payload grows by one byte a round, and so does the file. As 37 is odd, any 256
    // consecutive bytes of this pattern are all different.
    longer.push_back(static_cast<std::byte>(length * 37 + 11));
  }
}

// Damage before the kind's end says "not ours"; anywhere after it, "corrupt".
errc expected_refusal(std::size_t position) { return position < kind_end ? errc::bad_archive : errc::archive_corrupt; }

TEST(Container, EveryTruncationIsRefused) {
  auto const packed = Container::pack(kind, sample_header(), bytes_of("some payload"));
  // A file cut to 27 bytes has an incomplete kind and is bad_archive; cut to 28, the kind is whole
  // and the answer becomes archive_corrupt.
  for (std::size_t length = 0; length < packed.size(); ++length) {
    auto const unpacked = Container::unpack(std::span(packed).first(length), kind);
    ASSERT_FALSE(unpacked.has_value()) << length;
    EXPECT_EQ(unpacked.error(), expected_refusal(length)) << length;
  }
  // One byte too many is refused too: a container must fill its input exactly.
  auto longer = packed;
  longer.push_back(std::byte{0});
  EXPECT_EQ(Container::unpack(longer, kind).error(), errc::archive_corrupt);
}

TEST(Container, EveryFlippedByteIsRefused) {
  auto const packed = Container::pack(kind, sample_header(), bytes_of("some payload"));
  // The lowest bit, the highest bit and the whole byte. No mask is zero, so the byte really
  // changes every time.
  for (std::uint8_t const mask : {0x01, 0x80, 0xFF}) {
    for (std::size_t position = 0; position < packed.size(); ++position) {
      auto damaged = packed;
      damaged[position] ^= std::byte{mask};
      auto const unpacked = Container::unpack(damaged, kind);
      ASSERT_FALSE(unpacked.has_value()) << position;
      EXPECT_EQ(unpacked.error(), expected_refusal(position)) << position;
    }
  }
}

TEST(Container, OtherKindsAndOtherBytesAreNotOurs) {
  auto const packed = Container::pack(kind, sample_header(), bytes_of("p"));
  // A different letter, a longer kind, a shorter one and an empty one: neither a common prefix nor
  // an equal length is enough.
  for (std::string_view other : {"zuvgrapH", "zuvgraph2", "zuvgrap", ""}) {
    EXPECT_EQ(Container::unpack(packed, other).error(), errc::bad_archive) << other;
  }
  // The fixed seed gives the same noise in each run.
  std::mt19937 random(3);
  std::vector<std::byte> noise(200);
  for (auto& b : noise) b = static_cast<std::byte>(random());
  for (auto const& bytes : {std::vector<std::byte>{}, bytes_of("hello"), bytes_of("\x89zuv\r\n\x1a\n"), noise}) {
    EXPECT_EQ(Container::unpack(bytes, kind).error(), errc::bad_archive);
  }
}

// A count that claims more than the bytes hold is refused before anything is
// allocated for it.
TEST(Container, HugeCountsAreRefused) {
  auto const payload = bytes_of("abc");
  auto const packed = Container::pack(kind, sample_header(), payload);
  // 28 + 26 = 54, where the eight-byte payload count starts.
  auto const payload_count = kind_end + 26;
  // The largest value wraps round when an offset is added to it, 0x100000000 becomes 0 if cut to
  // 32 bits, and 4 is just one more than the three bytes of payload.
  for (std::uint64_t const huge : {0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0x100000000ull, 4ull}) {
    auto damaged = packed;
    for (int i = 0; i < 8; ++i) damaged[payload_count + i] = static_cast<std::byte>(huge >> (8 * i));
    EXPECT_EQ(Container::unpack(damaged, kind).error(), errc::archive_corrupt) << huge;
    auto wrong_kind = packed;
    // The kind's own count starts at 12, after eight bytes of magic and four of framing version.
    // Damage there lies before the kind's end, hence the other error.
    for (int i = 0; i < 8; ++i) wrong_kind[12 + i] = static_cast<std::byte>(huge >> (8 * i));
    EXPECT_EQ(Container::unpack(wrong_kind, kind).error(), errc::bad_archive) << huge;
  }
}

// Overwrites `width` bytes starting at `at`, lowest first, and drops higher bytes of the value.
// The vector must already reach at + width: put_le(b, 8, 1, 4) writes 01 00 00 00 at offsets 8 to
// 11.
void put_le(std::vector<std::byte>& out, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out[at + i] = static_cast<std::byte>(value >> (8 * i));
}

// Only the seal tells this user's files from others: the checksum anyone can
// make, and files from before the seal (framing 1) still read, unvouched.
TEST(Container, TheSealVouchesForTheseBytesOnly) {
  auto const payload = bytes_of("some payload");
  auto const packed = Container::pack(kind, sample_header(), payload);
  EXPECT_TRUE(Container::unpack(packed, kind)->authentic);
  // Where the seal's count begins: 28 + 26 + 8 + 12 = 74.
  std::size_t const seal_at = kind_end + 26 + 8 + payload.size();

  auto edited = packed;
  // Changes the last payload byte. With the checksum made to fit again, unpack accepts the file
  // and hands out the changed payload; only `authentic` tells the difference.
  edited[seal_at - 1] ^= std::byte{1};
  auto const unpacked = Container::unpack(rechecked(edited), kind);
  ASSERT_TRUE(unpacked.has_value());
  EXPECT_FALSE(unpacked->authentic);
  EXPECT_NE(unpacked->payload, payload);

  auto unsealed = packed;  // an empty seal: written where no secret could be kept
  // Removes the seal and its count but keeps the last four bytes for the checksum; the eight zero
  // bytes put in their place are a seal count of 0.
  unsealed.erase(unsealed.begin() + seal_at, unsealed.end() - 4);
  unsealed.insert(unsealed.end() - 4, 8, std::byte{0});
  EXPECT_FALSE(Container::unpack(rechecked(unsealed), kind)->authentic);

  auto older = packed;
  older.erase(older.begin() + seal_at, older.end() - 4);
  // In framing 1 the checksum follows the payload directly, so the seal section goes and the
  // version at offset 8, just after the magic, becomes 1.
  put_le(older, 8, 1, 4);
  auto const old_file = Container::unpack(rechecked(older), kind);
  ASSERT_TRUE(old_file.has_value());
  EXPECT_FALSE(old_file->authentic);
  EXPECT_EQ(old_file->header, sample_header());
  EXPECT_EQ(old_file->payload, payload);

  // Changes only the framing number and leaves the seal in place, which is why framing 1 is
  // refused here although it was read above.
  auto const other_framing = [&](std::uint32_t framing) {
    auto bytes = packed;
    put_le(bytes, 8, framing, 4);
    return Container::unpack(rechecked(bytes), kind);
  };
  EXPECT_EQ(other_framing(0).error(), errc::bad_archive);
  EXPECT_EQ(other_framing(3).error(), errc::bad_archive);
  EXPECT_EQ(other_framing(1).error(), errc::archive_corrupt);  // the seal where the checksum should be
}

// Gives each test a folder of its own, named after the process and the test, so that tests running
// side by side do not meet.
class ContainerFile : public testing::Test {
 protected:
  void SetUp() override {
    auto const* test = testing::UnitTest::GetInstance()->current_test_info();
    folder_ = std::filesystem::temp_directory_path() / ("zuv-container-" + std::to_string(::getpid()) + "-" + test->name());
    // Process ids come round again, so a folder of the same name may be left from an aborted run;
    // its files would spoil the listings.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directory(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Everything in the folder: a temporary left behind shows up here.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder_)) names.push_back(entry.path().filename());
    // Directory iteration has no defined order, so names are sorted before they are compared with
    // a fixed list.
    std::ranges::sort(names);
    return names;
  }

  std::filesystem::path folder_;
};

TEST_F(ContainerFile, WriteReplacesAndReadsBack) {
  auto const target = folder_ / "model.zuv";
  auto const first = Container::pack(kind, sample_header(), bytes_of("first"));
  ASSERT_TRUE(Container::write(target, first).has_value());
  // Plain bytes, not a packed container: write and read move bytes without looking at their form.
  auto const second = std::vector<std::byte>(300'000, std::byte{0x5A});
  ASSERT_TRUE(Container::write(target, second).has_value());
  EXPECT_EQ(Container::read(target).value(), second);
  EXPECT_EQ(listing(), std::vector<std::string>{"model.zuv"});

  // Writing nothing is a valid write that leaves an empty file, not an error.
  ASSERT_TRUE(Container::write(target, {}).has_value());
  EXPECT_TRUE(Container::read(target).value().empty());
}

TEST_F(ContainerFile, UnreadablePathsAreArchiveIo) {
  EXPECT_EQ(Container::read(folder_ / "missing").error(), errc::archive_io);
  EXPECT_EQ(Container::read(folder_).error(), errc::archive_io);
  EXPECT_EQ(Container::read("").error(), errc::archive_io);
}

TEST_F(ContainerFile, FailedWritesLeaveNothingBehind) {
  auto const bytes = bytes_of("data");
  // A missing parent folder is not created. The next two paths have no file name to write to.
  EXPECT_EQ(Container::write(folder_ / "missing" / "model.zuv", bytes).error(), errc::archive_io);
  EXPECT_EQ(Container::write(folder_ / "", bytes).error(), errc::archive_io);
  EXPECT_EQ(Container::write("", bytes).error(), errc::archive_io);
  // A folder in the target's place: everything succeeds but the rename.
  std::filesystem::create_directory(folder_ / "model.zuv");
  EXPECT_EQ(Container::write(folder_ / "model.zuv", bytes).error(), errc::archive_io);
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "model.zuv"));
  EXPECT_EQ(listing(), std::vector<std::string>{"model.zuv"});
}

// Reads without Container::read, so that the checks on write do not depend on it. A path that
// cannot be opened gives an empty string.
std::string contents(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Only a regular file, or nothing, is replaced; whatever else is at the path
// stays as it was.
TEST_F(ContainerFile, WriteReplacesOnlyRegularFiles) {
  auto const bytes = bytes_of("data");
  std::filesystem::path const target = folder_ / "target";
  // The stream is a temporary, so the file is flushed and closed by the end of the statement.
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, folder_ / "link");
  std::filesystem::create_symlink(folder_ / "nowhere", folder_ / "dangling");
  ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(folder_ / "folder");
  for (char const* name : {"link", "dangling", "fifo", "folder"}) {
    EXPECT_EQ(Container::write(folder_ / name, bytes).error(), errc::archive_io) << name;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(folder_ / "link"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder_ / "dangling"));
  EXPECT_TRUE(std::filesystem::is_fifo(folder_ / "fifo"));
  // The link was not followed: the file behind it is unchanged, and the listing below shows that
  // "nowhere" was not created through the dangling one.
  EXPECT_EQ(contents(target), "keep");
  EXPECT_EQ(listing(), (std::vector<std::string>{"dangling", "fifo", "folder", "link", "target"}));
}

// The new file takes the replaced one's mode; other hard links keep the old contents.
TEST_F(ContainerFile, WriteKeepsTheModeAndSplitsHardLinks) {
  auto const target = folder_ / "model.zuv";
  for (mode_t const mode : {0600, 0640, 0604}) {
    std::filesystem::remove(target);
    std::ofstream(target) << "old";
    // chmod is not subject to the umask, so the file has exactly this mode before it is replaced.
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(Container::write(target, bytes_of("new")).has_value());
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    // Masks off the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(status.st_mode & 07777, mode);
  }
  // Writing into the existing file would change both names at once; a new file put under one name
  // leaves the other with the last contents, "new".
  std::filesystem::create_hard_link(target, folder_ / "other");
  ASSERT_TRUE(Container::write(target, bytes_of("newer")).has_value());
  EXPECT_EQ(contents(target), "newer");
  EXPECT_EQ(contents(folder_ / "other"), "new");
}

// A pid that no process has: one of a child that has been reaped.
pid_t finished_pid() {
  pid_t const child = ::fork();
  // _exit skips exit handlers and the stdio buffers copied from the test process, whose output
  // would otherwise appear twice. Until waitpid collects the child, its pid still exists as a
  // zombie.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// What a killed write left is removed by the next write of the same target,
// once its process is gone; a running process's temporary and other targets'
// are left alone.
TEST_F(ContainerFile, WriteRemovesTemporariesOfKilledWrites) {
  pid_t const gone = finished_pid();
  std::vector<std::string> const stale{zuv::format(".model.zuv.{}-0-1a.tmp", gone),
                                       zuv::format(".model.zuv.{}-7-ff.tmp", gone)};
  // In order: a running process, another target, no parts after the pid, and a name with neither
  // leading dot nor pid.
  std::vector<std::string> const kept{zuv::format(".model.zuv.{}-0-1a.tmp", ::getpid()),
                                      zuv::format(".other.zuv.{}-0-1a.tmp", gone),
                                      zuv::format(".model.zuv.{}.tmp", gone), "model.zuv.tmp"};
  for (auto const& name : stale) std::ofstream(folder_ / name) << "left";
  for (auto const& name : kept) std::ofstream(folder_ / name) << "left";
  ASSERT_TRUE(Container::write(folder_ / "model.zuv", bytes_of("data")).has_value());
  std::vector<std::string> expected = kept;
  expected.push_back("model.zuv");
  std::ranges::sort(expected);
  EXPECT_EQ(listing(), expected);
}

// A FIFO or device is refused before a byte is read: nothing blocks, nothing grows.
TEST_F(ContainerFile, ReadRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return Container::read(folder_ / "fifo"); });
  // The future's destructor waits for its task, so a reader that is still blocked must be released
  // before FAIL returns, or the test would hang instead of failing.
  if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ::close(::open((folder_ / "fifo").c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked reader go
    FAIL() << "reading a FIFO without a writer blocked";
  }
  EXPECT_EQ(reading.get().error(), errc::archive_io);
  // The first would read as an empty file, and the other two never end.
  for (char const* device : {"/dev/null", "/dev/zero", "/dev/urandom"}) {
    EXPECT_EQ(Container::read(device).error(), errc::archive_io) << device;
  }
  std::ofstream(folder_ / "file") << "bytes";
  std::filesystem::create_symlink(folder_ / "file", folder_ / "link");
  // Reading follows a link to a regular file, while write refuses any link.
  EXPECT_EQ(Container::read(folder_ / "link").value(), bytes_of("bytes"));
}

// Restores the file-size limit and the signal it raises (root ignores
// permissions, not this limit).
class FileSizeLimit {
 public:
  // Both settings hold for the whole process, so an instance should live only around the write
  // under test.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process; ignored, it lets the write call fail with an error
    // instead.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    // Starting from the saved values leaves the hard limit alone. Only the soft limit drops, and
    // that can be raised again without privileges.
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit goes back first, so the default signal action is never in force together with the
  // low limit.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST_F(ContainerFile, WriteFailingMidwayKeepsTheOldFile) {
  auto const target = folder_ / "model.zuv";
  auto const old = bytes_of("the old contents");
  ASSERT_TRUE(Container::write(target, old).has_value());
  {
    // The first 4096 bytes fit and the rest of the 100,000 do not, so the failure comes after some
    // data is written. The inner block lifts the limit before the checks.
    FileSizeLimit limit(4096);
    EXPECT_EQ(Container::write(target, std::vector<std::byte>(100'000, std::byte{1})).error(), errc::archive_io);
  }
  EXPECT_EQ(Container::read(target).value(), old);
  EXPECT_EQ(listing(), std::vector<std::string>{"model.zuv"});
}

}  // namespace
}  // namespace zuv::rt::detail
