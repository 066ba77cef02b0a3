#include "libzuv/jit/levels.h"

namespace zuv::jit {

namespace {

// Programs this long are built without optimisation, in IR and in code
// generation: on programs of 10,000 instructions (an RK4 fit's gradient, a
// random mix of arithmetic and calls) that builds in a third of the time and
// runs within 2 % of the optimised code, still 3 to 7 times the interpreter's
// speed; at 2,000 instructions it ran 12 % slower, at 800 twice as slow.
constexpr std::size_t quick_build_instructions = 8192;

Codegen const defaults{};

// CPU seconds from request to usable kernel (all threads of the build),
// measured on the 2-core AVX-512 Xeon at a load of about 7, on random mixes
// of arithmetic and 15 % library calls of 110 to 19,000 instructions:
// one lane at O0/O0 20 to 27 us per instruction, O3/O0 25 to 56, O0/O1 41
// to 74, O3/O1 52 to 94, O2/O2 49 to 82, O3/O3 about 66; lanes (8 in 512-bit
// registers) O0/O0 28 to 35, O3/O1 123 to 151; about 10 to 25 ms whatever
// the length. A level above O0 in code generation, and one in the IR
// pipeline, add their share per instruction, twice over for lanes.
constexpr double build_fixed = 15e-3;
constexpr double build_per_instruction = 25e-6;
constexpr double build_per_instruction_lanes = 33e-6;
constexpr double build_codegen_extra = 35e-6;
constexpr double build_opt_extra = 15e-6;

}  // namespace

bool opt_level_stated(Codegen const& codegen) {
  return codegen.stated.opt || codegen.opt_level != defaults.opt_level;
}

bool codegen_level_stated(Codegen const& codegen) {
  return codegen.stated.codegen || codegen.codegen_level != defaults.codegen_level;
}

Codegen build_levels(std::size_t instructions, Codegen codegen) {
  return instructions >= quick_build_instructions ? quickest_levels(codegen) : codegen;
}

Codegen quickest_levels(Codegen codegen) {
  if (!opt_level_stated(codegen)) codegen.opt_level = Level::O0;
  if (!codegen_level_stated(codegen)) codegen.codegen_level = Level::O0;
  return codegen;
}

double build_seconds(std::size_t instructions, Codegen const& codegen) {
  bool const lanes = !codegen.lanes.stated() || codegen.lanes.width_ > 1;
  double per_instruction = lanes ? build_per_instruction_lanes : build_per_instruction;
  if (codegen.codegen_level != Level::O0) per_instruction += (lanes ? 2 : 1) * build_codegen_extra;
  if (codegen.opt_level != Level::O0) per_instruction += (lanes ? 2 : 1) * build_opt_extra;
  return build_fixed + static_cast<double>(instructions) * per_instruction;
}

}  // namespace zuv::jit
