/*
 * Checks the byte encoding in two steps: first the exact bytes each writer call gives, then whole
 * round trips under damage. Random records of typed fields are written, read back with the written
 * record as the guide to their kinds, and compared bit for bit. The same bytes are then cut short
 * or mutated, and the reader must fail cleanly or stay within its input. Containers, graph files
 * and packed kernel objects get the same treatment, each starting from a valid sample that is
 * damaged anew in every round.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "fuzz.h"
#include "libzuv/container/container.h"
#include "libzuv/jit/object_parts.h"
#include "sample_image.h"
#include "zuv/io/bytes.h"
#include "zuv/io/graph_file.h"
#include "zuv/io/payload.h"

namespace zuv::io {
namespace {

using fuzz::Bytes;

// Takes ints so that hex values and character literals can stand in one list without a cast at
// each; a value keeps only its low eight bits.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int const v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

TEST(Bytes, WriterIsLittleEndianPackedWithCountsFirst) {
  struct Case {
    char const* what;
    void (*write)(ByteWriter&);
    Bytes expected;
  };
  // Counts take eight bytes, so "ab" becomes 2, seven zeros, then the letters. The double -2.0 has
  // the bits 0xC000000000000000, which puts 0xC0 last, and writing 3 bytes of 0xFFAABBCC drops the
  // 0xFF.
  Case const cases[] = {
      {"u8", [](ByteWriter& w) { w.u8(0xAB); }, bytes({0xAB})},
      {"u32", [](ByteWriter& w) { w.u32(0x01020304); }, bytes({4, 3, 2, 1})},
      {"u64", [](ByteWriter& w) { w.u64(0x0102030405060708); }, bytes({8, 7, 6, 5, 4, 3, 2, 1})},
      {"f64", [](ByteWriter& w) { w.f64(-2.0); }, bytes({0, 0, 0, 0, 0, 0, 0, 0xC0})},
      {"3 of a wider value", [](ByteWriter& w) { w.integer(0xFFAABBCC, 3); }, bytes({0xCC, 0xBB, 0xAA})},
      {"text", [](ByteWriter& w) { w.text("ab"); }, bytes({2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'})},
      {"empty text", [](ByteWriter& w) { w.text(""); }, bytes({0, 0, 0, 0, 0, 0, 0, 0})},
      {"counted", [](ByteWriter& w) { w.counted(bytes({9})); }, bytes({1, 0, 0, 0, 0, 0, 0, 0, 9})},
      {"raw", [](ByteWriter& w) { w.bytes(bytes({9, 8})); }, bytes({9, 8})},
  };
  for (Case const& c : cases) {
    ByteWriter writer;
    c.write(writer);
    EXPECT_EQ(writer.take(), c.expected) << c.what;
  }
}

// A random record of fields, each read back by the reader as it was written.
using Field = std::variant<std::uint8_t, std::uint32_t, std::uint64_t, double, std::string, std::vector<std::uint32_t>>;

std::vector<Field> random_fields(std::mt19937_64& rng) {
  // One to twelve fields, never none. As even an empty string or vector writes its count, the
  // record has at least one byte, which the modulo by its size in the fuzz test needs.
  std::vector<Field> fields(1 + rng() % 12);
  for (Field& field : fields) {
    switch (rng() % 6) {
      case 0: field = static_cast<std::uint8_t>(rng()); break;
      case 1: field = static_cast<std::uint32_t>(rng()); break;
      case 2: field = std::uint64_t{rng()}; break;
      // Any bit pattern may come up, NaN included, so these doubles can't be compared with ==.
      case 3: field = std::bit_cast<double>(std::uint64_t{rng()}); break;
      case 4: field = std::string(rng() % 20, static_cast<char>('a' + rng() % 26)); break;
      default: field = std::vector<std::uint32_t>(rng() % 6, static_cast<std::uint32_t>(rng())); break;
    }
  }
  return fields;
}

void write(ByteWriter& out, Field const& field) {
  std::visit(
      [&out]<class T>(T const& value) {
        if constexpr (std::is_same_v<T, std::uint8_t>) out.u8(value);
        else if constexpr (std::is_same_v<T, std::uint32_t>) out.u32(value);
        else if constexpr (std::is_same_v<T, std::uint64_t>) out.u64(value);
        else if constexpr (std::is_same_v<T, double>) out.f64(value);
        else if constexpr (std::is_same_v<T, std::string>) out.text(value);
        else {
          // Count first, in 64 bits, as read expects it in front of the elements.
          out.u64(value.size());
          for (std::uint32_t const v : value) out.u32(v);
        }
      },
      field);
}

// Reads fields of the kinds `like` holds. Once a read has failed, every
// later one must yield zeros and nothing.
std::vector<Field> read(ByteReader& in, std::vector<Field> const& like) {
  std::vector<Field> got;
  for (Field const& field : like) {
    // Taken before the read, so the checks below apply from the field after the first failure on;
    // the failing read's own value is not judged.
    bool const failed_before = in.failed();
    Field value = std::visit(
        [&in]<class T>(T const&) -> Field {
          if constexpr (std::is_same_v<T, std::uint8_t>) return in.u8();
          else if constexpr (std::is_same_v<T, std::uint32_t>) return in.u32();
          else if constexpr (std::is_same_v<T, std::uint64_t>) return in.u64();
          else if constexpr (std::is_same_v<T, double>) return in.f64();
          else if constexpr (std::is_same_v<T, std::string>) return std::string(in.text());
          else {
            // The 4 is the byte size of one element. The vector is allocated before any element is
            // read, so its size rests wholly on what count returns for damaged bytes.
            std::vector<std::uint32_t> values(in.count(4));
            for (std::uint32_t& v : values) v = in.u32();
            return values;
          }
        },
        field);
    if (failed_before) {
      bool const zero = std::visit(
          []<class T>(T const& v) {
            if constexpr (std::is_arithmetic_v<T>) return v == T{};
            else return v.empty();
          },
          value);
      EXPECT_TRUE(zero);
      EXPECT_TRUE(in.failed());
      EXPECT_EQ(in.left(), 0u);
    }
    got.push_back(std::move(value));
  }
  return got;
}

// Doubles are compared by their bits: with == a NaN would differ from itself, and 0.0 would pass
// for -0.0. Records of different length or with different kinds of field are unequal.
bool same(std::vector<Field> const& x, std::vector<Field> const& y) {
  return std::ranges::equal(x, y, [](Field const& a, Field const& b) {
    if (auto const* p = std::get_if<double>(&a)) {
      auto const* q = std::get_if<double>(&b);
      return q != nullptr && std::bit_cast<std::uint64_t>(*p) == std::bit_cast<std::uint64_t>(*q);
    }
    return a == b;
  });
}

bool refusal(errc code) { return code == errc::bad_archive || code == errc::archive_corrupt; }

// Everything that carries bytes out of the process and back, fed mutated and
// truncated bytes (under the address sanitizer in `make fuzz`): the reader
// over random records, the container with its checksum made right again so
// that the change reaches its fields, a whole graph file, and a kernel's
// packed objects. Each decodes, or refuses as its contract says.
TEST(Fuzz, MutatedAndTruncatedBytesDecodeOrAreRefused) {
  std::mt19937_64 rng(fuzz::seed(20261218));
  for (int iteration = 0, n = fuzz::cases(2000); iteration < n; ++iteration) {
    std::vector<Field> const fields = random_fields(rng);
    ByteWriter writer;
    for (Field const& field : fields) write(writer, field);
    Bytes const written = writer.take();
    ByteReader whole(written);
    ASSERT_TRUE(same(read(whole, fields), fields)) << iteration;
    ASSERT_TRUE(whole.done()) << iteration;
    // Keeps between zero and size - 1 bytes, a strict prefix. Reading all the fields takes every
    // byte written, so some read must run short: "ab" needs 10 bytes, and with 9 its last letter
    // is missing.
    ByteReader truncated(std::span<std::byte const>(written).first(rng() % written.size()));
    (void)read(truncated, fields);
    ASSERT_TRUE(truncated.failed()) << iteration;
    Bytes const changed = fuzz::mutate(written, rng, written);
    ByteReader mutated(changed);
    (void)read(mutated, fields);
    // A mutated record may still decode, so neither outcome is demanded. The bound would catch a
    // count of remaining bytes that wrapped below zero.
    ASSERT_LE(mutated.left(), changed.size());
  }

  testing::SampleModel model;
  testing::build_sample(model);
  Bytes const file = graph_file_bytes(testing::full_image(model));
  Bytes const payload = encode_payload(testing::saved_image(model));
  // Relies on the undamaged file opening; the result is used without a check.
  auto const header = read_graph_file(file)->header;
  Bytes const container = rt::detail::Container::pack(graph_kind, header, bytes({1, 2, 3}));
  for (int iteration = 0, n = fuzz::cases(1000); iteration < n; ++iteration) {
    auto const framed = rt::detail::Container::unpack(fuzz::rechecked(fuzz::mutate(container, rng, file)), graph_kind);
    // Damage can leave the input readable, so success passes, and a refusal must carry one of the
    // two archive errors.
    if (!framed) {
      ASSERT_TRUE(refusal(framed.error())) << iteration;
    }
    auto const opened = read_graph_file(fuzz::rechecked(fuzz::mutate(file, rng, payload)));
    if (!opened) {
      ASSERT_TRUE(refusal(opened.error())) << iteration;
    }
  }

  // The empty object in the middle must still count as one, so unpacking gives three.
  std::vector<Bytes> const objects{bytes({1, 2, 3}), {}, Bytes(40, std::byte{7})};
  Bytes const packed = jit::pack_objects(objects);
  ASSERT_EQ(jit::unpack_objects(packed)->size(), objects.size());
  for (int iteration = 0, n = fuzz::cases(1000); iteration < n; ++iteration) {
    Bytes const changed = fuzz::mutate(packed, rng, packed);
    auto const unpacked = jit::unpack_objects(changed);
    if (!unpacked) continue;
    // The unpacked objects are views, expected to point into the changed bytes, which therefore
    // have to outlive them. An empty view may point anywhere, as nothing is read through it.
    auto const* const begin = reinterpret_cast<char const*>(changed.data());
    for (std::string_view const object : *unpacked) {
      ASSERT_TRUE(object.empty() || (object.data() >= begin && object.data() + object.size() <= begin + changed.size()))
          << iteration;
    }
  }
}

}  // namespace
}  // namespace zuv::io
