// From graph-file bytes to what a restored equation owns, without Python: the
// part of load, verify and the cache argument that needs no interpreter. The
// Python layer wraps a RestoredEquation in an Equation (loaded true) and
// raises a refusal as Error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zuv/io/graph_image.h"
#include "zuv/io/validate.h"
#include "zuv/jit/options.h"
#include "zuv/jit/retained.h"
#include "zuv/rt/builder.h"
#include "zuv/rt/derivatives.h"
#include "zuv/rt/errc.h"

namespace zuv::io {

struct RestoredEquation {
  // Sealed; the image's nodes at their indices, each found again by `intern`.
  std::shared_ptr<rt::Builder<double>> arena;
  std::vector<std::uint32_t> outputs;
  // jacobian and hessians as stored (jacobian unset and hessians empty when
  // the image has none, which the builders treat as not built); hvp, vjp and
  // jvp unset whatever the file held.
  rt::DerivativeRecords records;
  jit::Options options;  // cache_dir and device empty: files do not store them
  std::uint32_t model_nodes = 0;
  std::vector<jit::RetainedObject> objects;
};

// Decode, check_model and validate. The library's and the decoder's refusals
// pass unchanged; a failed check_model or validation is archive_corrupt. Of a
// file that is not authentic (another user's, one written before files were
// sealed, or one edited since) only the model is kept (model_only).
std::expected<ValidatedImage, errc> open_graph_bytes(std::span<std::byte const> bytes);

// The same, after reading the file (archive_io when it cannot be read).
std::expected<ValidatedImage, errc> open_graph_file(std::filesystem::path const& path);

// Whether `image` describes the equation whose arena has `names` and `nodes`,
// with `model_nodes` model nodes and these outputs: the same roots in the same
// order and the same model digest. `verify` passes the equation's model_nodes,
// the cache argument the arena's whole node count.
bool describes(GraphImage const& image, std::span<std::string const> names, std::span<rt::Node const> nodes,
               std::uint32_t model_nodes, std::span<std::uint32_t const> outputs);

RestoredEquation restore_parts(ValidatedImage image);

}  // namespace zuv::io
