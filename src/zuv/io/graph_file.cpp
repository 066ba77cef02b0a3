/*
 * Wraps an encoded graph image in the library's container and takes it apart again. Writing
 * encodes first, since that picks the format, then builds the header for that format and packs the
 * two. Reading unpacks, checks the header and only then decodes the payload. It does not compare
 * the model digest; that is left to check_model.
 */
#include "zuv/io/graph_file.h"

#include <algorithm>

#include "zuv/io/fnv.h"
#include "zuv/io/payload.h"

namespace zuv::io {

std::uint64_t model_digest_of(std::span<std::string const> symbols, std::span<rt::Node const> nodes,
                              std::uint32_t model_nodes) {
  Fnv1a64 h;
  for (std::string const& symbol : symbols) {
    h.text(symbol);
    // Marks where a name ends: without it "ab", "c" and "a", "bc" would hash the same bytes.
    h.u32(static_cast<std::uint32_t>(symbol.size()));
  }
  h.u32(static_cast<std::uint32_t>(symbols.size()));
  h.u64(model_nodes);
  // The minimum keeps first() within the span: 10 nodes with model_nodes 12 hash 10. Nodes past
  // model_nodes do not affect the digest.
  for (rt::Node const& node : nodes.first(std::min<std::size_t>(model_nodes, nodes.size()))) {
    h.u8(static_cast<std::uint8_t>(node.op));
    h.u32(node.a);
    h.u32(node.b);
    h.u32(node.c);
    h.f64(node.value);
    h.u32(node.slot);
  }
  return h.value();
}

rt::FileHeader header_of(GraphImage const& image, std::uint32_t format) {
  return {.kind = graph_kind,
          .format_version = format,
          .schema = schema_fingerprint(format),
          .scalar_size = graph_scalar_size,
          .scalar_kind = graph_scalar_kind,
          .model_nodes = image.model_nodes,
          .model_digest = model_digest_of(image.symbols, image.nodes, image.model_nodes),
          .payload_crc = 0};
}

rt::FileHeader header_of(GraphImage const& image) { return header_of(image, format_of(image)); }

std::vector<std::byte> graph_file_bytes(GraphImage const& image) {
  EncodedPayload const encoded = encode(image);
  return rt::detail::Container::pack(graph_kind, header_of(image, encoded.format), encoded.payload);
}

std::expected<void, errc> write_graph_file(GraphImage const& image, std::filesystem::path const& path) {
  return rt::detail::Container::write(path, graph_file_bytes(image));
}

std::expected<GraphFile, errc> read_graph_file(std::span<std::byte const> bytes) {
  auto contents = rt::detail::Container::unpack(bytes, graph_kind);
  if (!contents) return std::unexpected(contents.error());
  rt::FileHeader const& header = contents->header;
  bool const known = header.format_version == graph_format_version || header.format_version == star_format_version ||
                     header.format_version == compact_format_version;
  // The version is tested first because schema_fingerprint answers an unknown format with format
  // 3's fingerprint.
  if (!known || header.schema != schema_fingerprint(header.format_version) ||
      header.scalar_size != graph_scalar_size || header.scalar_kind != graph_scalar_kind) {
    return std::unexpected(errc::bad_archive);
  }
  auto image = decode_payload(contents->payload, header.format_version, contents->authentic);
  if (!image) return std::unexpected(image.error());
  return GraphFile{header, std::move(*image), contents->authentic};
}

bool check_model(rt::FileHeader const& header, GraphImage const& image) {
  // The size test is needed beside the digest, which stops at the nodes present and so would also
  // match for an image short of model_nodes.
  return image.model_nodes == header.model_nodes && image.nodes.size() >= image.model_nodes &&
         model_digest_of(image.symbols, image.nodes, image.model_nodes) == header.model_digest;
}

}  // namespace zuv::io
