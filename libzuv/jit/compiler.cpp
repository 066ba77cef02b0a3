/*
 * Produces callable kernels in two ways: by compiling a program graph, or by adopting object code
 * kept from earlier. A compilation is queued as a job that settles levels and width, cuts the
 * program into parts, builds each part to an object, on several threads where possible, and links
 * the objects under one name. Adoption first checks a MAC, the one that seal computes, and then
 * uses the same link step. Both ways hold a GatePass while they work and turn standard exceptions
 * into CompileFailure values. The Compiler itself only borrows a pointer to the Engine.
 */
#include "libzuv/jit/compiler.h"

#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/ExecutionEngine/Orc/DebugUtils.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/raw_ostream.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "libzuv/jit/codegen.h"
#include "libzuv/jit/emit.h"
#include "libzuv/jit/engine.h"
#include "libzuv/jit/exit_gate.h"
#include "libzuv/jit/levels.h"
#include "libzuv/jit/object_parts.h"
#include "libzuv/jit/seal.h"
#include "libzuv/jit/width.h"
#include "libzuv/jit/worker.h"
#include "zuv/rt/format.h"
#include "zuv/rt/graph.h"

namespace zuv::jit {

namespace {

// glibc's x86-64 vector ABI: 2 lanes need SSE2 ('b'), 4 lanes AVX2 ('d'),
// 8 lanes AVX-512 ('e'); any other width goes lane by lane.
std::string vector_variant(Engine const& engine, VectorLibrary const& vectors, std::string_view name, unsigned arity,
                           unsigned lanes) {
  // Stays 0 when the width has no variant or the host lacks the instructions, as with 4 lanes and
  // no AVX2. The empty name returned then makes the emitter call the scalar function for each
  // lane.
  char isa = 0;
  if (lanes == 2) isa = 'b';
  if (lanes == 4 && engine.avx2) isa = 'd';
  if (lanes == 8 && engine.avx512) isa = 'e';
  if (isa == 0) return {};
  // One 'v' per argument: sin over 4 lanes is _ZGVdN4v_sin, pow over 8 lanes is _ZGVeN8vv_pow.
  std::string symbol = zuv::format("_ZGV{}N{}{}_{}", isa, lanes, std::string(arity, 'v'), name);
  // Copied because getAddressOfSymbol is not a const member and `vectors` is const. The lookup
  // matters as the library doesn't offer every function at every width.
  llvm::sys::DynamicLibrary library = vectors.library;
  return library.getAddressOfSymbol(symbol.c_str()) != nullptr ? symbol : std::string();
}

VectorLibrary const* vector_library_for(Engine& engine, VecLib veclib) {
  return veclib == VecLib::NONE ? nullptr : engine.vector_library();
}

// The cores this process may run on: how many threads build the parts of one kernel.
unsigned usable_cores() {
  // Worked out once, on first use; a later change of the process's affinity is not noticed.
  static unsigned const cores = [] {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    // Reached when the affinity call fails, for instance because the machine has more CPUs than
    // cpu_set_t can hold. hardware_concurrency may return 0, hence the lower bound of 1.
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return cores;
}

// The stated lanes in the host's widest registers; else, for lanes that call
// the C library one by one, the width the program's content asks for.
Width kernel_width(Engine const& engine, rt::Graph<double> const& graph, Options const& options, bool vectors) {
  // A double has 64 bits, so 4 native lanes mean 256-bit registers.
  Width const native{engine.native_lanes, 64 * engine.native_lanes};
  // A stated count changes the lanes but not the registers: 16 lanes on a host with 4 native ones
  // give {16, 256}, each vector spread over four registers.
  if (options.codegen.lanes.stated()) return {options.codegen.lanes.width_, native.register_bits};
  if (vectors) return native;
  return content_width(call_profile(graph), engine.native_lanes);
}

using Object = std::vector<std::byte>;

// One part of the kernel, in a context, module and target machine of its own.
std::expected<Object, CompileFailure> build_part(Engine const& engine, KernelParts const& parts, std::size_t part,
                                                 std::string const& link, Options const& options,
                                                 std::string* timings) {
  // An exception must not leave this function: on a helper thread it would end the process through
  // std::terminate.
  try {
    auto machine = make_target_machine(engine.host, options.codegen.codegen_level);
    if (!machine) return std::unexpected(machine.error());
    // An LLVMContext must not be used by two threads at once, so parts can't share one. It is
    // declared before the module, which has to be destroyed first.
    llvm::LLVMContext context;
    llvm::Module module(zuv::format("{}_part_{}", link, part), context);
    // Triple and data layout come before emission, because verification, optimisation and code
    // generation all read them from the module.
    module.setTargetTriple((*machine)->getTargetTriple().str());
    module.setDataLayout((*machine)->createDataLayout());
    parts.emit(module, part);
    std::string problems;
    llvm::raw_string_ostream problem_stream(problems);
    // verifyModule returns true when the module is broken.
    if (llvm::verifyModule(module, &problem_stream))
      return std::unexpected(CompileFailure{errc::jit_verify, problem_stream.str()});
    return build_object(module, **machine, options.codegen, timings);
  } catch (std::exception const& e) {
    return std::unexpected(CompileFailure{errc::jit_module, e.what()});
  }
}

// Builds every part, on as many threads as there are usable cores; the
// calling thread takes its share, so one core means no thread is started.
std::expected<std::vector<Object>, CompileFailure> build_parts(Engine const& engine, KernelParts const& parts,
                                                               std::string const& link, Options const& options) {
  // One slot per part, sized before any thread starts. Each slot is written only by the thread
  // that claimed its part, so the vectors need no lock.
  std::vector<std::expected<Object, CompileFailure>> built(parts.count(), std::unexpected(CompileFailure{}));
  std::vector<std::string> timings(parts.count());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic increment hands each part to exactly one thread. Threads that find nothing left
    // push the counter past the count, which does no harm.
    for (std::size_t part = next++; part < parts.count(); part = next++)
      built[part] = build_part(engine, parts, part, link, options, options.time_passes ? &timings[part] : nullptr);
  };
  std::vector<std::jthread> helpers;
  // Counts from 1 because the calling thread is a worker too: 8 cores and 3 parts start two
  // helpers.
  for (std::size_t t = 1; t < std::min<std::size_t>(usable_cores(), parts.count()); ++t) {
    try {
      helpers.emplace_back(work);
    } catch (std::system_error const&) {
      break;  // fewer threads, same result
    }
  }
  work();
  // Destroying a jthread joins it, so every slot is final before the loop below reads it.
  helpers.clear();
  std::vector<Object> objects;
  for (std::size_t part = 0; part < parts.count(); ++part) {
    // Results are read in part order, so when several parts fail the lowest one is reported,
    // whichever thread finished first.
    if (!built[part]) return std::unexpected(built[part].error());
    if (options.time_passes) std::fwrite(timings[part].data(), 1, timings[part].size(), stderr);
    objects.push_back(std::move(*built[part]));
  }
  return objects;
}

KernelResult compile(Engine& engine, rt::Graph<double> const& graph, Options options) {
  // Levels are settled first because the build reads them and the finished kernel records them.
  options.codegen = build_levels(graph.instructions.size(), options.codegen);
  // Must precede everything that follows slots and operands, such as the width choice and the
  // segment plan, which index by them without checks of their own.
  check_program(graph);
  VectorLibrary const* const vectors = vector_library_for(engine, options.codegen.veclib);
  Width const width = kernel_width(engine, graph, options, vectors != nullptr);
  if (width.lanes == 0 || width.lanes > max_lanes)
    return std::unexpected(CompileFailure{
        errc::jit_module, zuv::format("a kernel takes 1 to {} lanes, not {}", max_lanes, width.lanes)});
  // Dereferences `vectors`, so it is handed on only when that is not null. The parts keep a
  // pointer to it and call it from several threads during the build, so it has to outlive them and
  // change nothing.
  VectorVariant const variant = [&](std::string_view name, unsigned arity, unsigned lanes) {
    return vector_variant(engine, *vectors, name, arity, lanes);
  };
  // The number keeps the names of kernels compiled by this engine apart, even for equal programs.
  // Segment functions are named after it too.
  std::string const link = zuv::format("zuv_kernel_{}", engine.next_id++);
  // A few parts per core, so that a core whose parts came out short takes another.
  KernelParts const parts(graph, link, width, vectors != nullptr ? &variant : nullptr, 4 * usable_cores());
  // Parts never outnumber segments: 5000 instructions make five segments of at most 1024, so at
  // most five objects come back however many cores there are.
  auto objects = build_parts(engine, parts, link, options);
  if (!objects) return std::unexpected(objects.error());

  // The views borrow the objects' bytes, so `objects` must stay untouched until linking is done.
  std::vector<std::string_view> views;
  for (Object const& object : *objects)
    views.emplace_back(reinterpret_cast<char const*>(object.data()), object.size());
  auto linked = link_object(engine, views, link, vectors, errc::jit_module, errc::jit_lookup);
  if (!linked) return std::unexpected(linked.error());

  Kernel kernel{.entry = linked->entry,
                .keepalive = std::move(linked->keepalive),
                .symbol = nullptr,
                .object = nullptr,
                .shape = kernel_shape(graph),
                .codegen = options.codegen};
  // Packed into one byte string, which adopt takes apart again with unpack_objects. Without the
  // option the pointer stays null.
  if (options.retain_object) kernel.object = std::make_shared<Object const>(pack_objects(*objects));
  // The bare link name; only seal adds a MAC to it.
  kernel.symbol = std::make_shared<std::string const>(link);
  return kernel;
}

// Every failure as a value: LLVM reports its own as Errors, and what remains
// is running out of memory or a broken invariant (an InternalError, whose
// message is_internal recognises); either way the want goes on interpreting.
KernelResult compile_guarded(Engine& engine, rt::Graph<double> const* graph, Options const& options) {
  if (graph == nullptr) return std::unexpected(CompileFailure{errc::jit_module, "no program to compile"});
  // Held until the function returns, so it covers the whole compilation and linking, not just the
  // start.
  GatePass const pass;
  if (!pass) return std::unexpected(CompileFailure{errc::jit_module, "the process is exiting"});
  try {
    return compile(engine, *graph, options);
  } catch (std::exception const& e) {
    return std::unexpected(CompileFailure{errc::jit_module, e.what()});
  }
}

}  // namespace

KernelShape kernel_shape(rt::Graph<double> const& graph) {
  return {graph.input_count(), graph.value_count, graph.partial_count, graph.second_count};
}

std::expected<Compiler, CompileFailure> Compiler::create() {
  auto made = engine();
  if (!made) return std::unexpected(made.error());
  return Compiler(*made);
}

Compiler::Compiler(Engine* engine) : engine_(engine) {}
// Moving copies the raw pointer, so the source still refers to the same engine, and the destructor
// releases nothing.
Compiler::Compiler(Compiler&&) noexcept = default;
Compiler& Compiler::operator=(Compiler&&) noexcept = default;
Compiler::~Compiler() = default;

KernelFuture Compiler::compile_async(std::shared_ptr<rt::Graph<double> const> graph, Options options) {
  // The job captures the engine pointer and not `this`, so the Compiler may be moved or destroyed
  // while the job waits. The graph is kept alive by its shared pointer.
  Engine* const engine = engine_;
  auto job = std::make_shared<CompileJob>([engine, graph = std::move(graph), options = std::move(options)] {
    return compile_guarded(*engine, graph.get(), options);
  });
  // Queued before the move below, which leaves `job` empty. Queue and future then refer to the
  // same job.
  enqueue(job);
  return KernelFuture(std::move(job));
}

std::string Compiler::seal(std::span<std::byte const> code, std::string_view symbol,
                           rt::Graph<double> const& program, KernelLabel const& label) const {
  // Any MAC already on the symbol is dropped, so sealing an adopted kernel's symbol again does not
  // stack a second one.
  std::string_view const link = split_symbol(symbol).link;
  auto const& secret = user_secret();
  // adopt refuses a name without a MAC, so code saved under it has to be compiled again.
  if (!secret) return std::string(link);
  // These inputs must match those in adopt one for one; a value added on one side only makes every
  // saved kernel fail to authenticate.
  return seal_symbol(link, kernel_mac(*secret, engine_->identity, link, label, program, code));
}

std::expected<Kernel, CompileFailure> Compiler::adopt(std::span<std::byte const> code, std::string_view symbol,
                                                      rt::Graph<double> const& program, KernelLabel const& label) {
  auto refuse = [](std::string message) { return std::unexpected(CompileFailure{errc::jit_object, std::move(message)}); };
  SealedSymbol const sealed = split_symbol(symbol);
  if (!sealed.mac) return refuse("the symbol carries no MAC");
  auto const& secret = user_secret();
  if (!secret) return refuse("no secret to authenticate retained code with");
  // The MAC is recomputed from the caller's program and label, so code saved for another program,
  // want or setting is refused. This comes before the bytes are unpacked or linked.
  if (!same_mac(kernel_mac(*secret, engine_->identity, sealed.link, label, program, code), *sealed.mac))
    return refuse("the code does not authenticate");
  GatePass const pass;
  if (!pass) return refuse("the process is exiting");
  try {
    auto const objects = unpack_objects(code);
    if (!objects) return refuse("the code is not a list of objects");
    // An adopted object may call glibc's vector functions; its dylib then finds them.
    auto linked = link_object(*engine_, *objects, sealed.link, engine_->vector_library(), errc::jit_object, errc::jit_object);
    if (!linked) return std::unexpected(linked.error());
    // Unlike a compiled kernel, this one keeps the symbol with its MAC and always keeps its code.
    // Shape and settings come from the program and label that the MAC has just covered.
    return Kernel{.entry = linked->entry,
                  .keepalive = std::move(linked->keepalive),
                  .symbol = std::make_shared<std::string const>(symbol),
                  .object = std::make_shared<std::vector<std::byte> const>(code.begin(), code.end()),
                  .shape = kernel_shape(program),
                  .codegen = label.codegen};
  } catch (std::exception const& e) {
    return refuse(e.what());
  }
}

std::string_view Compiler::host_identity() const { return engine_->identity; }

Width Compiler::width(rt::Graph<double> const& graph, Options const& options) const {
  // Uses the same choice as compile, but only reports it: a stated count outside the permitted
  // range is refused there, not here.
  return kernel_width(*engine_, graph, options, vector_library_for(*engine_, options.codegen.veclib) != nullptr);
}

unsigned Compiler::native_lanes() const { return engine_->native_lanes; }

std::size_t Compiler::resident_kernels() const { return engine_->resident; }

// The pool has no count of its own; its debug listing has one line per name.
std::size_t Compiler::symbol_names() const {
  std::string listing;
  llvm::raw_string_ostream out(listing);
  out << *engine_->jit->getExecutionSession().getSymbolStringPool();
  // The text must have reached the string before its lines are counted.
  out.flush();
  return static_cast<std::size_t>(std::ranges::count(listing, '\n'));
}

}  // namespace zuv::jit
