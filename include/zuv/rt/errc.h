// Every refusal a user can meet: one code, one fixed message. The module and
// the runtime library both speak these codes; the module raises them once, at
// the Python boundary, as _zuv.Error with `code` set.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "zuv/rt/format.h"

// X(name, message), in value order from 0.
#define ZUV_REFUSALS(X)                                                                          \
  X(short_point, "the point supplies fewer values than the expression has symbols")             \
  X(wrong_arity, "the point supplies one value per symbol, and this one does not")              \
  X(wrong_direction, "the direction supplies one value per symbol, and this one does not")      \
  X(unknown_symbol, "no symbol of that name")                                                    \
  X(index_out_of_range, "the index does not name a symbol of this expression")                  \
  X(wrong_column_count, "wrong number of output columns")                                        \
  X(no_arena, "no arena is current -- name symbols inside zuv::rt::equation()")                 \
  X(no_graph, "the expression has no graph (a bare literal names none)")                        \
  X(sealed_arena, "the arena already backs an equation, so its symbols are final")              \
  X(not_univariate, "needs exactly one symbol")                                                  \
  X(unsupported_scalar, "an operation the sweep's scalar type does not define")                 \
  X(archive_io, "the file could not be read or written")                                         \
  X(bad_archive, "not a zuv graph file, or a format this build does not read")                  \
  X(archive_corrupt, "the file's checksum or its structure does not hold")                      \
  X(archive_mismatch, "the file loads, but does not describe this equation")                    \
  X(jit_target, "the JIT could not bring up a target for this host")                            \
  X(jit_module, "the JIT could not take the emitted module")                                     \
  X(jit_object, "the JIT could not link an object compiled earlier")                             \
  X(jit_verify, "the emitted module failed verification")                                        \
  X(jit_lookup, "the compiled kernel has no such symbol")                                        \
  X(bad_syntax, "not an expression this grammar accepts")                                        \
  X(unknown_function, "no function of that name")                                                \
  X(wrong_argument_count, "the function takes a different number of arguments")                 \
  X(no_device, "no OpenCL device with double precision answers the selector")                   \
  X(device_compile, "the device's compiler refused the emitted kernel")                         \
  X(device_launch, "the device could not run the kernel or move its columns")

namespace zuv {

enum class errc : std::uint8_t {
#define ZUV_REFUSAL_ENUMERATOR(name, message) name,
  ZUV_REFUSALS(ZUV_REFUSAL_ENUMERATOR)
#undef ZUV_REFUSAL_ENUMERATOR
};

struct RefusalInfo {
  std::string_view name;
  std::string_view message;
};

inline constexpr std::array refusal_table{
#define ZUV_REFUSAL_ROW(name, message) RefusalInfo{#name, message},
    ZUV_REFUSALS(ZUV_REFUSAL_ROW)
#undef ZUV_REFUSAL_ROW
};

inline constexpr std::size_t errc_count = refusal_table.size();
static_assert(errc_count == 26);

// The message of a code; "?" for a value outside the table.
constexpr std::string_view message(errc code) {
  auto const index = static_cast<std::size_t>(code);
  return index < errc_count ? refusal_table[index].message : std::string_view{"?"};
}

// The thing that is formatted: one code and nothing else.
struct error {
  errc code;
};

}  // namespace zuv

// Formats the message with a string's format options (fill, alignment,
// width, precision).
template <>
struct ZUV_FORMAT_NAMESPACE::formatter<zuv::error> : ZUV_FORMAT_NAMESPACE::formatter<std::string_view> {
  auto format(zuv::error const& e, format_context& ctx) const {
    return formatter<std::string_view>::format(zuv::message(e.code), ctx);
  }
};
