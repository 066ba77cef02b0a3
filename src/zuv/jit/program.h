// A want's first program: the result blocks and layout the want needs
// (building the equation's derivative records on first need), snapshotted
// into an immutable Graph and stored in the want's slot without a kernel.
#pragma once

#include <cstdint>
#include <span>

#include "zuv/jit/kernel_slot.h"
#include "zuv/rt/builder.h"
#include "zuv/rt/derivatives.h"
#include "zuv/rt/want.h"

namespace zuv::jit {

// Runs with the GIL held: it may append derivative nodes to `arena` and seal it.
void make_program(rt::Builder<double>& arena, std::span<std::uint32_t const> outputs,
                  rt::DerivativeRecords& records, rt::Want want, bool contract, KernelSlot& slot);

}  // namespace zuv::jit
