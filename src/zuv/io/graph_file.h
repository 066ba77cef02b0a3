// Graph files: the runtime library's container of kind "zuvgraph" around a
// FileHeader and the payload of payload.h.
//
// The header says which format the payload is in (format_version 3, 4 or 5
// with that format's schema, scalar_size, scalar_kind: any difference is
// bad_archive, a file this build does not read) and which model it describes
// (model_nodes and model_digest, which check_model compares with the payload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/io/graph_image.h"
#include "zuv/io/payload_layout.h"
#include "zuv/lib/runtime.h"
#include "zuv/rt/errc.h"
#include "zuv/rt/ops.h"

namespace zuv::io {

inline constexpr std::string_view graph_kind = "zuvgraph";
inline constexpr std::uint8_t graph_scalar_size = 8;  // double
inline constexpr std::uint8_t graph_scalar_kind = 1;  // IEEE-754 binary

// FNV-1a 64 over the symbol names (bytes, then the length as u32), the symbol
// count as u32, `model_nodes` as u64, and the first min(model_nodes, node
// count) nodes field by field: what identifies the model an equation traced.
std::uint64_t model_digest_of(std::span<std::string const> symbols, std::span<rt::Node const> nodes,
                              std::uint32_t model_nodes);

// The header of `image` in `format`; write_graph_file stores it in format_of(image).
rt::FileHeader header_of(GraphImage const& image, std::uint32_t format);
rt::FileHeader header_of(GraphImage const& image);

// The whole file as bytes: container, header and payload.
std::vector<std::byte> graph_file_bytes(GraphImage const& image);

// Atomic; archive_io from the library when the file cannot be written.
std::expected<void, errc> write_graph_file(GraphImage const& image, std::filesystem::path const& path);

struct GraphFile {
  rt::FileHeader header;
  GraphImage image;
  bool authentic = false;  // the container's seal says this user wrote it
};

// The library's refusals unchanged; bad_archive for another format version,
// schema or scalar; archive_corrupt when the payload does not decode. Of a
// file that is not authentic the Hessian records are not kept (they are not
// used, see model_only).
std::expected<GraphFile, errc> read_graph_file(std::span<std::byte const> bytes);

// The header describes the payload's model: same model_nodes, at least that
// many nodes, and the same model digest.
bool check_model(rt::FileHeader const& header, GraphImage const& image);

}  // namespace zuv::io
