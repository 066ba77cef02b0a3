// The payload of a graph file: items 1 to 12 of payload_layout.h as bytes,
// and back. Decoding trusts nothing: every count is bounded by the bytes left
// before anything is allocated for it, and any shortfall, excess or unknown
// value refuses the whole payload. It checks the form only; validate_image
// checks that the decoded structure holds together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zuv/io/graph_image.h"
#include "zuv/io/payload_layout.h"
#include "zuv/rt/errc.h"

namespace zuv::io {

// Identifies the header and payload layout of one format: the same for every
// file of that format one build writes, different as soon as a field's name,
// order or form changes.
std::uint32_t schema_fingerprint(std::uint32_t format = graph_format_version);

// The format `image` is written in. Its Hessian records' own form:
// star_format_version when they are star-coloured (one_form puts an
// equation's records all in one form), graph_format_version otherwise, so
// that every other equation's file stays as it was; compact_format_version
// where the own form would be large and the compact form far smaller (the
// rule stands at the definition).
std::uint32_t format_of(GraphImage const& image);

// In `format`, which must hold the image's records: 3 only distance-2 ones,
// 4 only star-coloured ones, 5 only ones compact_of makes exact.
std::vector<std::byte> encode_payload(GraphImage const& image, std::uint32_t format);

// In format_of(image).
std::vector<std::byte> encode_payload(GraphImage const& image);

// The same with its format, choosing once.
struct EncodedPayload {
  std::uint32_t format;
  std::vector<std::byte> payload;
};
EncodedPayload encode(GraphImage const& image);

// archive_corrupt when the bytes end early or go on after item 12, when a
// count exceeds what the bytes left can hold, when a node uses an operation
// symbol this build lacks, when an enumeration byte of the options or of
// an object's codegen names no member, or when a compact Hessian record does
// not expand. Without `records` the Hessian records are read over but not
// kept (nor expanded): a file whose records will not be used cannot make the
// reader build tables its bytes do not hold.
std::expected<GraphImage, errc> decode_payload(std::span<std::byte const> payload,
                                               std::uint32_t format = graph_format_version, bool records = true);

}  // namespace zuv::io
