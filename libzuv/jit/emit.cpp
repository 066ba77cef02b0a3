#include "libzuv/jit/emit.h"

#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "zuv/rt/format.h"
#include "zuv/rt/internal_error.h"

namespace zuv::jit {

namespace {

using rt::Op;

// Vector blocks prefetch the columns they read and write when a program has at
// least this many results. Results are prefetched for writing: a store to a
// line not in the cache waits for the line to be read first, and a program
// with many results fills the store buffer with such stores (Rosenbrock's
// Jacobian over 100 symbols: 2x faster). Loads are not held up that way, and
// where results are few their prefetches cost more than they save (2-core AMD
// EPYC, 32 kB first-level cache, 10^4 points, CPU time per point: Rosenbrock's
// value over 100 symbols, 1 result, 43 ns with prefetches, 33 without; its
// Jacobian over 20 symbols, 21 results, 15.3 with, 12.0 without; over 100
// symbols, 101 results, 170 with, 208 without). The lines prefetched ahead of
// all columns take at most prefetch_bytes, half of a 48 kB first-level cache:
// further ahead they push out lines a block has yet to use (the same Jacobian
// 1.3x slower at 32 kB than at 24, its 101 results and 100 inputs 64 doubles
// ahead 2x slower than 8). With a 32 kB cache, 16 kB did no better than 24
// (164 ns against 170, within the spread). A line ahead is time enough for
// memory to answer, as a block's many columns take far longer.
constexpr std::uint64_t prefetch_streams = 32;
constexpr std::uint64_t prefetch_bytes = 24 * 1024;
constexpr std::uint64_t line_doubles = 8;
constexpr std::uint64_t most_prefetch_doubles = 64;

// How many doubles ahead of a block its columns are prefetched: whole lines.
std::uint64_t prefetch_distance(std::uint64_t columns) {
  std::uint64_t const lines = prefetch_bytes / (columns * line_doubles * sizeof(double));
  return std::clamp<std::uint64_t>(lines * line_doubles, line_doubles, most_prefetch_doubles);
}

// Longer programs are cut into functions of this many instructions: the
// register allocator's work grows faster than linearly with the length of one
// straight-line block, and with it the compile time of one long block.
constexpr std::size_t segment_length = 1024;

// A segmented kernel with lanes runs its last few points through the vector
// segments too, copied into a buffer of whole lanes on its stack, when that
// buffer (inputs and results) takes at most this many bytes; otherwise it
// also carries a scalar copy of every segment, which costs a third of the
// build time of a long program.
constexpr std::uint64_t padded_tail_bytes = 256 * 1024;

// How many results of the value, first- and second-order blocks the program has.
std::array<std::uint64_t, 3> block_counts(rt::Graph<double> const& graph) {
  return {graph.value_count, graph.partial_count, graph.second_count};
}

// How many points, taken one at a time, bring the first result column to the
// alignment of a vector of `lanes` doubles (64 bytes at most): none when the
// column is not aligned to a double or there are no results, at most n.
llvm::Value* aligning_head(llvm::IRBuilder<>& b, llvm::Function& kernel, llvm::Value* n,
                           std::array<std::uint64_t, 3> const& counts, unsigned lanes) {
  std::size_t block = 0;
  while (block < counts.size() && counts[block] == 0) ++block;
  if (block == counts.size()) return b.getInt64(0);
  llvm::Value* const column = b.CreateAlignedLoad(b.getPtrTy(), kernel.getArg(1 + block), llvm::Align(8));
  llvm::Value* const address = b.CreatePtrToInt(column, b.getInt64Ty());
  std::uint64_t const bytes = std::min<std::uint64_t>(64, std::bit_ceil(std::uint64_t{lanes} * sizeof(double)));
  llvm::Value* const short_of = b.CreateAnd(b.CreateSub(b.getInt64(bytes), address), b.getInt64(bytes - 1));
  llvm::Value* const whole = b.CreateICmpEQ(b.CreateAnd(address, b.getInt64(sizeof(double) - 1)), b.getInt64(0));
  llvm::Value* const head = b.CreateSelect(whole, b.CreateLShr(short_of, b.getInt64(3)), b.getInt64(0));
  return b.CreateBinaryIntrinsic(llvm::Intrinsic::umin, head, n);
}

// A call that no pass may replace by what it knows of a library function.
llvm::CallInst* opaque_call(llvm::IRBuilder<>& b, llvm::FunctionCallee callee, llvm::ArrayRef<llvm::Value*> args) {
  llvm::CallInst* const call = b.CreateCall(callee, args);
  call->addFnAttr(llvm::Attribute::NoBuiltin);
  call->setDoesNotThrow();
  return call;
}

}  // namespace

// Everything emission relies on: every slot read is written by an earlier
// instruction, operand counts match the operation table, leaves name inputs
// that exist, and every result has a value. Always checked, though linear:
// code that read what no instruction wrote could take the process down, and
// the walk is nothing beside the compilation.
void check_program(rt::Graph<double> const& graph) {
  std::size_t const n = graph.nodes.size();
  ZUV_ASSERT(num_vertices(graph.edges) == n);
  ZUV_ASSERT(graph.results.size() == graph.value_count + graph.partial_count + graph.second_count);
  std::vector<bool> written(n, false);
  auto readable = [&](std::size_t slot) { return slot < n && written[slot]; };
  for (rt::Instruction const& instruction : graph.instructions) {
    std::uint32_t const t = instruction.target;
    ZUV_ASSERT(t < n && !written[t]);
    if (instruction.fused()) {
      ZUV_ASSERT(readable(instruction.a) && readable(instruction.b) && readable(instruction.c));
    } else {
      rt::GraphNode const& node = graph.nodes[t];
      ZUV_ASSERT(static_cast<std::size_t>(node.op) < rt::op_count);
      auto const operands = rt::operands(graph.edges, t);
      ZUV_ASSERT(operands.size() == rt::arity(node.op));
      for (std::size_t operand : operands) ZUV_ASSERT(readable(operand));
      ZUV_ASSERT(node.op != Op::var || node.slot < graph.symbols.size());
      ZUV_ASSERT(node.op != Op::seed || node.slot < graph.seed_count);
    }
    written[t] = true;
  }
  for (std::uint32_t result : graph.results) ZUV_ASSERT(readable(result));
}

// How the instruction list is cut into segments of `length` instructions. A
// value that a later segment reads travels through the carry buffer, one run
// of `lanes` doubles per value; results are stored by the segment that computes them.
struct SegmentPlan {
  std::size_t length = 0;
  std::size_t count = 1;
  std::vector<std::uint32_t> segment;  // per slot: the segment that writes it
  std::vector<std::uint32_t> carry;    // per slot: its run in the carry buffer, or rt::none
  std::uint32_t carried = 0;
  std::vector<std::uint32_t> partner;  // per sin or cos slot: the other of its operand, or rt::none
};

namespace {

// The sin and the cos of one operand, computed in one segment, are partners:
// one sincos call gives both. glibc's sincos returns the bits of its sin and
// cos (tested over 7 * 10^8 arguments of every magnitude, subnormals, zeros,
// infinities, NaNs) in two thirds of the time of the two calls (19 ns against
// 13 and 15 on a 2-core AMD EPYC, glibc 2.36).
void pair_sines_and_cosines(rt::Graph<double> const& graph, SegmentPlan& plan) {
  plan.partner.assign(graph.nodes.size(), rt::none);
  std::vector<std::uint32_t> sine(graph.nodes.size(), rt::none);
  std::vector<std::uint32_t> cosine(graph.nodes.size(), rt::none);
  for (rt::Instruction const& instruction : graph.instructions) {
    Op const op = graph.nodes[instruction.target].op;
    if (instruction.fused() || (op != Op::sin && op != Op::cos)) continue;
    (op == Op::sin ? sine : cosine)[rt::operands(graph.edges, instruction.target)[0]] = instruction.target;
  }
  for (std::size_t x = 0; x < sine.size(); ++x) {
    if (sine[x] == rt::none || cosine[x] == rt::none || plan.segment[sine[x]] != plan.segment[cosine[x]]) continue;
    plan.partner[sine[x]] = cosine[x];
    plan.partner[cosine[x]] = sine[x];
  }
}

SegmentPlan make_plan(rt::Graph<double> const& graph) {
  SegmentPlan plan;
  std::size_t const n = graph.instructions.size();
  plan.length = n > segment_length ? segment_length : std::max<std::size_t>(n, 1);
  plan.count = std::max<std::size_t>(1, (n + plan.length - 1) / plan.length);
  plan.segment.assign(graph.nodes.size(), rt::none);
  plan.carry.assign(graph.nodes.size(), rt::none);
  for (std::size_t i = 0; i < n; ++i)
    plan.segment[graph.instructions[i].target] = static_cast<std::uint32_t>(i / plan.length);
  pair_sines_and_cosines(graph, plan);
  if (plan.count == 1) return plan;
  // The last segment reading each value that crosses segments; constants are
  // written again where needed, never carried.
  std::vector<std::uint32_t> last_reader(graph.nodes.size(), rt::none);
  for (std::size_t i = 0; i < n; ++i) {
    auto const reader = static_cast<std::uint32_t>(i / plan.length);
    rt::for_each_read(graph, graph.instructions[i], [&](std::size_t slot) {
      if (plan.segment[slot] < reader && graph.nodes[slot].op != Op::constant) last_reader[slot] = reader;
    });
  }
  // A run is reused once the last segment reading its value has finished, so
  // the buffer (on the kernel's stack) holds only values live across a boundary.
  std::vector<std::uint32_t> free_runs;
  std::vector<std::vector<std::uint32_t>> released(plan.count);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t const segment = i / plan.length;
    if (i % plan.length == 0 && segment > 0)
      free_runs.insert(free_runs.end(), released[segment - 1].begin(), released[segment - 1].end());
    std::uint32_t const target = graph.instructions[i].target;
    if (last_reader[target] == rt::none) continue;
    if (free_runs.empty()) {
      plan.carry[target] = plan.carried++;
    } else {
      plan.carry[target] = free_runs.back();
      free_runs.pop_back();
    }
    released[last_reader[target]].push_back(plan.carry[target]);
  }
  return plan;
}

// One pass of a segment of the program over `width` consecutive points: loads
// the inputs it reads, runs its instructions, stores its results.
class Body {
 public:
  Body(llvm::IRBuilder<>& builder, rt::Graph<double> const& graph, SegmentPlan const& plan, llvm::Module& module,
       VectorVariant const* vectors, unsigned register_bits)
      : b_(builder), graph_(graph), plan_(plan), module_(module), vectors_(vectors), register_bits_(register_bits),
        slots_(graph.nodes.size(), nullptr) {}

  // `function` takes (in, v, j, h) first; `carry` holds `lanes` doubles per carried value.
  void emit(llvm::Function& function, unsigned width, llvm::Value* index, llvm::Value* carry, unsigned lanes,
            std::size_t segment, bool prefetch) {
    in_ = function.getArg(0);
    blocks_ = {function.getArg(1), function.getArg(2), function.getArg(3)};
    width_ = width;
    index_ = index;
    carry_ = carry;
    lanes_ = lanes;
    llvm::Type* const dbl = b_.getDoubleTy();
    type_ = width == 1 ? dbl : llvm::FixedVectorType::get(dbl, width);
    if (prefetch) prefetch_columns();
    std::size_t const first = segment * plan_.length;
    std::size_t const last = std::min(first + plan_.length, graph_.instructions.size());
    for (std::size_t i = first; i < last; ++i) {
      rt::Instruction const& instruction = graph_.instructions[i];
      rt::for_each_read(graph_, instruction, [&](std::size_t slot) { bring(static_cast<std::uint32_t>(slot)); });
      llvm::Value* const value = instruction.fused() ? fused(instruction) : node(instruction.target);
      slots_[instruction.target] = value;
      if (plan_.carry[instruction.target] != rt::none)
        b_.CreateAlignedStore(value, carried(instruction.target), llvm::Align(8));
    }
    std::array<std::uint64_t, 3> const counts = block_counts(graph_);
    std::size_t k = 0;
    for (std::size_t block = 0; block < 3; ++block) {
      for (std::uint64_t r = 0; r < counts[block]; ++r) {
        std::uint32_t const result = graph_.results[k++];
        if (plan_.segment[result] != segment) continue;
        b_.CreateAlignedStore(slots_[result], element(column(blocks_[block], r)), llvm::Align(8));
      }
    }
    // Values of this segment are not visible to the next one, which brings what it needs.
    for (std::size_t i = first; i < last; ++i) slots_[graph_.instructions[i].target] = nullptr;
    for (std::uint32_t slot : brought_) slots_[slot] = nullptr;
    brought_.clear();
  }

 private:
  llvm::Value* carried(std::uint32_t slot) {
    return b_.CreateConstInBoundsGEP1_64(b_.getDoubleTy(), carry_, std::uint64_t{plan_.carry[slot]} * lanes_);
  }
  // A value an earlier segment computed is read once from the carry buffer.
  void bring(std::uint32_t slot) {
    if (slots_[slot] != nullptr) return;
    rt::GraphNode const& node = graph_.nodes[slot];
    slots_[slot] = node.op == Op::constant ? static_cast<llvm::Value*>(constant(node.value))
                                           : b_.CreateAlignedLoad(type_, carried(slot), llvm::Align(8));
    brought_.push_back(slot);
  }

  llvm::Value* column(llvm::Value* array, std::uint64_t k) {
    llvm::Value* const address = b_.CreateConstInBoundsGEP1_64(b_.getPtrTy(), array, k);
    return b_.CreateAlignedLoad(b_.getPtrTy(), address, llvm::Align(8));
  }
  llvm::Value* element(llvm::Value* column) { return b_.CreateInBoundsGEP(b_.getDoubleTy(), column, index_); }
  llvm::Value* input(std::uint64_t k) { return b_.CreateAlignedLoad(type_, element(column(in_, k)), llvm::Align(8)); }
  llvm::Constant* constant(double value) { return llvm::ConstantFP::get(type_, value); }

  // Asks for every input's and result's cache line some distance ahead of
  // this block. Points lie column by column, so a program with many inputs and
  // results walks more streams at once than the hardware prefetcher follows,
  // and each block would wait on memory for every column it reads or writes.
  void prefetch_columns() {
    std::array<std::uint64_t, 3> const counts = block_counts(graph_);
    llvm::Value* const ahead =
        b_.CreateNUWAdd(index_, b_.getInt64(prefetch_distance(graph_.input_count() + graph_.results.size())));
    // A plain GEP: the address may lie past the column's end, which a prefetch never faults on.
    auto prefetch = [&](llvm::Value* column, int write) {
      b_.CreateIntrinsic(llvm::Intrinsic::prefetch, {b_.getPtrTy()},
                         {b_.CreateGEP(b_.getDoubleTy(), column, ahead), b_.getInt32(write), b_.getInt32(3),
                          b_.getInt32(1)});  // keep, data
    };
    for (std::uint64_t k = 0; k < graph_.input_count(); ++k) prefetch(column(in_, k), 0);
    for (std::size_t block = 0; block < 3; ++block)
      for (std::uint64_t r = 0; r < counts[block]; ++r) prefetch(column(blocks_[block], r), 1);
  }

  // c + a*b, or c - a*b as fma(-a, b, c): negating a factor is exact.
  llvm::Value* fused(rt::Instruction const& instruction) {
    llvm::Value* a = slots_[instruction.a];
    if (instruction.negate) a = b_.CreateFNeg(a);
    return b_.CreateIntrinsic(llvm::Intrinsic::fma, {type_}, {a, slots_[instruction.b], slots_[instruction.c]});
  }

  llvm::Value* node(std::uint32_t target) {
    rt::GraphNode const& node = graph_.nodes[target];
    auto const operands = rt::operands(graph_.edges, target);
    std::array<llvm::Value*, 3> args{};
    for (std::size_t i = 0; i < operands.size(); ++i) args[i] = slots_[operands[i]];
    if (plan_.partner[target] != rt::none && calls_lane_by_lane("sin") && calls_lane_by_lane("cos"))
      return sine_and_cosine(target, node.op, args[0]);
    if (rt::calls_library(node.op)) return c_library(node.op, {args.data(), operands.size()});
    llvm::Value* const x = args[0];
    llvm::Value* const y = args[1];
    switch (node.op) {
      case Op::constant: return constant(node.value);
      case Op::var: return input(node.slot);
      case Op::seed: return input(graph_.symbols.size() + node.slot);
      case Op::neg: return b_.CreateFNeg(x);
      case Op::abs: return b_.CreateUnaryIntrinsic(llvm::Intrinsic::fabs, x);
      case Op::sqrt: return b_.CreateUnaryIntrinsic(llvm::Intrinsic::sqrt, x);
      case Op::sign: {
        llvm::Value* const other = b_.CreateSelect(b_.CreateFCmpOLT(x, constant(0.0)), constant(-1.0), b_.CreateFSub(x, x));
        return b_.CreateSelect(b_.CreateFCmpOGT(x, constant(0.0)), constant(1.0), other);
      }
      case Op::add: return b_.CreateFAdd(x, y);
      case Op::mul: return b_.CreateFMul(x, y);
      case Op::div: return b_.CreateFDiv(x, y);
      case Op::max: return extremum(x, y, true);
      case Op::min: return extremum(x, y, false);
      case Op::lt: return b_.CreateSelect(b_.CreateFCmpOLT(x, y), constant(1.0), constant(0.0));
      case Op::le: return b_.CreateSelect(b_.CreateFCmpOLE(x, y), constant(1.0), constant(0.0));
      case Op::select: return b_.CreateSelect(b_.CreateFCmpOEQ(x, constant(0.0)), args[2], y);
      case Op::sin: case Op::cos: case Op::exp: case Op::tan: case Op::log: case Op::log10: case Op::cbrt:
      case Op::asin: case Op::acos: case Op::atan: case Op::sinh: case Op::cosh: case Op::tanh: case Op::asinh:
      case Op::acosh: case Op::atanh: case Op::erf: case Op::pow: case Op::atan2: case Op::hypot:
        break;  // the calls above
    }
    return nullptr;
  }

  // semantics::max and min: NaN as (x - y) * 0; unequal: the larger (smaller);
  // equal zeros: x + y for max, -((-x) - y) for min; other equal values: x.
  llvm::Value* extremum(llvm::Value* x, llvm::Value* y, bool larger) {
    llvm::Value* const nan = b_.CreateFMul(b_.CreateFSub(x, y), constant(0.0));
    llvm::Value* const pick = b_.CreateSelect(larger ? b_.CreateFCmpOGT(x, y) : b_.CreateFCmpOLT(x, y), x, y);
    llvm::Value* const zeros = larger ? b_.CreateFAdd(x, y) : b_.CreateFNeg(b_.CreateFSub(b_.CreateFNeg(x), y));
    llvm::Value* const equal = b_.CreateSelect(b_.CreateFCmpOEQ(x, constant(0.0)), zeros, x);
    llvm::Value* const ordered = b_.CreateSelect(b_.CreateFCmpUNE(x, y), pick, equal);
    return b_.CreateSelect(b_.CreateFCmpUNO(x, y), nan, ordered);
  }

  llvm::FunctionCallee declare(std::string_view name, llvm::Type* type, std::size_t arity) {
    std::vector<llvm::Type*> const params(arity, type);
    llvm::FunctionCallee callee =
        module_.getOrInsertFunction(llvm::StringRef(name.data(), name.size()), llvm::FunctionType::get(type, params, false));
    if (auto* function = llvm::dyn_cast<llvm::Function>(callee.getCallee())) {
      function->addFnAttr(llvm::Attribute::NoBuiltin);
      function->setDoesNotThrow();
    }
    return callee;
  }

  // The vector variant of C library function `name` that this width calls,
  // or "" when each lane calls the function itself.
  std::string vector_variant(std::string_view name, std::size_t arity) const {
    if (width_ == 1 || vectors_ == nullptr) return {};
    return (*vectors_)(name, static_cast<unsigned>(arity), width_);
  }
  bool calls_lane_by_lane(std::string_view name) const { return vector_variant(name, 1).empty(); }

  // The C library function per lane, or its vector variant when one was given.
  llvm::Value* c_library(Op op, std::span<llvm::Value* const> args) {
    std::string_view const name = rt::info(op).name;
    if (std::string const variant = vector_variant(name, args.size()); !variant.empty())
      return opaque_call(b_, declare(variant, type_, args.size()), {args.data(), args.size()});
    llvm::FunctionCallee scalar = declare(name, b_.getDoubleTy(), args.size());
    if (width_ == 1) return opaque_call(b_, scalar, {args.data(), args.size()});
    llvm::CallInst* const call = b_.CreateCall(lane_by_lane(name, scalar, args.size()), {args.data(), args.size()});
    call->setDoesNotThrow();
    return call;
  }

  // A function of the kernel's own that calls `scalar` once per lane. Kept out
  // of line: every call clobbers the vector registers, so inline the values
  // live in the kernel would be saved and restored around each lane's call,
  // where around the helper's one call they are saved once.
  llvm::Function* lane_by_lane(std::string_view name, llvm::FunctionCallee scalar, std::size_t arity) {
    std::string const helper_name = zuv::format("zuv_lanes_{}_{}", name, width_);
    if (llvm::Function* existing = module_.getFunction(helper_name)) return existing;
    std::vector<llvm::Type*> const params(arity, type_);
    auto* const helper = llvm::Function::Create(llvm::FunctionType::get(type_, params, false),
                                                llvm::Function::InternalLinkage, helper_name, module_);
    helper->addFnAttr(llvm::Attribute::NoInline);
    helper->setDoesNotThrow();
    helper->addFnAttr("min-legal-vector-width", std::to_string(std::min(64 * width_, register_bits_)));
    llvm::IRBuilder<> b(llvm::BasicBlock::Create(module_.getContext(), "entry", helper));
    llvm::Value* result = llvm::PoisonValue::get(type_);
    std::array<llvm::Value*, 3> lane_args{};
    for (unsigned lane = 0; lane < width_; ++lane) {
      for (std::size_t i = 0; i < arity; ++i) lane_args[i] = b.CreateExtractElement(helper->getArg(i), lane);
      result = b.CreateInsertElement(result, opaque_call(b, scalar, {lane_args.data(), arity}), lane);
    }
    b.CreateRet(result);
    return helper;
  }


  // The sin or cos `op` of x at `target`, from the one sincos call that also
  // gives its partner's value, which waits in the partner's slot until the
  // partner's instruction takes it.
  llvm::Value* sine_and_cosine(std::uint32_t target, Op op, llvm::Value* x) {
    if (slots_[target] != nullptr) return slots_[target];
    llvm::CallInst* const both = b_.CreateCall(sincos_by_lane(), {x});
    both->setDoesNotThrow();
    llvm::Value* const sine = b_.CreateExtractValue(both, 0);
    llvm::Value* const cosine = b_.CreateExtractValue(both, 1);
    slots_[plan_.partner[target]] = op == Op::sin ? cosine : sine;
    return op == Op::sin ? sine : cosine;
  }

  // A function of the kernel's own returning {sin x, cos x} from a sincos
  // call per lane: inlined for one lane, out of line for vectors as
  // lane_by_lane's functions are. Each lane's results go straight to their
  // place in two arrays on the stack, read back as vectors.
  llvm::Function* sincos_by_lane() {
    std::string const helper_name = zuv::format("zuv_lanes_sincos_{}", width_);
    if (llvm::Function* existing = module_.getFunction(helper_name)) return existing;
    llvm::Type* const dbl = b_.getDoubleTy();
    llvm::Type* const ptr = b_.getPtrTy();
    llvm::FunctionCallee sincos =
        module_.getOrInsertFunction("sincos", llvm::FunctionType::get(b_.getVoidTy(), {dbl, ptr, ptr}, false));
    if (auto* function = llvm::dyn_cast<llvm::Function>(sincos.getCallee())) {
      function->addFnAttr(llvm::Attribute::NoBuiltin);
      function->setDoesNotThrow();
      function->addParamAttr(1, llvm::Attribute::NoCapture);
      function->addParamAttr(2, llvm::Attribute::NoCapture);
    }
    auto* const type = llvm::StructType::get(module_.getContext(), {type_, type_});
    auto* const helper = llvm::Function::Create(llvm::FunctionType::get(type, {type_}, false),
                                                llvm::Function::InternalLinkage, helper_name, module_);
    helper->addFnAttr(width_ == 1 ? llvm::Attribute::AlwaysInline : llvm::Attribute::NoInline);
    helper->setDoesNotThrow();
    helper->addFnAttr("min-legal-vector-width", std::to_string(std::min(64 * width_, register_bits_)));
    llvm::IRBuilder<> b(llvm::BasicBlock::Create(module_.getContext(), "entry", helper));
    llvm::Type* const lanes = llvm::ArrayType::get(dbl, width_);
    llvm::AllocaInst* const sines = b.CreateAlloca(lanes);
    llvm::AllocaInst* const cosines = b.CreateAlloca(lanes);
    for (unsigned lane = 0; lane < width_; ++lane) {
      llvm::Value* const x = width_ == 1 ? helper->getArg(0) : b.CreateExtractElement(helper->getArg(0), lane);
      opaque_call(b, sincos,
                  {x, b.CreateConstInBoundsGEP1_64(dbl, sines, lane), b.CreateConstInBoundsGEP1_64(dbl, cosines, lane)});
    }
    llvm::Value* result = llvm::PoisonValue::get(type);
    result = b.CreateInsertValue(result, b.CreateAlignedLoad(type_, sines, llvm::Align(8)), 0);
    result = b.CreateInsertValue(result, b.CreateAlignedLoad(type_, cosines, llvm::Align(8)), 1);
    b.CreateRet(result);
    return helper;
  }

  llvm::IRBuilder<>& b_;
  rt::Graph<double> const& graph_;
  SegmentPlan const& plan_;
  llvm::Module& module_;
  VectorVariant const* vectors_;
  unsigned register_bits_;
  llvm::Value* in_ = nullptr;
  std::array<llvm::Value*, 3> blocks_{};
  std::vector<llvm::Value*> slots_;
  std::vector<std::uint32_t> brought_;
  unsigned width_ = 1;
  unsigned lanes_ = 1;
  llvm::Value* index_ = nullptr;
  llvm::Value* carry_ = nullptr;
  llvm::Type* type_ = nullptr;
};

// The kernel's and every segment's attributes: nothing thrown, and vectors in
// registers of the width's bits (LLVM's x86 target otherwise prefers 256 bits
// on hosts with 512), calls taking them included.
void set_attributes(llvm::Function& function, Width width) {
  function.setDoesNotThrow();
  function.addFnAttr("min-legal-vector-width", std::to_string(std::min(64 * width.lanes, width.register_bits)));
  for (unsigned i = 0; i < 4; ++i) {
    function.addParamAttr(i, llvm::Attribute::NoCapture);
    function.addParamAttr(i, llvm::Attribute::ReadOnly);
  }
}

// The function of `segment` at `width` points, taking (in, v, j, h, index,
// carry): declared here, and defined in the module of the part that owns it.
llvm::Function* segment_function(llvm::Module& module, std::string const& link, std::size_t segment, unsigned width,
                                 Width lanes) {
  std::string const name = zuv::format("{}_segment_{}_{}", link, segment, width);
  if (llvm::Function* existing = module.getFunction(name)) return existing;
  llvm::LLVMContext& context = module.getContext();
  llvm::Type* const ptr = llvm::PointerType::getUnqual(context);
  auto* const type = llvm::FunctionType::get(llvm::Type::getVoidTy(context),
                                             {ptr, ptr, ptr, ptr, llvm::Type::getInt64Ty(context), ptr}, false);
  // Seen from the other parts' objects, never from outside the kernel's own library.
  auto* const function = llvm::Function::Create(type, llvm::Function::ExternalLinkage, name, module);
  function->setVisibility(llvm::GlobalValue::HiddenVisibility);
  set_attributes(*function, lanes);
  function->addFnAttr(llvm::Attribute::NoInline);
  function->addParamAttr(5, llvm::Attribute::NoAlias);
  return function;
}

// Runs `body(i)` for i from 0 to `count` - 1 where the builder stands, and
// leaves the builder after the loop.
void emit_loop(llvm::IRBuilder<>& b, llvm::Value* count, std::function<void(llvm::Value*)> const& body) {
  llvm::Function* const function = b.GetInsertBlock()->getParent();
  auto* const before = b.GetInsertBlock();
  auto* const loop = llvm::BasicBlock::Create(function->getContext(), "loop", function);
  auto* const after = llvm::BasicBlock::Create(function->getContext(), "after", function);
  b.CreateCondBr(b.CreateICmpNE(count, b.getInt64(0)), loop, after);
  b.SetInsertPoint(loop);
  llvm::PHINode* const i = b.CreatePHI(b.getInt64Ty(), 2);
  i->addIncoming(b.getInt64(0), before);
  body(i);
  llvm::Value* const next = b.CreateNUWAdd(i, b.getInt64(1));
  i->addIncoming(next, b.GetInsertBlock());
  b.CreateCondBr(b.CreateICmpULT(next, count), loop, after);
  b.SetInsertPoint(after);
}

}  // namespace

// The points from `first` to n - 1 (fewer than a vector's lanes) as one more
// vector pass: inputs copied into whole lanes, the last point repeated in the
// lanes beyond n, and only the lanes of real points copied out.
void KernelParts::emit_padded_tail(llvm::IRBuilder<>& b, llvm::Function& kernel, llvm::Value* first,
                                   llvm::Value* carry) const {
  unsigned const lanes = width_.lanes;
  llvm::Type* const dbl = b.getDoubleTy();
  llvm::Type* const ptr = b.getPtrTy();
  std::uint64_t const inputs = graph_.input_count();
  std::uint64_t const results = graph_.results.size();
  llvm::IRBuilder<> top(&kernel.getEntryBlock(), kernel.getEntryBlock().begin());
  auto buffer = [&](llvm::Type* type, std::uint64_t count) {
    llvm::AllocaInst* const alloca = top.CreateAlloca(llvm::ArrayType::get(type, std::max<std::uint64_t>(count, 1)));
    alloca->setAlignment(llvm::Align(64));
    return alloca;
  };
  llvm::Value* const in_columns = buffer(ptr, inputs);
  llvm::Value* const in_values = buffer(dbl, inputs * lanes);
  llvm::Value* const out_columns = buffer(ptr, results);
  llvm::Value* const out_values = buffer(dbl, results * lanes);
  llvm::Value* const n = kernel.getArg(4);
  llvm::Value* const last = b.CreateSub(n, b.getInt64(1));
  llvm::Value* const lane_count = b.getInt64(lanes);

  emit_loop(b, b.getInt64(inputs), [&](llvm::Value* k) {
    llvm::Value* const source = b.CreateAlignedLoad(ptr, b.CreateInBoundsGEP(ptr, kernel.getArg(0), k), llvm::Align(8));
    llvm::Value* const column = b.CreateInBoundsGEP(dbl, in_values, b.CreateMul(k, lane_count));
    b.CreateAlignedStore(column, b.CreateInBoundsGEP(ptr, in_columns, k), llvm::Align(8));
    for (unsigned lane = 0; lane < lanes; ++lane) {
      llvm::Value* const point =
          b.CreateBinaryIntrinsic(llvm::Intrinsic::umin, b.CreateAdd(first, b.getInt64(lane)), last);
      llvm::Value* const value = b.CreateAlignedLoad(dbl, b.CreateInBoundsGEP(dbl, source, point), llvm::Align(8));
      b.CreateAlignedStore(value, b.CreateConstInBoundsGEP1_64(dbl, column, lane), llvm::Align(8));
    }
  });
  emit_loop(b, b.getInt64(results), [&](llvm::Value* r) {
    b.CreateAlignedStore(b.CreateInBoundsGEP(dbl, out_values, b.CreateMul(r, lane_count)),
                         b.CreateInBoundsGEP(ptr, out_columns, r), llvm::Align(8));
  });
  std::array<std::uint64_t, 3> const counts = block_counts(graph_);
  std::array<llvm::Value*, 3> blocks{};
  for (std::size_t block = 0, offset = 0; block < 3; offset += counts[block++])
    blocks[block] = b.CreateConstInBoundsGEP1_64(ptr, out_columns, offset);
  for (std::size_t segment = 0; segment < plan_->count; ++segment) {
    llvm::Function* const function = segment_function(*kernel.getParent(), link_, segment, lanes, width_);
    b.CreateCall(function, {in_columns, blocks[0], blocks[1], blocks[2], b.getInt64(0), carry})->setDoesNotThrow();
  }
  llvm::Value* const remaining = b.CreateSub(n, first);
  for (std::size_t block = 0, offset = 0; block < 3; offset += counts[block++]) {
    emit_loop(b, b.getInt64(counts[block]), [&](llvm::Value* r) {
      llvm::Value* const target =
          b.CreateAlignedLoad(ptr, b.CreateInBoundsGEP(ptr, kernel.getArg(1 + block), r), llvm::Align(8));
      llvm::Value* const row = b.CreateMul(b.CreateAdd(r, b.getInt64(offset)), lane_count);
      emit_loop(b, remaining, [&](llvm::Value* lane) {
        llvm::Value* const value =
            b.CreateAlignedLoad(dbl, b.CreateInBoundsGEP(dbl, out_values, b.CreateAdd(row, lane)), llvm::Align(8));
        b.CreateAlignedStore(value, b.CreateInBoundsGEP(dbl, target, b.CreateAdd(first, lane)), llvm::Align(8));
      });
    });
  }
}

KernelParts::KernelParts(rt::Graph<double> const& graph, std::string link, Width width, VectorVariant const* vectors,
                         std::size_t most_parts)
    : graph_(graph), link_(std::move(link)), width_(width), vectors_(vectors),
      plan_(std::make_shared<SegmentPlan const>(make_plan(graph))) {
  parts_ = plan_->count > 1 ? std::clamp<std::size_t>(most_parts, 1, plan_->count) : 1;
  std::uint64_t const columns = graph.input_count() + graph.results.size();
  padded_tail_ = plan_->count > 1 && width.lanes > 1 && columns * width.lanes * sizeof(double) <= padded_tail_bytes;
  // With a vector math library, lanes may round unlike one point alone: which
  // points take the lanes must then not follow the columns' addresses.
  auto const calls = [&](rt::Instruction const& i) { return rt::calls_library(graph, i); };
  aligned_lanes_ = width.lanes > 1 && (vectors == nullptr || std::ranges::none_of(graph.instructions, calls));
}

void KernelParts::emit(llvm::Module& module, std::size_t part) const {
  SegmentPlan const& plan = *plan_;
  unsigned const lanes = width_.lanes;
  llvm::LLVMContext& context = module.getContext();
  llvm::IRBuilder<> b(context);
  Body body(b, graph_, plan, module, vectors_, width_.register_bits);
  bool const prefetch = graph_.results.size() >= prefetch_streams;
  bool const segmented = plan.count > 1;
  // Each part defines a run of consecutive segments, at both widths.
  std::size_t const first = part * plan.count / parts_;
  std::size_t const last = (part + 1) * plan.count / parts_;
  if (segmented) {
    for (std::size_t segment = first; segment < last; ++segment) {
      std::array<unsigned, 2> const widths{lanes, 1};
      for (std::size_t kind = 0; kind < (lanes > 1 && !padded_tail_ ? 2u : 1u); ++kind) {
        unsigned const width = widths[kind];
        llvm::Function* const function = segment_function(module, link_, segment, width, width_);
        b.SetInsertPoint(llvm::BasicBlock::Create(context, "entry", function));
        body.emit(*function, width, function->getArg(4), function->getArg(5), lanes, segment,
                  prefetch && segment == 0 && width > 1);
        b.CreateRetVoid();
      }
    }
  }
  if (part != 0) return;

  llvm::Type* const ptr = b.getPtrTy();
  llvm::Type* const i64 = b.getInt64Ty();
  auto* const type = llvm::FunctionType::get(b.getVoidTy(), {ptr, ptr, ptr, ptr, i64}, false);
  auto* const kernel = llvm::Function::Create(type, llvm::Function::ExternalLinkage, link_, module);
  set_attributes(*kernel, width_);

  auto* const entry = llvm::BasicBlock::Create(context, "entry", kernel);
  auto* const tail = llvm::BasicBlock::Create(context, "tail", kernel);
  auto* const done = llvm::BasicBlock::Create(context, "done", kernel);
  b.SetInsertPoint(entry);
  llvm::Value* const carry =
      segmented ? b.CreateAlloca(llvm::ArrayType::get(b.getDoubleTy(), std::uint64_t{plan.carried} * lanes)) : nullptr;
  if (segmented) llvm::cast<llvm::AllocaInst>(carry)->setAlignment(llvm::Align(64));
  // One pass over `width` points at index i: the whole program inline, or a call per segment.
  auto pass = [&](unsigned width, llvm::Value* i, bool ahead) {
    if (!segmented) return body.emit(*kernel, width, i, nullptr, lanes, 0, ahead);
    for (std::size_t segment = 0; segment < plan.count; ++segment) {
      llvm::Function* const function = segment_function(module, link_, segment, width, width_);
      b.CreateCall(function, {kernel->getArg(0), kernel->getArg(1), kernel->getArg(2), kernel->getArg(3), i, carry})
          ->setDoesNotThrow();
    }
  };
  llvm::Value* const n = kernel->getArg(4);
  if (padded_tail_) {
    llvm::Value* const vector_end = b.CreateSub(n, b.CreateURem(n, b.getInt64(lanes)));
    auto* const loop = llvm::BasicBlock::Create(context, "vector", kernel, tail);
    b.CreateCondBr(b.CreateICmpNE(vector_end, b.getInt64(0)), loop, tail);
    b.SetInsertPoint(loop);
    llvm::PHINode* const i = b.CreatePHI(i64, 2);
    i->addIncoming(b.getInt64(0), entry);
    pass(lanes, i, prefetch);
    llvm::Value* const next = b.CreateNUWAdd(i, b.getInt64(lanes));
    i->addIncoming(next, b.GetInsertBlock());
    b.CreateCondBr(b.CreateICmpULT(next, vector_end), loop, tail);
    b.SetInsertPoint(tail);
    auto* const padded = llvm::BasicBlock::Create(context, "padded", kernel, done);
    b.CreateCondBr(b.CreateICmpULT(vector_end, n), padded, done);
    b.SetInsertPoint(padded);
    emit_padded_tail(b, *kernel, vector_end, carry);
    b.CreateBr(done);
    b.SetInsertPoint(done);
    b.CreateRetVoid();
    return;
  }
  // Points [0, head) and [vector_end, n) one at a time, those between in lanes.
  // The head brings the first result column to a whole vector's alignment:
  // vector loads and stores that straddle cache lines cost 512-bit code more
  // than its width gains where a short program streams its columns (Robertson's
  // value over columns 16 bytes past a 64-byte line: 3.2 ns per point in 8
  // lanes, 2.1 aligned, 2.5 in one lane). Columns of one NumPy array share
  // their offset whenever their length is a multiple of 8 points.
  llvm::Value* const head = aligned_lanes_ ? aligning_head(b, *kernel, n, block_counts(graph_), lanes) : b.getInt64(0);
  llvm::Value* const vector_end =
      lanes > 1 ? b.CreateSub(n, b.CreateURem(b.CreateSub(n, head), b.getInt64(lanes))) : b.getInt64(0);
  auto* const vectors = llvm::BasicBlock::Create(context, "vectors", kernel, tail);
  auto* const scalar = llvm::BasicBlock::Create(context, "scalar", kernel, done);
  b.CreateCondBr(b.CreateICmpNE(head, b.getInt64(0)), scalar, vectors);

  b.SetInsertPoint(vectors);
  if (lanes > 1) {
    auto* const loop = llvm::BasicBlock::Create(context, "vector", kernel, tail);
    b.CreateCondBr(b.CreateICmpULT(head, vector_end), loop, tail);
    b.SetInsertPoint(loop);
    llvm::PHINode* const i = b.CreatePHI(i64, 2);
    i->addIncoming(head, vectors);
    pass(lanes, i, prefetch);
    llvm::Value* const next = b.CreateNUWAdd(i, b.getInt64(lanes));
    i->addIncoming(next, b.GetInsertBlock());
    b.CreateCondBr(b.CreateICmpULT(next, vector_end), loop, tail);
  } else {
    b.CreateBr(tail);
  }

  b.SetInsertPoint(tail);
  b.CreateCondBr(b.CreateICmpULT(vector_end, n), scalar, done);

  // One scalar loop serves the head (then on to the lanes) and the tail.
  b.SetInsertPoint(scalar);
  llvm::PHINode* const i = b.CreatePHI(i64, 3);
  llvm::PHINode* const stop = b.CreatePHI(i64, 3);
  llvm::PHINode* const heading = b.CreatePHI(b.getInt1Ty(), 3);
  i->addIncoming(b.getInt64(0), entry);
  stop->addIncoming(head, entry);
  heading->addIncoming(b.getTrue(), entry);
  i->addIncoming(vector_end, tail);
  stop->addIncoming(n, tail);
  heading->addIncoming(b.getFalse(), tail);
  pass(1, i, false);
  llvm::Value* const next = b.CreateNUWAdd(i, b.getInt64(1));
  i->addIncoming(next, b.GetInsertBlock());
  stop->addIncoming(stop, b.GetInsertBlock());
  heading->addIncoming(heading, b.GetInsertBlock());
  auto* const finished = llvm::BasicBlock::Create(context, "finished", kernel, done);
  b.CreateCondBr(b.CreateICmpULT(next, stop), scalar, finished);
  b.SetInsertPoint(finished);
  b.CreateCondBr(heading, vectors, done);

  b.SetInsertPoint(done);
  b.CreateRetVoid();
}

}  // namespace zuv::jit
