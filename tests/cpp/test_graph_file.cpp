/*
 * Checks the stored form of a model, from the payload that encodes a GraphImage through the header
 * and container around it to the equation restored from them. Most tests encode a sample image,
 * alter a header field or some payload bytes, and look at the error or at the decoded image. The
 * digest tests spell out the hashed bytes by hand and run them through a hash written here. The
 * last tests turn on the seal: a file whose seal matches keeps its derivative nodes and records,
 * while another is cut down to the model and has them rebuilt when needed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz.h"
#include "sample_image.h"
#include "zuv/io/bytes.h"
#include "zuv/io/graph_file.h"
#include "zuv/io/payload.h"
#include "zuv/io/restore.h"
#include "zuv/jit/retained.h"
#include "zuv/rt/make_graph.h"

namespace zuv::io {
namespace {

using rt::Node;
using rt::Op;
using Bytes = std::vector<std::byte>;

bool same_nodes(std::vector<Node> const& x, std::vector<Node> const& y) {
  return std::ranges::equal(x, y, [](Node const& p, Node const& q) {
    // The value is compared by its bits, so a NaN equals itself and -0.0 differs from 0.0; with ==
    // a faithful copy could fail and a changed sign could pass.
    return p.op == q.op && p.a == q.a && p.b == q.b && p.c == q.c &&
           std::bit_cast<std::uint64_t>(p.value) == std::bit_cast<std::uint64_t>(q.value) && p.slot == q.slot;
  });
}

GraphImage sample_full() {
  testing::SampleModel model;
  testing::build_sample(model);
  return testing::full_image(model);
}

// In this image the records of the three products are unset, the options are the defaults and
// there are no objects, unlike what sample_full may hold.
GraphImage sample_saved() {
  testing::SampleModel model;
  testing::build_sample(model);
  return testing::saved_image(model);
}

// Header and payload are packed as given, so a test can join two that were not made for each
// other.
Bytes repack(rt::FileHeader const& header, std::span<std::byte const> payload) {
  return rt::detail::Container::pack(graph_kind, header, payload);
}

// Item 1 of a payload as texts, and where it ends.
std::pair<std::vector<std::string>, std::size_t> operation_symbols(Bytes const& payload) {
  // The payload opens with an 8-byte count and then that many texts. The second result is the
  // offset of the first byte after them.
  ByteReader cursor(payload);
  std::vector<std::string> symbols(cursor.u64());
  for (std::string& symbol : symbols) symbol = cursor.text();
  return {symbols, payload.size() - cursor.left()};
}

Bytes with_operation_symbols(Bytes const& payload, std::vector<std::string> const& symbols) {
  ByteWriter out;
  // Writes a table of any length and appends the rest of the payload unchanged. The node bytes
  // keep their old numbers and are then read against the new table.
  out.u64(symbols.size());
  for (std::string const& symbol : symbols) out.text(symbol);
  out.bytes(std::span(payload).subspan(operation_symbols(payload).second));
  return out.take();
}

bool uses(GraphImage const& image, Op op) {
  return std::ranges::any_of(image.nodes, [op](Node const& n) { return n.op == op; });
}

// This is 64-bit FNV-1a: each byte is xored in before the multiplication, which wraps modulo 2^64.
// Being separate from the digests under test, it can catch an error in them.
std::uint64_t reference_fnv64(Bytes const& bytes) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (std::byte const b : bytes) h = (h ^ std::to_integer<std::uint64_t>(b)) * 0x100000001B3ull;
  return h;
}

// Bytes go out lowest first on any machine: the value 258 with width 4 becomes 2, 1, 0, 0.
void put_le(Bytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::byte>(value >> (8 * i)));
}

TEST(GraphFile, RoundTripKeepsEveryField) {
  GraphImage const image = sample_full();
  auto const file = read_graph_file(graph_file_bytes(image));
  ASSERT_TRUE(file.has_value()) << message(file.error());
  GraphImage const& back = file->image;

  EXPECT_EQ(back.symbols, (std::vector<std::string>{"w", "x", "y", "z"}));
  EXPECT_TRUE(same_nodes(back.nodes, image.nodes));
  EXPECT_EQ(back.roots, image.roots);
  EXPECT_EQ(back.jacobian.value, image.jacobian.value);
  EXPECT_EQ(back.jacobian.partial, image.jacobian.partial);
  EXPECT_EQ(back.jacobian.pattern.rowptr, image.jacobian.pattern.rowptr);
  EXPECT_EQ(back.jacobian.pattern.col, image.jacobian.pattern.col);
  EXPECT_EQ(back.jacobian.pattern.columns, 4u);
  EXPECT_EQ(back.jacobian.zero, image.jacobian.zero);
  // The sizes must agree before the loop indexes both lists, so this one has to stop the test.
  ASSERT_EQ(back.hessians.size(), image.hessians.size());
  for (std::size_t i = 0; i < back.hessians.size(); ++i) {
    EXPECT_EQ(back.hessians[i].value, image.hessians[i].value);
    EXPECT_EQ(back.hessians[i].partial, image.hessians[i].partial);
    EXPECT_EQ(back.hessians[i].compressed, image.hessians[i].compressed);
    EXPECT_EQ(back.hessians[i].coloring, image.hessians[i].coloring);
    EXPECT_EQ(back.hessians[i].zero, image.hessians[i].zero);
  }
  EXPECT_EQ(back.hvp.value, image.hvp.value);
  EXPECT_EQ(back.hvp.partial, image.hvp.partial);
  EXPECT_EQ(back.hvp.product, image.hvp.product);
  EXPECT_EQ(back.vjp.value, image.vjp.value);
  EXPECT_EQ(back.vjp.product, image.vjp.product);
  EXPECT_EQ(back.jvp.value, image.jvp.value);
  EXPECT_EQ(back.jvp.product, image.jvp.product);
  // cache_dir and device are not stored and come back empty. Each other option has to survive, so
  // the expected value is the original with just these two cleared.
  jit::Options stored = image.options;
  stored.cache_dir.clear();
  stored.device.clear();
  EXPECT_EQ(back.options, stored);
  EXPECT_EQ(back.model_nodes, image.model_nodes);
  EXPECT_EQ(back.objects, image.objects);
  // Nothing the layout leaves out survives only by accident of the encoder.
  EXPECT_EQ(encode_payload(back), encode_payload(image));

  EXPECT_EQ(file->header.kind, graph_kind);
  // This image holds no star-coloured records, so it is written in format 3.
  EXPECT_EQ(file->header.format_version, 3u);
  EXPECT_EQ(file->header.schema, schema_fingerprint());
  EXPECT_EQ(file->header.scalar_size, 8u);
  EXPECT_EQ(file->header.scalar_kind, 1u);
  EXPECT_EQ(file->header.model_nodes, image.model_nodes);
  EXPECT_EQ(file->header.payload_crc, 0u);
  EXPECT_TRUE(check_model(file->header, back));
}

// Formats 3 and 4 are laid out as they always were: files of equations
// whose records are not written compact stay byte for byte what earlier
// builds wrote, and what those builds wrote still loads.
TEST(GraphFile, FormatsThreeAndFourKeepTheirSchemas) {
  // The fingerprints are written out as numbers so that a change of either layout shows here. A
  // header with another schema is refused, so such a change would lock out files already saved.
  EXPECT_EQ(schema_fingerprint(3), 0xD43163C8u);
  EXPECT_EQ(schema_fingerprint(4), 0xE8038B8Bu);
  EXPECT_NE(schema_fingerprint(5), schema_fingerprint(3));
  EXPECT_NE(schema_fingerprint(5), schema_fingerprint(4));
}

GraphImage sample_star() {
  testing::SampleModel model;
  testing::build_star_sample(model);
  return testing::saved_image(model);
}

TEST(GraphFile, StarColouredRecordsTravelInFormatFour) {
  GraphImage const image = sample_star();
  ASSERT_EQ(image.hessians.size(), 3u);
  // The test needs starred records throughout, since they are what moves the file from format 3 to
  // 4.
  ASSERT_TRUE(std::ranges::all_of(image.hessians, &rt::HessianColoring::starred));
  auto const file = read_graph_file(graph_file_bytes(image));
  ASSERT_TRUE(file.has_value()) << message(file.error());
  EXPECT_EQ(file->header.format_version, 4u);
  EXPECT_EQ(file->header.schema, schema_fingerprint(4));
  GraphImage const& back = file->image;
  ASSERT_EQ(back.hessians.size(), image.hessians.size());
  for (std::size_t i = 0; i < back.hessians.size(); ++i) {
    rt::HessianColoring const &read = back.hessians[i], &written = image.hessians[i];
    EXPECT_EQ(read.value, written.value);
    EXPECT_EQ(read.partial, written.partial);
    EXPECT_EQ(read.compressed, written.compressed);
    EXPECT_EQ(read.rows.rowptr, written.rows.rowptr);
    EXPECT_EQ(read.rows.col, written.rows.col);
    EXPECT_EQ(read.rows.columns, 6u);
    EXPECT_EQ(read.star, written.star);
    // A starred record keeps its colours in star, and coloring stays empty.
    EXPECT_EQ(read.coloring, rt::ColumnColoring{});
    EXPECT_EQ(read.zero, written.zero);
  }
  EXPECT_EQ(encode_payload(back), encode_payload(image));

  // Restored, the records are used as they stand: no node is added.
  auto opened = open_graph_bytes(graph_file_bytes(image));
  ASSERT_TRUE(opened.has_value());
  RestoredEquation restored = restore_parts(std::move(*opened));
  // The count is taken after restoring and before building, so the last check sees only what
  // build_blocks adds.
  std::size_t const nodes = restored.arena->nodes.size();
  rt::ProgramBlocks const blocks = rt::build_blocks(*restored.arena, restored.outputs, restored.records, rt::Want::Hessian);
  // The second block has to consist of the very node indices stored in the first record, not of
  // equal expressions built anew.
  EXPECT_EQ(blocks.blocks.second, image.hessians[0].compressed);
  EXPECT_EQ(restored.arena->nodes.size(), nodes);
}

// Earlier builds saved star-coloured equations in format 3 without Hessian
// records; such a file still loads, and the records are rebuilt as they were.
TEST(GraphFile, StarEquationsSavedWithoutRecordsStillLoad) {
  GraphImage image = sample_star();
  // The records are copied before they are cleared, as they are what the rebuilt ones are compared
  // with.
  std::vector<rt::HessianColoring> const records = image.hessians;
  // With no Hessian records left the writer falls back to format 3, which gives a file like the
  // ones described above. The derivative nodes remain in the image.
  image.hessians.clear();
  Bytes const bytes = graph_file_bytes(image);
  auto const file = read_graph_file(bytes);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->header.format_version, 3u);
  auto opened = open_graph_bytes(bytes);
  ASSERT_TRUE(opened.has_value());
  RestoredEquation restored = restore_parts(std::move(*opened));
  std::vector<rt::HessianColoring> const& rebuilt =
      rt::hessians_record(*restored.arena, restored.outputs, restored.records);
  ASSERT_EQ(rebuilt.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // compressed holds node indices, so equality here means that rebuilding ends on the same nodes
    // as before and not just on the same formulas.
    EXPECT_EQ(rebuilt[i].compressed, records[i].compressed);
    EXPECT_EQ(rebuilt[i].rows.col, records[i].rows.col);
    EXPECT_EQ(rebuilt[i].star, records[i].star);
  }
}

TEST(GraphFile, SavedImageLeavesProductRecordsUnset) {
  auto const file = read_graph_file(graph_file_bytes(sample_saved()));
  ASSERT_TRUE(file.has_value());
  // A record that is unset has none where it holds a single index and empty lists elsewhere.
  EXPECT_EQ(file->image.hvp.value, rt::none);
  EXPECT_TRUE(file->image.hvp.partial.empty() && file->image.hvp.product.empty());
  EXPECT_TRUE(file->image.vjp.value.empty() && file->image.vjp.product.empty());
  EXPECT_TRUE(file->image.jvp.value.empty() && file->image.jvp.product.empty());
  EXPECT_EQ(file->image.options, jit::Options{});
  EXPECT_TRUE(file->image.objects.empty());
}

TEST(GraphFile, WritesAtomicallyAndReadsBackFromDisk) {
  // The process number in the name keeps test processes that run at the same time out of each
  // other's folder.
  auto const folder = std::filesystem::temp_directory_path() / ("zuv-graph-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  GraphImage const image = sample_full();
  ASSERT_TRUE(write_graph_file(image, folder / "model.zuv").has_value());
  auto const opened = open_graph_file(folder / "model.zuv");
  ASSERT_TRUE(opened.has_value()) << message(opened.error());
  EXPECT_EQ(encode_payload(opened->image()), encode_payload(image));
  EXPECT_EQ(open_graph_file(folder / "missing.zuv").error(), errc::archive_io);
  // The writer does not create a missing parent folder; it reports archive_io, as reading a
  // missing file does.
  EXPECT_EQ(write_graph_file(image, folder / "no such folder" / "model.zuv").error(), errc::archive_io);
  std::filesystem::remove_all(folder);
}

TEST(GraphFile, OperationSymbolsComeFirstInTableOrder) {
  // Even an image without nodes carries the full table, so the symbols do not depend on which
  // operations are used.
  auto const [symbols, end] = operation_symbols(encode_payload(GraphImage{}));
  ASSERT_EQ(symbols.size(), rt::op_count);
  for (std::size_t k = 0; k < rt::op_count; ++k) EXPECT_EQ(symbols[k], rt::op_table[k].symbol);
  // The loop would follow op_table through a reordering. These two fixed positions would not, and
  // so they notice one.
  EXPECT_EQ(symbols[3], "-");
  EXPECT_EQ(symbols[34], "select");
}

TEST(GraphFile, HeaderOfAnotherFormatIsBadArchive) {
  GraphImage const image = sample_saved();
  Bytes const payload = encode_payload(image);
  rt::FileHeader const good = header_of(image);
  struct Case {
    char const* what;
    void (*change)(rt::FileHeader&);
  };
  // Each row changes one field of a header that is otherwise good, so the refusal can be laid to
  // that field. Version 4 is a format that exists, but here the schema and the payload are still
  // those of format 3.
  Case const cases[] = {
      {"format version 2", [](rt::FileHeader& h) { h.format_version = 2; }},
      {"format version 4 over a format 3 payload", [](rt::FileHeader& h) { h.format_version = 4; }},
      {"format version 5", [](rt::FileHeader& h) { h.format_version = 5; }},
      {"another schema", [](rt::FileHeader& h) { h.schema ^= 1; }},
      {"scalar size 4", [](rt::FileHeader& h) { h.scalar_size = 4; }},
      {"scalar kind 0", [](rt::FileHeader& h) { h.scalar_kind = 0; }},
  };
  for (Case const& c : cases) {
    rt::FileHeader header = good;
    c.change(header);
    auto const file = read_graph_file(repack(header, payload));
    ASSERT_FALSE(file.has_value()) << c.what;
    EXPECT_EQ(file.error(), errc::bad_archive) << c.what;
  }
  // The container's own kind is compared exactly: a last letter in the other case is enough for a
  // refusal.
  EXPECT_EQ(read_graph_file(rt::detail::Container::pack("zuvgrapH", good, payload)).error(), errc::bad_archive);
  // The untouched header passes through the same repacking, which shows that the refusals above
  // come from the changes and not from repack.
  EXPECT_TRUE(read_graph_file(repack(good, payload)).has_value());
}

TEST(GraphFile, PayloadMustEndExactlyAfterItsLastItem) {
  GraphImage const image = sample_full();
  Bytes payload = encode_payload(image);
  // One byte less makes the last item run out of input. One byte more, below, lets all items
  // decode and is refused because something is left. Both are archive_corrupt, while a header that
  // does not fit is bad_archive.
  Bytes shorter(payload.begin(), payload.end() - 1);
  EXPECT_EQ(read_graph_file(repack(header_of(image), shorter)).error(), errc::archive_corrupt);
  payload.push_back(std::byte{0});
  EXPECT_EQ(read_graph_file(repack(header_of(image), payload)).error(), errc::archive_corrupt);
}

TEST(GraphFile, NodesTranslateThroughTheFilesOperationSymbols) {
  GraphImage const image = sample_full();
  // The cases below mean something only if nodes use sin, cos and select and no node uses tan, so
  // this is asserted first.
  ASSERT_TRUE(uses(image, Op::sin) && uses(image, Op::cos) && uses(image, Op::select) && !uses(image, Op::tan));
  Bytes const payload = encode_payload(image);
  auto const decode = [&](std::vector<std::string> const& symbols) {
    return decode_payload(with_operation_symbols(payload, symbols));
  };
  std::vector<std::string> const table = operation_symbols(payload).first;

  std::vector<std::string> swapped = table;
  // A node stores the position of its operation in the file's own table. With the two texts
  // exchanged, a byte written for sin now points at the text of cos, and must decode as cos.
  std::swap(swapped[static_cast<std::size_t>(Op::sin)], swapped[static_cast<std::size_t>(Op::cos)]);
  auto const translated = decode(swapped);
  ASSERT_TRUE(translated.has_value());
  for (std::size_t i = 0; i < image.nodes.size(); ++i) {
    Op const was = image.nodes[i].op;
    Op const expected = was == Op::sin ? Op::cos : was == Op::cos ? Op::sin : was;
    ASSERT_EQ(translated->nodes[i].op, expected) << i;
  }

  std::vector<std::string> unknown_unused = table;
  // An unknown symbol does no harm while no node refers to it, and neither does a table longer
  // than ours. A file with operations this build lacks therefore loads if it does not use them.
  unknown_unused[static_cast<std::size_t>(Op::tan)] = "tangent";
  unknown_unused.push_back("gamma");
  EXPECT_TRUE(decode(unknown_unused).has_value());

  std::vector<std::string> unknown_used = table;
  // Once a node uses the position, an unknown text there has to be refused.
  unknown_used[static_cast<std::size_t>(Op::sin)] = "sine";
  EXPECT_EQ(decode(unknown_used).error(), errc::archive_corrupt);

  std::vector<std::string> prefix_of_a_symbol = table;
  // Symbols are matched whole: "si" must not pass for sin.
  prefix_of_a_symbol[static_cast<std::size_t>(Op::sin)] = "si";
  EXPECT_EQ(decode(prefix_of_a_symbol).error(), errc::archive_corrupt);

  // select is the last entry, so the nodes that use it now hold a position past the end of the
  // table.
  std::vector<std::string> shorter_table(table.begin(), table.end() - 1);  // no "select"
  EXPECT_EQ(decode(shorter_table).error(), errc::archive_corrupt);
}

// Offsets from the end of a payload whose image has at most one object.
struct Tail {
  // The terms are field widths in payload order, 37 bytes in all: the backend byte, 8 bytes, the
  // 10-byte codegen block, and what follows it.
  static constexpr std::size_t options = 1 + 8 + 10 + 8 + 8 + 1 + 1;
  // The 43 bytes hold only while the three texts are empty, since each then takes nothing but its
  // 8-byte length. A longer text would shift the offsets computed from the end.
  static constexpr std::size_t object = 1 + 8 + 8 + 8 + 10 + 8;  // empty symbol, host and code
};

TEST(GraphFile, EnumerationBytesNamingNoMemberAreRefused) {
  GraphImage image = sample_saved();
  // The added object keeps its default fields apart from want, so its texts are empty and
  // Tail::object applies.
  image.objects.emplace_back().want = 2;
  Bytes const payload = encode_payload(image);
  // Counting back from the end, 43 bytes of object, 12 bytes in between and 37 bytes of options
  // put the backend byte 92 bytes before the end. The object's codegen block starts 18 bytes
  // before it.
  std::size_t const options = payload.size() - (Tail::options + 4 + 8 + Tail::object);
  std::size_t const object_codegen = payload.size() - Tail::object + 1 + 8 + 8 + 8;
  struct Field {
    char const* what;
    std::size_t at;
    // The number of members of the enumeration. Members count from 0, so this is also the first
    // value that names none.
    std::uint8_t members;
  };
  Field const fields[] = {
      {"backend", options, 4},
      {"opt_level", options + 1 + 8 + 4, 4},
      {"codegen_level", options + 1 + 8 + 5, 4},
      {"veclib", options + 1 + 8 + 8, 3},
      {"object opt_level", object_codegen + 4, 4},
      {"object codegen_level", object_codegen + 5, 4},
      {"object veclib", object_codegen + 8, 3},
  };
  for (Field const& f : fields) {
    // Each field starts from the unchanged payload, so one bad byte cannot hide behind another.
    Bytes changed = payload;
    changed[f.at] = std::byte{f.members};
    EXPECT_EQ(decode_payload(changed).error(), errc::archive_corrupt) << f.what;
    // One less is the last real member and has to decode: for the backend 4 is refused and 3
    // accepted. A wrong offset would most likely fail one of the two checks.
    changed[f.at] = std::byte{static_cast<std::uint8_t>(f.members - 1)};
    EXPECT_TRUE(decode_payload(changed).has_value()) << f.what;
  }
  // Any nonzero byte is a true flag: slp, then the object's contract.
  Bytes flags = payload;
  // Byte 6 of a codegen block is slp and byte 9 is contract. 0x80 has its lowest bit clear, so a
  // decoder that tested only that bit would read false.
  flags[options + 1 + 8 + 6] = std::byte{0x80};
  flags[object_codegen + 9] = std::byte{0};
  auto const decoded = decode_payload(flags);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->options.codegen.slp);
  EXPECT_FALSE(decoded->objects[0].codegen.contract);
  EXPECT_EQ(decoded->objects[0].want, 2u);
}

TEST(GraphFile, CountsBeyondTheBytesLeftAreRefusedBeforeAllocating) {
  std::array<std::byte, 12> storage{};  // a count, then 4 bytes
  auto const cursor_at = [&storage](std::uint8_t n) {
    // The count is stored lowest byte first, so setting byte 0 makes it n.
    storage[0] = std::byte{n};
    return ByteReader(storage);
  };
  // The tuples give the count, the least size of one item and whether they fit into the 4 bytes
  // left: 1 * 4 and 2 * 2 fit, 2 * 4 and 5 * 1 do not.
  for (auto const& [n, least, fits] : {std::tuple{1, 4, true}, {2, 4, false}, {2, 2, true}, {5, 1, false}}) {
    ByteReader cursor = cursor_at(static_cast<std::uint8_t>(n));
    // A refused count comes back as 0, so a caller that loops over it before asking failed() does
    // nothing.
    EXPECT_EQ(cursor.count(static_cast<std::size_t>(least)), fits ? static_cast<std::uint64_t>(n) : 0u);
    EXPECT_EQ(cursor.failed(), !fits);
    if (!fits) {
      EXPECT_EQ(cursor.integer(1), 0u);  // sticky: the 4 bytes are there, but no read succeeds
      EXPECT_TRUE(cursor.failed());
    }
  }

  // Every 8-byte window of a real payload set to a huge count: a count is
  // refused, anything else decodes or not, and nothing throws.
  Bytes const payload = encode_payload(sample_full());
  // 2^61 is chosen for its product: with items of 8 bytes it is 2^64, which wraps to 0, so a check
  // that multiplied without care would accept it. The payload's own size is the modest case, more
  // than can be left after the count.
  for (std::uint64_t const huge : {~std::uint64_t{0}, std::uint64_t{1} << 61, std::uint64_t{payload.size()}}) {
    // Every offset is tried, aligned to a field or not, so counts are hit wherever they lie and
    // without knowing the layout.
    for (std::size_t at = 0; at + 8 <= payload.size(); ++at) {
      Bytes changed = payload;
      for (int i = 0; i < 8; ++i) changed[at + i] = static_cast<std::byte>(huge >> (8 * i));
      EXPECT_NO_THROW((void)decode_payload(changed)) << at;
    }
  }
  Bytes changed = payload;
  // The first 8 bytes are the count of operation symbols, so here the outcome is certain and can
  // be checked exactly.
  std::ranges::fill_n(changed.begin(), 8, std::byte{0xFF});
  EXPECT_EQ(decode_payload(changed).error(), errc::archive_corrupt);
}

TEST(GraphFile, CheckModelComparesTheHeaderWithThePayload) {
  GraphImage const image = sample_saved();
  rt::FileHeader const header = header_of(image);
  EXPECT_TRUE(check_model(header, image));
  rt::FileHeader other = header;
  other.model_nodes += 1;
  EXPECT_FALSE(check_model(other, image));
  other = header;
  other.model_digest ^= 1;
  EXPECT_FALSE(check_model(other, image));
  GraphImage changed = image;
  // The last model node lies at model_nodes - 1. Changing its value changes the digest of the
  // model, and the stored one no longer matches.
  changed.nodes[changed.model_nodes - 1].value = 1.0;  // a model node
  EXPECT_FALSE(check_model(header, changed));
  changed = image;
  // Nodes from model_nodes onwards are not hashed, so a changed derivative node goes unnoticed by
  // this check.
  changed.nodes.back().slot ^= 1;  // a derivative node: not part of the model
  EXPECT_TRUE(check_model(header, changed));
  changed = image;
  changed.nodes.resize(changed.model_nodes - 1);
  // The image now claims more model nodes than it holds. It is refused even though the header was
  // made from this very image and agrees with it.
  changed.model_nodes = static_cast<std::uint32_t>(image.nodes.size());
  EXPECT_FALSE(check_model(header_of(changed), changed));  // fewer nodes than model_nodes
}

TEST(Digests, ModelDigestHashesTheStatedSequence) {
  std::vector<std::string> const symbols{"ab", ""};
  std::vector<Node> const nodes{Node{.op = Op::var, .slot = 1}, Node{.op = Op::constant, .value = -2.5},
                                Node{.op = Op::neg, .a = 1}};
  Bytes expected;
  // The bytes of a symbol come first and its length after them, so "ab" contributes a, b, 2, 0, 0,
  // 0.
  for (char const c : std::string("ab")) expected.push_back(static_cast<std::byte>(c));
  put_le(expected, 2, 4);
  put_le(expected, 0, 4);  // "" has no bytes, then its length
  put_le(expected, 2, 4);
  put_le(expected, 2, 8);
  // Only the first m nodes are hashed, here 2, so the neg node contributes nothing.
  for (Node const& n : std::span(nodes).first(2)) {
    // Each node adds 25 bytes, field by field. Hashing the struct's memory instead would bring in
    // whatever padding it has.
    put_le(expected, static_cast<std::uint8_t>(n.op), 1);
    put_le(expected, n.a, 4);
    put_le(expected, n.b, 4);
    put_le(expected, n.c, 4);
    put_le(expected, std::bit_cast<std::uint64_t>(n.value), 8);
    put_le(expected, n.slot, 4);
  }
  EXPECT_EQ(model_digest_of(symbols, nodes, 2), reference_fnv64(expected));
  // m beyond the nodes: every node, and m itself as stated.
  EXPECT_NE(model_digest_of(symbols, nodes, 3), model_digest_of(symbols, nodes, 4));
  EXPECT_NE(model_digest_of(symbols, nodes, 2), model_digest_of(symbols, nodes, 3));
  // The lengths keep the boundaries between symbols: without them both lists would hash the same
  // letters a and b.
  EXPECT_NE(model_digest_of(std::vector<std::string>{"a", "b"}, {}, 0),
            model_digest_of(std::vector<std::string>{"ab"}, {}, 0));
}

TEST(Digests, GraphDigestHashesTheStatedSequence) {
  rt::Builder<double> arena;
  std::uint32_t const x = arena.intern_symbol("x");
  std::uint32_t const y = arena.intern_symbol("y");
  std::uint32_t const product = arena.intern(Node{.op = Op::mul, .a = x, .b = y});
  std::uint32_t const sum = arena.intern(Node{.op = Op::add, .a = x, .b = product});
  std::uint32_t const seed = arena.intern(Node{.op = Op::seed, .slot = 1});
  std::uint32_t const scaled = arena.intern(Node{.op = Op::mul, .a = sum, .b = seed});
  rt::Graph<double> const graph = rt::make_graph(arena, {{sum}, {scaled}, {}}, {}, {}, true);
  // x and y are nodes 0 and 1 and the product is fused away, so the sum stands at index 2. The
  // test is meant to cover a fused instruction and stops if there is none.
  ASSERT_TRUE(graph.instructions[2].fused());

  Bytes expected;
  put_le(expected, 2, 8);
  // Two symbols and two seeds: the one seed has slot 1, and seeds are counted as the highest slot
  // plus one.
  put_le(expected, 2 + 2, 8);
  put_le(expected, 1, 8);
  put_le(expected, 1, 8);
  put_le(expected, 0, 8);
  put_le(expected, graph.instructions.size(), 8);
  // Each instruction is hashed with its node's operands and with its own. For the sum the node
  // names x and the product, while the instruction names x, y and x, for x * y + x.
  for (rt::Instruction const& instruction : graph.instructions) {
    Node const& n = arena.nodes[instruction.target];
    put_le(expected, instruction.target, 4);
    put_le(expected, static_cast<std::uint8_t>(n.op), 1);
    put_le(expected, std::bit_cast<std::uint64_t>(n.value), 8);
    put_le(expected, n.slot, 4);
    put_le(expected, n.a, 4);
    put_le(expected, n.b, 4);
    put_le(expected, n.c, 4);
    put_le(expected, instruction.a, 4);
    put_le(expected, instruction.b, 4);
    put_le(expected, instruction.c, 4);
    put_le(expected, instruction.negate, 1);
  }
  // The results come last and in block order, which is what sets the reordered graph below apart.
  put_le(expected, sum, 4);
  put_le(expected, scaled, 4);
  EXPECT_EQ(jit::graph_digest(graph), reference_fnv64(expected));

  // Unfused, the product needs an instruction of its own, which makes six instead of five.
  rt::Graph<double> const unfused = rt::make_graph(arena, {{sum}, {scaled}, {}}, {}, {}, false);
  EXPECT_NE(jit::graph_digest(unfused), jit::graph_digest(graph));  // one more instruction
  // The same nodes are computed by the same instructions here; only the two results have changed
  // places.
  rt::Graph<double> const reordered = rt::make_graph(arena, {{scaled}, {sum}, {}}, {}, {}, true);
  EXPECT_NE(jit::graph_digest(reordered), jit::graph_digest(graph));
}

// The operands of a multiply fused into an add are no operands of the add's
// node, so only the instruction names them: x*y + z and x*x + z differ there alone.
TEST(Digests, GraphDigestCoversFusedOperands) {
  auto digest_of = [](bool square) {
    rt::Builder<double> arena;
    std::uint32_t const x = arena.intern_symbol("x");
    std::uint32_t const y = arena.intern_symbol("y");
    std::uint32_t const z = arena.intern_symbol("z");
    std::uint32_t const product = arena.intern(Node{.op = Op::mul, .a = x, .b = square ? x : y});
    // The sum's node is the same in both variants, an add of node 2 and node 3, so its own
    // operands do not show whether the product is x * y or x * x.
    std::uint32_t const sum = arena.intern(Node{.op = Op::add, .a = z, .b = product});
    rt::Graph<double> graph = rt::make_graph(arena, {{sum}, {}, {}}, {}, {}, true);
    // Without fusing the product would have an instruction and bring its operands into the digest
    // that way, and the test would prove nothing.
    EXPECT_TRUE(graph.instructions.back().fused());
    return jit::graph_digest(graph);
  };
  EXPECT_NE(digest_of(true), digest_of(false));
}

// A retained kernel is matched by the digest of its want's program, so the
// program a loaded equation builds must digest as the saved one did.
TEST(Digests, ProgramsOfARestoredEquationDigestAsBeforeSaving) {
  testing::SampleModel model;
  testing::build_sample(model);
  auto opened = open_graph_bytes(graph_file_bytes(testing::saved_image(model)));
  ASSERT_TRUE(opened.has_value());
  RestoredEquation restored = restore_parts(std::move(*opened));
  // The order of the wants matters: building one may intern nodes, and the digest contains node
  // indices. Both arenas go through the same sequence, so their indices stay in step.
  for (std::uint8_t w = 0; w < rt::want_count; ++w) {
    auto const want = static_cast<rt::Want>(w);
    auto build = [want](rt::Builder<double>& arena, std::vector<std::uint32_t> const& outputs,
                        rt::DerivativeRecords& records) {
      // This takes the path from records to blocks to graph, with fusing on, for both sides alike.
      rt::ProgramBlocks p = rt::build_blocks(arena, outputs, records, want);
      return jit::graph_digest(rt::make_graph(arena, std::move(p.blocks), std::move(p.coloring),
                                              std::move(p.pattern), true));
    };
    EXPECT_EQ(build(*restored.arena, restored.outputs, restored.records),
              build(model.arena, model.outputs, model.records))
        << int(w);
  }
  // Equal sizes show that building from the restored records interned no nodes beyond those of the
  // original arena.
  EXPECT_EQ(restored.arena->nodes.size(), model.arena.nodes.size());
}

// The file's bytes as someone without the secret leaves them after an edit:
// the seal no longer matches, the checksum is made right again.
Bytes unsealed(Bytes file) {
  // The file ends with a 32-byte seal and a 4-byte checksum, so the seal starts 36 bytes before
  // the end. One flipped bit breaks it, and the checksum then has to be renewed, or the file would
  // be refused as damaged before the seal mattered.
  std::size_t const seal = file.size() - 4 - 32;
  file[seal] ^= std::byte{1};
  return fuzz::rechecked(std::move(file));
}

// Derivative nodes and records are kept only from this user's files; of any
// other only the model is left, and the records are rebuilt from it on need,
// as a fresh equation builds them.
TEST(Trust, OnlyThisUsersFilesKeepWhatLiesBeyondTheModel) {
  testing::SampleModel model;
  testing::build_sample(model);
  GraphImage const image = testing::saved_image(model);
  Bytes const file = graph_file_bytes(image);

  auto const ours = open_graph_bytes(file);
  ASSERT_TRUE(ours.has_value());
  EXPECT_TRUE(ours->authentic());
  EXPECT_TRUE(same_nodes(ours->image().nodes, image.nodes));

  // A seal that does not match is no error: the file opens, but authentic() is false and the image
  // is reduced.
  auto theirs = open_graph_bytes(unsealed(file));
  ASSERT_TRUE(theirs.has_value());
  EXPECT_FALSE(theirs->authentic());
  GraphImage const& kept = theirs->image();
  // The node list is cut at model_nodes. The roots are kept as they were, since the outputs belong
  // to the model.
  EXPECT_EQ(kept.nodes.size(), model.model_nodes);
  EXPECT_TRUE(same_nodes(kept.nodes, std::vector<Node>(image.nodes.begin(), image.nodes.begin() + model.model_nodes)));
  EXPECT_EQ(kept.roots, image.roots);
  EXPECT_TRUE(jacobian_unset(kept.jacobian));
  EXPECT_TRUE(kept.hessians.empty());

  RestoredEquation restored = restore_parts(std::move(*theirs));
  EXPECT_FALSE(restored.records.jacobian.has_value());
  // The comparison uses a second sample from which no image was taken, so its arena has gone
  // through nothing but build_sample.
  testing::SampleModel fresh;
  testing::build_sample(fresh);
  // Both sides build the Jacobian first and the Hessian second. The blocks hold node indices, and
  // these agree only if nodes are interned in the same order.
  for (rt::Want const want : {rt::Want::Jacobian, rt::Want::Hessian}) {
    rt::ProgramBlocks const rebuilt = rt::build_blocks(*restored.arena, restored.outputs, restored.records, want);
    rt::ProgramBlocks const expected = rt::build_blocks(fresh.arena, fresh.outputs, fresh.records, want);
    EXPECT_EQ(rebuilt.blocks.partial, expected.blocks.partial) << int(want);
    EXPECT_EQ(rebuilt.blocks.second, expected.blocks.second) << int(want);
  }
}

// Compact Hessian records expand into tables that their bytes do not hold,
// so those of a file this user did not write, never used, are never expanded.
TEST(Trust, CompactRecordsOfOtherUsersFilesAreNotExpanded) {
  GraphImage image = sample_saved();
  image.hessians[0].coloring.color[0] = 1000;  // a colour that would size its tables beyond the file
  // Packed by hand because the format has to be the compact one whatever the writer would choose.
  // Header and payload must be given the same version, or the file would fail for that reason
  // alone.
  Bytes const file = rt::detail::Container::pack(graph_kind, header_of(image, compact_format_version),
                                                 encode_payload(image, compact_format_version));
  // With a matching seal the records are expanded, and the colour 1000 is found not to fit.
  EXPECT_EQ(open_graph_bytes(file).error(), errc::archive_corrupt);
  // The same bytes with a broken seal open without error, which shows that the records are dropped
  // before they are expanded and not after.
  auto const theirs = open_graph_bytes(unsealed(file));
  ASSERT_TRUE(theirs.has_value());
  EXPECT_FALSE(theirs->authentic());
  EXPECT_TRUE(theirs->image().hessians.empty());
}

}  // namespace
}  // namespace zuv::io
