// The library's one compilation thread: queued jobs run one after another, so
// one compilation at a time uses the cores (its parts may take them all). A job whose every
// future has been dropped before its turn is skipped; a job someone waits for
// first is run by that waiter instead (CompileJob's claim decides).
#pragma once

#include <memory>

#include "zuv/jit/kernel.h"

namespace zuv::jit {

void enqueue(std::weak_ptr<CompileJob> job);

}  // namespace zuv::jit
