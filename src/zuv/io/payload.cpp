#include "zuv/io/payload.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "zuv/io/bytes.h"
#include "zuv/io/compact_hessian.h"
#include "zuv/io/fnv.h"
#include "zuv/io/payload_layout.h"

namespace zuv::io {
namespace {

// The number of members of each enumeration the layout stores; one left
// out here fails to link rather than reading as empty.
template <class E>
constexpr unsigned member_count();
#define ZUV_COUNT_MEMBER(name, value) +1
template <>
constexpr unsigned member_count<jit::Backend>() { return 0 ZUV_BACKENDS(ZUV_COUNT_MEMBER); }
template <>
constexpr unsigned member_count<jit::VecLib>() { return 0 ZUV_VECLIBS(ZUV_COUNT_MEMBER); }
template <>
constexpr unsigned member_count<jit::Level>() { return 0 ZUV_LEVELS(ZUV_COUNT_MEMBER); }
#undef ZUV_COUNT_MEMBER

template <class T>
constexpr bool is_blob = std::is_same_v<T, std::vector<std::byte>>;

// Vectors of integers whose stored form is their memory, copied whole: the
// bulk of a large file.
template <class T>
constexpr bool is_raw_vector = false;
template <class E>
constexpr bool is_raw_vector<std::vector<E>> =
    std::is_integral_v<E> && !std::is_same_v<E, bool> && std::endian::native == std::endian::little;
template <class T>
constexpr bool is_text = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

// The fewest bytes one stored vector element takes, which bounds a count: a
// number its width, a str its u64 byte count.
template <class T>
constexpr std::size_t least_size() {
  return std::is_arithmetic_v<T> ? sizeof(T) : 8;
}

// Hashes the name of a field's form into `h`.
template <class T>
void hash_form(Fnv1a32& h) {
  if constexpr (std::is_same_v<T, bool>) h.text("bool");
  else if constexpr (std::is_same_v<T, rt::Op>) h.text("op");
  else if constexpr (std::is_enum_v<T>) h.text("enum");  // a new member keeps older files readable
  else if constexpr (std::is_same_v<T, double>) h.text("f64");
  else if constexpr (std::is_same_v<T, jit::Lanes>) h.text("u32");
  else if constexpr (std::is_integral_v<T>) {
    h.text("u");
    h.u32(8 * sizeof(T));
  } else if constexpr (is_text<T>) h.text("str");
  else if constexpr (is_blob<T>) h.text("blob");
  else {
    h.text("vec<");
    hash_form<typename T::value_type>(h);
    h.text(">");
  }
}

class SchemaHasher {
 public:
  void operations() {
    hash_.text("operations:");
    hash_form<std::vector<std::string>>(hash_);
    hash_.text(";");
  }

  template <class T>
  void operator()(std::string_view name, T const&) {
    hash_.text(name);
    hash_.text(":");
    hash_form<std::remove_cvref_t<T>>(hash_);
    hash_.text(";");
  }

  template <class R, class Layout>
  void each(std::string_view name, R const&, Layout layout) {
    hash_.text(name);
    hash_.text("[");
    typename R::value_type record{};
    layout(record);
    hash_.text("];");
  }

  template <class H, class Layout>
  void compact(H const&, std::size_t, Layout layout) {
    hash_.text("compact{");
    CompactHessian record;
    layout(record);
    hash_.text("}");
  }

  void section(std::string_view name) {
    hash_.text(name);
    hash_.text("/");
  }

  std::uint32_t value() const { return hash_.value(); }

 private:
  Fnv1a32 hash_;
};

class PayloadWriter {
 public:
  void operations() {
    out_.u64(rt::op_table.size());
    for (rt::OpInfo const& row : rt::op_table) out_.text(row.symbol);
  }

  template <class T>
  void operator()(std::string_view, T const& field) {
    put_field(field);
  }

  template <class R, class Layout>
  void each(std::string_view, R const& records, Layout layout) {
    out_.u64(records.size());
    for (auto const& record : records) layout(record);
  }

  // The records' compact forms, made ahead in record order, or each made as
  // it is written.
  explicit PayloadWriter(std::span<CompactHessian const> compact) : compact_(compact) {}

  template <class H, class Layout>
  void compact(H const& hessian, std::size_t, Layout layout) {
    if (next_ < compact_.size()) return layout(compact_[next_++]);
    Compacted const made = compact_of(hessian);
    layout(made.record);
  }

  std::vector<std::byte> take() { return out_.take(); }

 private:
  template <class T>
  void put_field(T const& field) {
    if constexpr (std::is_same_v<T, bool>) out_.u8(field ? 1 : 0);
    else if constexpr (std::is_enum_v<T>) out_.u8(static_cast<std::uint8_t>(field));
    else if constexpr (std::is_same_v<T, double>) out_.f64(field);
    else if constexpr (std::is_same_v<T, jit::Lanes>) out_.u32(field.width_);
    else if constexpr (std::is_integral_v<T>) out_.integer(static_cast<std::make_unsigned_t<T>>(field), sizeof(T));
    else if constexpr (is_text<T>) out_.text(field);
    else if constexpr (is_blob<T>) out_.counted(field);
    else if constexpr (is_raw_vector<T>) {
      out_.u64(field.size());
      out_.bytes(std::as_bytes(std::span(field)));
    } else {
      out_.u64(field.size());
      for (auto const& element : field) put_field(element);
    }
  }

  std::span<CompactHessian const> compact_;
  std::size_t next_ = 0;
  ByteWriter out_;
};

class PayloadReader {
 public:
  PayloadReader(std::span<std::byte const> payload, bool records) : cursor_(payload), records_(records) {}

  // One entry per file symbol: the operation with that symbol, or `unknown`.
  void operations() {
    std::uint64_t const count = cursor_.count(8);
    for (std::uint64_t i = 0; i < count && !cursor_.failed(); ++i) {
      std::string_view const text = cursor_.text();
      std::uint8_t code = unknown;
      for (std::size_t k = 0; k < rt::op_count; ++k) {
        if (rt::op_table[k].symbol == text) code = static_cast<std::uint8_t>(k);
      }
      translate_.push_back(code);
    }
  }

  template <class T>
  void operator()(std::string_view, T& field) {
    get_field(field);
  }

  template <class R, class Layout>
  void each(std::string_view, R& records, Layout layout) {
    std::uint64_t const count = cursor_.count(8);
    for (std::uint64_t i = 0; i < count && !cursor_.failed(); ++i) layout(records.emplace_back());
  }

  template <class H, class Layout>
  void compact(H& hessian, std::size_t symbols, Layout layout) {
    CompactHessian record;
    layout(record);
    if (cursor_.failed() || !records_) return;
    auto expanded = expand(record, symbols);
    if (!expanded) return cursor_.fail();
    hessian = std::move(*expanded);
  }

  ByteReader const& cursor() const { return cursor_; }

 private:
  static constexpr std::uint8_t unknown = 255;

  template <class T>
  void get_field(T& field) {
    if constexpr (std::is_same_v<T, bool>) field = cursor_.u8() != 0;
    else if constexpr (std::is_same_v<T, rt::Op>) {
      std::uint8_t const stored = cursor_.u8();
      if (stored >= translate_.size() || translate_[stored] == unknown) return cursor_.fail();
      field = static_cast<rt::Op>(translate_[stored]);
    } else if constexpr (std::is_enum_v<T>) {
      // Refused rather than kept: Python would read a member that does not exist.
      std::uint8_t const stored = cursor_.u8();
      if (stored >= member_count<T>()) return cursor_.fail();
      field = static_cast<T>(stored);
    } else if constexpr (std::is_same_v<T, double>) field = cursor_.f64();
    else if constexpr (std::is_same_v<T, jit::Lanes>) field.width_ = cursor_.u32();
    else if constexpr (std::is_integral_v<T>) {
      field = std::bit_cast<T>(static_cast<std::make_unsigned_t<T>>(cursor_.integer(sizeof(T))));
    } else if constexpr (is_text<T>) {
      field = cursor_.text();
    } else if constexpr (is_blob<T>) {
      auto const bytes = cursor_.counted();
      field.assign(bytes.begin(), bytes.end());
    } else if constexpr (is_raw_vector<T>) {
      using E = typename T::value_type;
      auto const bytes = cursor_.bytes(cursor_.count(sizeof(E)) * sizeof(E));
      field.resize(bytes.size() / sizeof(E));
      if (!bytes.empty()) std::memcpy(field.data(), bytes.data(), bytes.size());
    } else {
      std::uint64_t const count = cursor_.count(least_size<typename T::value_type>());
      field.clear();
      field.reserve(count);
      for (std::uint64_t i = 0; i < count && !cursor_.failed(); ++i) get_field(field.emplace_back());
    }
  }

  ByteReader cursor_;
  bool records_;
  std::vector<std::uint8_t> translate_;
};

// The bytes Hessian records take, walked as the writer walks them.
class RecordSize {
 public:
  template <class T>
  void operator()(std::string_view, T const& field) {
    if constexpr (std::is_arithmetic_v<T>) bytes_ += sizeof(T);
    else bytes_ += 8 + field.size() * sizeof(typename T::value_type);
  }

  template <class H, class Layout>
  void compact(H const& hessian, std::size_t, Layout layout) {
    Compacted const made = compact_of(hessian);
    layout(made.record);
  }

  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_ = 0;
};

// The records' own form is kept unless it takes more than 1 MiB and the
// compact form at most a quarter of that. Then most of it is tables of
// symbols the outputs do not touch: every output's record holds all the
// symbols and colours x symbols cells, so many outputs over many symbols
// (or many colours over short rows) multiply it. A distance-2 record whose
// rows hold about as many entries as it has colours, as banded, grid and
// chained models make them, takes about twice its compact form, so such
// equations keep format 3 at any size. The compact forms made to decide are
// the ones written.
struct Choice {
  std::uint32_t format;
  std::vector<CompactHessian> compact;  // format 5: every record's
};

Choice choose(GraphImage const& image) {
  constexpr std::uint64_t large = std::uint64_t{1} << 20;
  bool const starred = std::ranges::any_of(image.hessians, &rt::HessianColoring::starred);
  std::uint32_t const own = starred ? star_format_version : graph_format_version;
  RecordSize own_size;
  for (rt::HessianColoring const& hessian : image.hessians) hessian_layout(own_size, hessian, own, 0);
  if (own_size.bytes() <= large) return {own, {}};
  Choice compact{compact_format_version, {}};
  compact.compact.reserve(image.hessians.size());
  RecordSize compact_size;
  for (rt::HessianColoring const& hessian : image.hessians) {
    Compacted made = compact_of(hessian);
    if (!made.exact) return {own, {}};
    compact_layout(compact_size, made.record);
    compact.compact.push_back(std::move(made.record));
  }
  return 4 * compact_size.bytes() <= own_size.bytes() ? std::move(compact) : Choice{own, {}};
}

std::vector<std::byte> encode_payload(GraphImage const& image, std::uint32_t format,
                                      std::span<CompactHessian const> compact) {
  PayloadWriter writer(compact);
  payload_layout(writer, image, format);
  return writer.take();
}

}  // namespace

std::uint32_t schema_fingerprint(std::uint32_t format) {
  auto const of = [](std::uint32_t f) {
    SchemaHasher hasher;
    rt::FileHeader const header;
    GraphImage const image;
    hasher.section("header");
    header_layout(hasher, header);
    hasher.section("payload");
    payload_layout(hasher, image, f);
    return hasher.value();
  };
  static std::uint32_t const graph = of(graph_format_version);
  static std::uint32_t const star = of(star_format_version);
  static std::uint32_t const compact = of(compact_format_version);
  if (format == compact_format_version) return compact;
  return format == star_format_version ? star : graph;
}

std::uint32_t format_of(GraphImage const& image) { return choose(image).format; }

std::vector<std::byte> encode_payload(GraphImage const& image, std::uint32_t format) {
  return encode_payload(image, format, {});
}

EncodedPayload encode(GraphImage const& image) {
  Choice const choice = choose(image);
  return {choice.format, encode_payload(image, choice.format, choice.compact)};
}

std::vector<std::byte> encode_payload(GraphImage const& image) { return encode(image).payload; }

std::expected<GraphImage, errc> decode_payload(std::span<std::byte const> payload, std::uint32_t format,
                                               bool records) {
  GraphImage image;
  PayloadReader reader(payload, records);
  payload_layout(reader, image, format);
  if (!reader.cursor().done()) return std::unexpected(errc::archive_corrupt);
  if (!records) image.hessians.clear();
  return image;
}

}  // namespace zuv::io
