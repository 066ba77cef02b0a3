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
#include "zuv/rt/errc.h"

namespace zuv::io {

// Identifies the header and payload layout: the same for every file one
// build writes, different as soon as a field's name, order or form changes.
std::uint32_t schema_fingerprint();

std::vector<std::byte> encode_payload(GraphImage const& image);

// archive_corrupt when the bytes end early or go on after item 12, when a
// count exceeds what the bytes left can hold, when a node uses an operation
// symbol this build lacks, or when an enumeration byte of the options or of
// an object's codegen names no member.
std::expected<GraphImage, errc> decode_payload(std::span<std::byte const> payload);

}  // namespace zuv::io
