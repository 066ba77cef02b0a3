// The option enumerations and Want, as native IntEnums built from their tables.
#include <pybind11/native_enum.h>

#include <locale>
#include <string>

#include "zuv/jit/options.h"
#include "zuv/py/registration.h"
#include "zuv/rt/want.h"

namespace pybind = pybind11;

namespace zuv::py {

namespace {

// Lets the table macros add a member from a name and an integer. It does not finalize itself: each
// user calls type.finalize() after the last add, which is what creates the Python enum in the
// module.
template <class Enum>
struct EnumBuilder {
  pybind::native_enum<Enum> type;
  EnumBuilder(pybind::module_& m, char const* name, char const* doc) : type(m, name, "enum.IntEnum", doc) {}
  void add(std::string const& name, int value) { type.value(name.c_str(), static_cast<Enum>(value)); }
};

// Converts letter by letter and inserts no separators, so Value becomes VALUE.
std::string upper_case(std::string_view name) {
  std::locale const locale;
  std::string upper(name);
  for (char& c : upper) c = std::toupper(c, locale);
  return upper;
}

}  // namespace

// Expects a local called members, which is why each enum below is built in its own braces.
#define ZUV_ADD_MEMBER(name, value) members.add(#name, value);

void register_option_enums(pybind::module_& m) {
  {
    EnumBuilder<jit::Backend> members(m, "Backend", "Whether an equation compiles its graph.");
    ZUV_BACKENDS(ZUV_ADD_MEMBER)
    members.type.finalize();
  }
  {
    EnumBuilder<jit::VecLib> members(m, "VecLib", "Which vector math library a lane may call.");
    ZUV_VECLIBS(ZUV_ADD_MEMBER)
    members.type.finalize();
  }
  {
    EnumBuilder<jit::Level> members(m, "Level", "LLVM's -O0 to -O3, for the IR pipeline and for codegen.");
    ZUV_LEVELS(ZUV_ADD_MEMBER)
    members.type.finalize();
  }
}

#undef ZUV_ADD_MEMBER

// Python sees these names in upper case, unlike the option enums, which keep their table's
// spelling; the integers are the table's in both.
void register_want(pybind::module_& m) {
  EnumBuilder<rt::Want> members(m, "Want", "Which blocks a bound call fills.");
#define ZUV_ADD_WANT(name, value) members.add(upper_case(#name), value);
  ZUV_WANTS(ZUV_ADD_WANT)
#undef ZUV_ADD_WANT
  members.type.finalize();
}

}  // namespace zuv::py
