#include "zuv/jit/kernel_slot.h"

namespace zuv::jit {

KernelRequest kernel_request(Options const& options) {
  KernelRequest request{options};
  Lanes& lanes = request.options.codegen.lanes;
  if (!lanes.stated() && options.points < 8) lanes.width_ = 1;
  return request;
}

Program acquire_kernel(KernelSlot& slot, rt::Want want, std::uint64_t, KernelRequest const& request,
                       ProgramBuilder build) {
  if (!slot.program) build(slot, want, request);
  return slot.program;
}

}  // namespace zuv::jit
