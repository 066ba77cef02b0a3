// The structural check of a decoded GraphImage, before anything indexes with
// it. A file may come from anyone and its checksum only proves it arrived
// intact, so restoration, graph building, the derivative builders, the
// interpreters and the kernels rely on this check alone: a ValidatedImage has
// every node index in range, operands before their nodes, one var node per
// symbol, and derivative records whose shapes agree with the symbols and roots.
// Compact Hessian records (format 5) arrive expanded, so the same checks cover
// them.
//
// Let S be the symbol count, Z the node count and R the root count. The checks,
// in the order they run (the first that fails names the fault):
//   symbols_unsorted    symbols strictly ascending byte-wise (the arena's order)
//   no_roots            R is at least 1 (the first output is read unasked)
//   root_range          roots below Z
//   node_count          Z fits the arena's u32 indices
//   node_operation      every op is an operation of the table
//   node_operand        operands within the arity are earlier nodes, the others none
//   node_unused_field   value and slot are zero where the operation does not use them
//   var_slot            a var's slot is below S
//   seed_slot           a seed's slot is below max(S, R)
//   operand_order       add, mul, hypot, max, min among the model nodes have a <= b
//   symbol_var          every symbol has exactly one var node
//   node_duplicate      no two nodes are equal as the arena interns them
//   jacobian_nodes      unset (nothing and zero none), or value, partial and zero
//                       below Z, value equal to the roots
//   jacobian_pattern    R + 1 non-decreasing row starts from 0 to the entry count,
//                       one col per partial, columns S, cols below S and ascending per row
//   hessian_count       no records, or one per root and a Jacobian record
//   hessian_nodes       value (the root), zero, S partials and nnz compressed, below Z
//   hessian_coloring    color: S entries below C; scatter and cell: C*S entries,
//                       -1 together; scatter a column of that colour, cell below nnz and
//                       each used once (C = scatter size / S, 0 when S is 0)
//   hessian_rows        star-coloured records (row starts present): S + 1 row
//                       starts from 0 to the entry count, non-decreasing, columns S,
//                       cols below S and ascending per row, the pattern symmetric
//   hessian_star        star-coloured: S colours below C, 1 <= C <= S, one 0/1 flag
//                       per entry, no distance-2 tables; distance-2: no star fields
//   hvp_record          unset, or value, S partials, S products below Z
//   vjp_record          unset, or R values, S products below Z
//   jvp_record          unset, or R values, R products below Z
//   object_want         retained objects name a want
//   records_read_seeds  no root, Jacobian or Hessian entry depends on a seed
// All comparisons are unsigned, so none (0xFFFFFFFF) is below nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "zuv/io/graph_image.h"
#include "zuv/rt/errc.h"

#define ZUV_IMAGE_FAULTS(X) \
  X(symbols_unsorted)       \
  X(no_roots)               \
  X(root_range)             \
  X(node_count)             \
  X(node_operation)         \
  X(node_operand)           \
  X(node_unused_field)      \
  X(var_slot)               \
  X(seed_slot)              \
  X(operand_order)          \
  X(symbol_var)             \
  X(node_duplicate)         \
  X(jacobian_nodes)         \
  X(jacobian_pattern)       \
  X(hessian_count)          \
  X(hessian_nodes)          \
  X(hessian_coloring)       \
  X(hessian_rows)           \
  X(hessian_star)           \
  X(hvp_record)             \
  X(vjp_record)             \
  X(jvp_record)             \
  X(object_want)            \
  X(records_read_seeds)

namespace zuv::io {

enum class ImageFault : std::uint8_t {
#define ZUV_IMAGE_FAULT_ENUMERATOR(name) name,
  ZUV_IMAGE_FAULTS(ZUV_IMAGE_FAULT_ENUMERATOR)
#undef ZUV_IMAGE_FAULT_ENUMERATOR
};

std::string_view name(ImageFault fault);

// The first check `image` fails, if any.
std::optional<ImageFault> find_fault(GraphImage const& image);

// An image that has passed every check; only validate_image makes one.
class ValidatedImage {
 public:
  GraphImage const& image() const { return image_; }
  GraphImage release() && { return std::move(image_); }
  // Whether this user wrote the image's file (its seal authenticates), so
  // that its derivative nodes and records may be used as they stand.
  bool authentic() const { return authentic_; }

 private:
  ValidatedImage(GraphImage image, bool authentic) : image_(std::move(image)), authentic_(authentic) {}
  friend std::expected<ValidatedImage, errc> validate_image(GraphImage image, bool authentic);

  GraphImage image_;
  bool authentic_ = false;
};

// archive_corrupt when any check fails.
std::expected<ValidatedImage, errc> validate_image(GraphImage image, bool authentic = false);

}  // namespace zuv::io
