// Letting go of the GIL around long work (evaluation, file I/O, waiting for a
// kernel) and taking it back, also for a thread that the interpreter's
// finalisation would end.
#pragma once

#include "zuv/rt/evaluate.h"

namespace zuv::py {

// For the runtime's evaluations, which let go of the GIL only around the computation.
extern rt::GilRelease const python_gil;

// The GIL is let go for the scope's life and taken back on the way out.
class WithoutGil {
 public:
  WithoutGil();
  ~WithoutGil();
  WithoutGil(WithoutGil const&) = delete;
  WithoutGil& operator=(WithoutGil const&) = delete;

 private:
  void* state_;
};

}  // namespace zuv::py
