/*
 * Gathers an equation's parts into an image for saving, and cuts an image down to its model.
 */
#include "zuv/io/graph_image.h"

#include <algorithm>

namespace zuv::io {

GraphImage make_image(rt::Builder<double>& arena, std::span<std::uint32_t const> outputs,
                      rt::DerivativeRecords& records, jit::Options const& options, std::uint32_t model_nodes,
                      std::vector<jit::RetainedObject> objects) {
  GraphImage image;
  // Both records come before the copy of arena.nodes: building them can add derivative nodes,
  // which the image must hold.
  image.jacobian = rt::jacobian_record(arena, outputs, records);
  image.hessians = rt::hessians_record(arena, outputs, records);
  image.symbols = arena.names;
  image.nodes = arena.nodes;
  image.roots.assign(outputs.begin(), outputs.end());
  image.options = options;
  image.model_nodes = model_nodes;
  image.objects = std::move(objects);
  return image;
}

GraphImage model_only(GraphImage image) {
  GraphImage model;
  model.symbols = std::move(image.symbols);
  model.nodes = std::move(image.nodes);
  // The minimum lets resize only shrink: 10 nodes with model_nodes 12 stay 10 instead of gaining
  // two default ones.
  model.nodes.resize(std::min<std::size_t>(model.nodes.size(), image.model_nodes));
  model.roots = std::move(image.roots);
  model.options = std::move(image.options);
  model.model_nodes = image.model_nodes;
  model.objects = std::move(image.objects);
  return model;
}

}  // namespace zuv::io
