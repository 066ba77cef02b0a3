#include "zuv/io/restore.h"

#include <algorithm>

#include "zuv/io/graph_file.h"
#include "zuv/lib/runtime.h"

namespace zuv::io {

std::expected<ValidatedImage, errc> open_graph_bytes(std::span<std::byte const> bytes) {
  auto file = read_graph_file(bytes);
  if (!file) return std::unexpected(file.error());
  if (!check_model(file->header, file->image)) return std::unexpected(errc::archive_corrupt);
  // The model digest needs no secret, so it holds for whatever model the file
  // states; what lies beyond the model is taken only from this user's files.
  if (!file->authentic) return validate_image(model_only(std::move(file->image)));
  return validate_image(std::move(file->image), true);
}

std::expected<ValidatedImage, errc> open_graph_file(std::filesystem::path const& path) {
  auto const bytes = rt::detail::Container::read(path);
  if (!bytes) return std::unexpected(bytes.error());
  return open_graph_bytes(*bytes);
}

bool describes(GraphImage const& image, std::span<std::string const> names, std::span<rt::Node const> nodes,
               std::uint32_t model_nodes, std::span<std::uint32_t const> outputs) {
  return std::ranges::equal(image.roots, outputs) &&
         model_digest_of(image.symbols, image.nodes, image.model_nodes) == model_digest_of(names, nodes, model_nodes);
}

RestoredEquation restore_parts(ValidatedImage validated) {
  GraphImage image = std::move(validated).release();
  auto arena = std::make_shared<rt::Builder<double>>();
  // Interning in index order rebuilds the hash index as the arena built it.
  // Validation refused equal nodes, so every node is appended at its own index.
  arena->nodes.reserve(image.nodes.size());
  arena->symbol_nodes.assign(image.symbols.size(), rt::none);
  for (rt::Node const& node : image.nodes) {
    std::uint32_t const index = arena->intern(node);
    if (node.op == rt::Op::var) arena->symbol_nodes[node.slot] = index;
  }
  arena->names = std::move(image.symbols);
  arena->seal();

  RestoredEquation restored{.arena = std::move(arena),
                            .outputs = std::move(image.roots),
                            .records = {},
                            .options = std::move(image.options),
                            .model_nodes = image.model_nodes,
                            .objects = std::move(image.objects)};
  restored.options.cache_dir.clear();
  restored.options.device.clear();
  if (!jacobian_unset(image.jacobian)) restored.records.jacobian = std::move(image.jacobian);
  restored.records.hessians = std::move(image.hessians);
  return restored;
}

}  // namespace zuv::io
