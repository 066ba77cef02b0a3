// _Options: the Python face of jit::Options. Its properties are generated
// from the option field table, each kind with its own conversion and refusals.
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "zuv/jit/options.h"
#include "zuv/py/registration.h"

namespace pybind = pybind11;

namespace zuv::py {

namespace {

namespace option_kind {

// Only members of the field's IntEnum; a bare int is refused by the caster.
struct enumeration {
  template <class Field> using argument = Field;
  template <class Field> static Field get(Field f) { return f; }
  template <class Field> static void set(jit::Options&, Field& f, Field v) { f = v; }
};

// A level, as an enumeration, that counts as stated once set.
template <bool jit::StatedLevels::*stated>
struct level {
  template <class Field> using argument = jit::Level;
  static jit::Level get(jit::Level f) { return f; }
  static void set(jit::Options& o, jit::Level& f, jit::Level v) {
    f = v;
    o.codegen.stated.*stated = true;
  }
};
using opt_level = level<&jit::StatedLevels::opt>;
using codegen_level = level<&jit::StatedLevels::codegen>;

// Any u64; floats and negative numbers are refused by the caster.
struct count {
  template <class Field> using argument = std::uint64_t;
  static std::uint64_t get(std::uint64_t f) { return f; }
  static void set(jit::Options&, std::uint64_t& f, std::uint64_t v) { f = v; }
};

// None clears the width; a stated width is at least 1 and fits 32 bits.
struct lanes {
  template <class Field> using argument = std::optional<std::uint32_t>;
  static std::optional<std::uint32_t> get(jit::Lanes l) {
    return l.stated() ? std::optional<std::uint32_t>(l.width_) : std::nullopt;
  }
  static void set(jit::Options&, jit::Lanes& l, std::optional<std::uint32_t> v) {
    if (v && *v == 0) throw pybind::value_error("lanes: a stated width is at least 1");
    l.width_ = v.value_or(0);
  }
};

struct flag {
  template <class Field> using argument = bool;
  static bool get(bool f) { return f; }
  static void set(jit::Options&, bool& f, bool v) { f = v; }
};

struct text {
  template <class Field> using argument = std::string;
  static std::string const& get(std::string const& f) { return f; }
  static void set(jit::Options&, std::string& f, std::string v) { f = std::move(v); }
};

}  // namespace option_kind

}  // namespace

#define ZUV_OPTION_PROPERTY(name, field, kind)                                                           \
  options.def_property(                                                                                  \
      #name, [](jit::Options const& o) { return option_kind::kind::get(o.field); },                    \
      [](jit::Options& o, option_kind::kind::argument<decltype(jit::Options{}.field)> v) {             \
        option_kind::kind::set(o, o.field, std::move(v));                                              \
      });

void register_options(pybind::module_& m) {
  pybind::class_<jit::Options> options(m, "_Options");
  options.def(pybind::init<>());
  ZUV_OPTION_FIELDS_HEAD(ZUV_OPTION_PROPERTY)
  // Anything but an _Options declines, so Python's default comparison applies;
  // defining __eq__ also makes the class unhashable.
  options.def(
      "__eq__", [](jit::Options const& a, jit::Options const& b) { return a == b; }, pybind::is_operator());
  ZUV_OPTION_FIELDS_TAIL(ZUV_OPTION_PROPERTY)
}

#undef ZUV_OPTION_PROPERTY

}  // namespace zuv::py
