// The one description of a graph file's header and payload layout. The
// encoder, the decoder and the schema fingerprint all walk it, so they cannot
// disagree, and any change of a field's name, order or form changes the
// fingerprint and makes older files "a format this build does not read".
//
// A visitor is called as v(name, field) for every field in file order, with
// the field const when encoding. A field's form follows from its type:
//   u8, u32, u64    uint8_t, uint32_t, uint64_t (and Lanes as its u32 width)
//   f64             double, its IEEE-754 bit pattern
//   bool            one byte, 0 or 1; any nonzero byte reads as true
//   enum            one byte, below the enumeration's member count
//   op              one byte, an index into the operation symbols (item 1)
//   str, blob       u64 byte count, then the bytes
//   vec<...>        u64 element count, then the elements; signed elements are
//                   stored as their unsigned bit patterns (i32 as u32, i64 as u64)
// v.operations() stands for item 1, the symbols of the operation table,
// v.each(name, records, layout) for a u64 record count followed by the
// records, and v.compact(record, symbols, layout) for a Hessian record in its
// compact form.
// Everything is little-endian and packed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zuv/io/graph_image.h"
#include "zuv/lib/runtime.h"

namespace zuv::io {

// The formats this build writes and reads: 3 for every equation whose
// Hessian records are distance-2 coloured (or absent), 4 for those whose
// records are star-coloured, 5 for records of either kind in their compact
// form, where the other two would be large (format_of in payload.h).
inline constexpr std::uint32_t graph_format_version = 3;
inline constexpr std::uint32_t star_format_version = 4;
inline constexpr std::uint32_t compact_format_version = 5;

template <class V, class C>
void codegen_layout(V& v, C& codegen) {
  v("lanes", codegen.lanes);
  v("opt_level", codegen.opt_level);
  v("codegen_level", codegen.codegen_level);
  v("slp", codegen.slp);
  v("loop_vectorize", codegen.loop_vectorize);
  v("veclib", codegen.veclib);
  v("contract", codegen.contract);
}

template <class V, class N>
void node_layout(V& v, N& node) {
  v("op", node.op);
  v("a", node.a);
  v("b", node.b);
  v("c", node.c);
  v("value", node.value);
  v("slot", node.slot);
}

// The compact form of a Hessian record (compact_hessian.h).
template <class V, class C>
void compact_layout(V& v, C& record) {
  v("value", record.value);
  v("zero", record.zero);
  v("starred", record.starred);
  v("symbols", record.symbols);
  v("partial", record.partial);
  v("color", record.color);
  v("row_entries", record.row_entries);
  v("col", record.col);
  v("compressed", record.compressed);
  v("transposed", record.transposed);
}

// Format 3 holds distance-2 records, format 4 star-coloured ones, whose
// tables grow with the entries rather than colours x symbols, and format 5
// either kind in the compact form, which v.compact(record, symbols, layout)
// walks in place of the record: made from the record when writing, expanded
// into it over `symbols` symbols when reading.
template <class V, class H>
void hessian_layout(V& v, H& hessian, std::uint32_t format, std::size_t symbols) {
  if (format == compact_format_version) {
    v.compact(hessian, symbols, [&v](auto& record) { compact_layout(v, record); });
    return;
  }
  v("value", hessian.value);
  v("partial", hessian.partial);
  v("compressed", hessian.compressed);
  if (format == star_format_version) {
    v("rows.rowptr", hessian.rows.rowptr);
    v("rows.col", hessian.rows.col);
    v("rows.columns", hessian.rows.columns);
    v("star.color", hessian.star.color);
    v("star.colors", hessian.star.colors);
    v("star.transposed", hessian.star.transposed);
  } else {
    v("color", hessian.coloring.color);
    v("scatter", hessian.coloring.scatter);
    v("cell", hessian.coloring.cell);
  }
  v("zero", hessian.zero);
}

template <class V, class O>
void object_layout(V& v, O& object) {
  v("want", object.want);
  v("symbol", object.symbol);
  v("host", object.host);
  v("digest", object.digest);
  codegen_layout(v, object.codegen);
  v("code", object.code);
}

// Payload items 1 to 12, as `format` lays out the Hessian records.
template <class V, class I>
void payload_layout(V& v, I& image, std::uint32_t format) {
  v.operations();
  v("symbols", image.symbols);
  v.each("nodes", image.nodes, [&v](auto& node) { node_layout(v, node); });
  v("roots", image.roots);
  v("jacobian.value", image.jacobian.value);
  v("jacobian.partial", image.jacobian.partial);
  v("jacobian.rowptr", image.jacobian.pattern.rowptr);
  v("jacobian.col", image.jacobian.pattern.col);
  v("jacobian.columns", image.jacobian.pattern.columns);
  v("jacobian.zero", image.jacobian.zero);
  v.each("hessians", image.hessians, [&v, format, &image](auto& hessian) {
    hessian_layout(v, hessian, format, image.symbols.size());
  });
  v("hvp.value", image.hvp.value);
  v("hvp.partial", image.hvp.partial);
  v("hvp.product", image.hvp.product);
  v("vjp.value", image.vjp.value);
  v("vjp.product", image.vjp.product);
  v("jvp.value", image.jvp.value);
  v("jvp.product", image.jvp.product);
  v("backend", image.options.backend);
  v("points", image.options.points);
  codegen_layout(v, image.options.codegen);
  v("warm_points", image.options.warm_points);
  v("hot_points", image.options.hot_points);
  v("time_passes", image.options.time_passes);
  v("retain_object", image.options.retain_object);
  v("model_nodes", image.model_nodes);
  v.each("objects", image.objects, [&v](auto& object) { object_layout(v, object); });
}

// The header the container frames; only the fingerprint walks it.
template <class V, class H>
void header_layout(V& v, H& header) {
  v("kind", header.kind);
  v("format_version", header.format_version);
  v("schema", header.schema);
  v("scalar_size", header.scalar_size);
  v("scalar_kind", header.scalar_kind);
  v("model_nodes", header.model_nodes);
  v("model_digest", header.model_digest);
  v("payload_crc", header.payload_crc);
}

}  // namespace zuv::io
