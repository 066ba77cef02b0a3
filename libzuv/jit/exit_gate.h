// Process exit while a kernel compiles. LLVM makes some process-wide objects
// lazily, during a compilation, so at exit they are destroyed before anything
// of ours that existed earlier; a compilation still running then would use
// destroyed objects. So every compilation and adoption passes this gate, and
// exit closes it before any static object is destroyed: it waits for those
// in hand, and any later one fails at once without touching LLVM.
#pragma once

namespace zuv::jit {

// Enters the gate for the life of the object, unless it is closed.
class GatePass {
 public:
  GatePass();
  GatePass(GatePass const&) = delete;
  GatePass& operator=(GatePass const&) = delete;
  ~GatePass();

  explicit operator bool() const { return entered_; }

 private:
  bool entered_;
};

// Closes the gate now, waiting for the compilations in hand. For a host that
// knows of its exit before the C library does: the Python module calls it from
// the interpreter's finalisation, whichever thread first loaded the library.
void close_exit_gate();

}  // namespace zuv::jit
