// How an equation's programs are compiled: the backend policy, its thresholds
// and the settings handed to the compiler. A plain value, copied freely.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

// X(enumerator, value), in value order. Python sees these names as they stand.
#define ZUV_BACKENDS(X) X(INTERPRET, 0) X(COMPILE, 1) X(ADAPT, 2) X(DEVICE, 3)
#define ZUV_VECLIBS(X) X(NONE, 0) X(AUTO, 1) X(LIBMVEC, 2)
#define ZUV_LEVELS(X) X(O0, 0) X(O1, 1) X(O2, 2) X(O3, 3)

namespace zuv::jit {

#define ZUV_ENUMERATOR(name, value) name = value,
enum class Backend : std::uint8_t { ZUV_BACKENDS(ZUV_ENUMERATOR) };
enum class VecLib : std::uint8_t { ZUV_VECLIBS(ZUV_ENUMERATOR) };
enum class Level : std::uint8_t { ZUV_LEVELS(ZUV_ENUMERATOR) };
#undef ZUV_ENUMERATOR

// A kernel's lane width; 0 means not stated, leaving the width to the compiler.
struct Lanes {
  std::uint32_t width_ = 0;

  bool stated() const { return width_ != 0; }
  friend bool operator==(Lanes, Lanes) = default;
};

// Which levels were set from Python rather than left at their defaults:
// levels nobody set may be lowered for a long program, set ones never (see
// libzuv/jit/levels.h). Not part of the record's value: never stored, shown
// or compared, so every StatedLevels equals every other.
struct StatedLevels {
  bool opt = false;
  bool codegen = false;

  friend bool operator==(StatedLevels, StatedLevels) { return true; }
};

struct Codegen {
  Lanes lanes;
  Level opt_level = Level::O3;
  Level codegen_level = Level::O1;
  bool slp = false;
  bool loop_vectorize = false;
  VecLib veclib = VecLib::NONE;
  bool contract = true;
  StatedLevels stated;

  friend bool operator==(Codegen const&, Codegen const&) = default;
};

struct Options {
  Backend backend = Backend::INTERPRET;
  std::uint64_t points = 1;
  Codegen codegen;
  std::uint64_t warm_points = 65536;
  std::uint64_t hot_points = 1048576;
  bool time_passes = false;
  bool retain_object = true;
  std::string cache_dir;
  std::string device;

  // Every field in declaration order; the strings by length and bytes.
  friend bool operator==(Options const&, Options const&) = default;
};

}  // namespace zuv::jit

// The option fields, each once, in the order Python registers their
// properties. X(name, field, kind) where field is the member path inside
// Options and kind one of: enumeration, count, lanes, flag, text, or the
// level's own kind (opt_level, codegen_level), which also marks it stated.
// `_Options.__eq__` sits between `device` and `opt_level`.
#define ZUV_OPTION_FIELDS_HEAD(X)        \
  X(backend, backend, enumeration)       \
  X(points, points, count)               \
  X(lanes, codegen.lanes, lanes)         \
  X(warm_points, warm_points, count)     \
  X(hot_points, hot_points, count)       \
  X(time_passes, time_passes, flag)      \
  X(retain_object, retain_object, flag)  \
  X(cache_dir, cache_dir, text)          \
  X(device, device, text)
#define ZUV_OPTION_FIELDS_TAIL(X)                 \
  X(opt_level, codegen.opt_level, opt_level)      \
  X(codegen_level, codegen.codegen_level, codegen_level) \
  X(slp, codegen.slp, flag)                       \
  X(loop_vectorize, codegen.loop_vectorize, flag) \
  X(veclib, codegen.veclib, enumeration)          \
  X(contract, codegen.contract, flag)
