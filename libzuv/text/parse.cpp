/*
 * Turns infix text into post-order records in one left-to-right pass, using two stacks in place of
 * recursion. The main loop alternates between reading an operand and reading what may follow one,
 * and a single flag says which is due. Operands are kept as record indices on one stack, while
 * operators and open groups wait on the other until something that binds less tightly, a closing
 * parenthesis, a comma or the end applies them. Records are appended after the operands they use,
 * so indices point backwards.
 */
#include "libzuv/text/parse.h"

#include <charconv>
#include <cstddef>
#include <optional>
#include <unordered_map>

namespace zuv::rt::text {
namespace {

// Every byte of text yields at most three records (`!=` yields six for two),
// so this keeps record indices below `none`.
constexpr std::size_t max_text = std::size_t{1} << 30;

// Plain ASCII ranges keep these tests free of the locale and of the undefined behaviour <cctype>
// has for negative chars. Other bytes fall in no class and end as bad_syntax.
constexpr bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
constexpr bool is_name_start(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_'; }
constexpr bool is_name_char(char ch) { return is_name_start(ch) || is_digit(ch); }
constexpr bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

// Pending operators, and the groups they stand in: the whole text, a
// parenthesis or a call's argument list.
enum class Tok : std::uint8_t { add, sub, mul, div, pow, neg, lt, le, gt, ge, eq, ne, group, call };

struct Pending {
  Tok tok;
  Op function = Op::constant;  // call: the operation it builds
  std::uint32_t arguments = 0;  // call: arguments completed so far
  bool compared = false;        // group or call: this operand already holds a comparison
};

// A higher number binds tighter. neg sits between mul and pow, so -a*b negates a first, while in
// -x**2 the power is applied before the sign.
constexpr int precedence(Tok tok) {
  switch (tok) {
    case Tok::lt: case Tok::le: case Tok::gt: case Tok::ge: case Tok::eq: case Tok::ne: return 1;
    case Tok::add: case Tok::sub: return 2;
    case Tok::mul: case Tok::div: return 3;
    case Tok::neg: return 4;
    case Tok::pow: return 5;
    case Tok::group: case Tok::call: return 0;
  }
  return 0;
}

constexpr bool is_group(Tok tok) { return tok == Tok::group || tok == Tok::call; }

// The operations callable by name; the comparisons are spelled < and <=.
std::optional<Op> function_named(std::string_view word) {
  for (std::size_t i = 0; i < op_count; ++i) {
    auto const op = static_cast<Op>(i);
    if (op_table[i].name == word && callable(op)) return op;
  }
  return std::nullopt;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<ParsedSource, errc> run() {
    if (text_.size() > max_text) return std::unexpected(errc::bad_syntax);
    // The group for the whole text stays at the bottom: close() refuses to pop it, so
    // pending_.back() is valid throughout the parse.
    pending_.push_back({Tok::group});
    for (;;) {
      skip_space();
      auto const step = want_operand_ ? operand() : after_operand();
      if (!step) return std::unexpected(step.error());
      if (*step) break;
    }
    // Each operand pushes one index and each binary operator replaces two by one, so exactly one
    // index is left here.
    out_.root = operands_.back();
    return std::move(out_);
  }

 private:
  using Step = std::expected<bool, errc>;  // true: the text is complete

  bool at_end() const { return pos_ == text_.size(); }
  // The '\0' given at the end matches no character tested for, so callers need no separate end
  // check. after_operand() asks at_end() instead, so a NUL byte inside the text is refused rather
  // than taken as the end.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void skip_space() {
    while (!at_end() && is_space(text_[pos_])) ++pos_;
  }
  void skip_digits() {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }

  // Where an operand starts: a prefix sign, "(", a number, a name or a call.
  Step operand() {
    char const ch = peek();
    if (ch == '-') {
      ++pos_;
      // Pushed without calling reduce: in 2**-x the pending power must wait, since its right
      // operand is the negated x.
      pending_.push_back({Tok::neg});
    } else if (ch == '+') {
      ++pos_;
    } else if (ch == '(') {
      ++pos_;
      pending_.push_back({Tok::group});
    } else if (ch == ')' && pending_.back().tok == Tok::call && pending_.back().arguments == 0) {
      // An empty list such as sin() is a wrong count, whereas a ")" after a comma falls through to
      // bad_syntax.
      return std::unexpected(errc::wrong_argument_count);
    } else if (is_digit(ch) || ch == '.') {
      auto const index = number();
      if (!index) return std::unexpected(index.error());
      operands_.push_back(*index);
      want_operand_ = false;
    } else if (is_name_start(ch)) {
      return word();
    } else {
      return std::unexpected(errc::bad_syntax);
    }
    return false;
  }

  Step word() {
    auto const start = pos_;
    while (!at_end() && is_name_char(text_[pos_])) ++pos_;
    auto const name = text_.substr(start, pos_ - start);
    // Spaces may stand between a function's name and its parenthesis, so the choice between call
    // and symbol waits until they are skipped.
    skip_space();
    if (peek() == '(') {
      auto const op = function_named(name);
      if (!op) return std::unexpected(errc::unknown_function);
      ++pos_;
      // want_operand_ stays true, because the first argument comes next.
      pending_.push_back({Tok::call, *op});
      return false;
    }
    bool const number = name == "inf" || name == "nan";
    operands_.push_back(leaf(name, number ? LeafKind::number : LeafKind::name));
    want_operand_ = false;
    return false;
  }

  // After an operand: a binary operator, ")", "," or the end of the text.
  Step after_operand() {
    if (at_end()) {
      // Level 1 is the lowest an operator has, so this applies everything back to the innermost
      // group. If that is not the bottom one, a parenthesis was left open.
      reduce(1, false);
      if (pending_.size() != 1) return std::unexpected(errc::bad_syntax);
      return true;
    }
    if (peek() == ')') {
      ++pos_;
      return close();
    }
    if (peek() == ',') {
      ++pos_;
      return next_argument();
    }
    auto const tok = binary_operator();
    if (!tok) return std::unexpected(errc::bad_syntax);
    int const level = precedence(*tok);
    // Must run before the new operator is pushed. In a - b - c the second minus applies the first;
    // in a ** b ** c the first power stays pending, so b ** c is built first.
    reduce(level, *tok == Tok::pow);
    if (level == 1) {
      // After a reduce at level 1 the top is a group. The flag belongs to that group, so a < b < c
      // is refused but (a < b) < c is accepted. The reference is finished with before the push
      // below, which may reallocate the stack.
      auto& group = pending_.back();
      if (group.compared) return std::unexpected(errc::bad_syntax);
      group.compared = true;
    }
    pending_.push_back({*tok});
    want_operand_ = true;
    return false;
  }

  std::optional<Tok> binary_operator() {
    struct Spelling {
      std::string_view text;
      Tok tok;
    };
    // Two-character spellings first, so "**" is not read as "*".
    static constexpr Spelling spellings[] = {
        {"**", Tok::pow}, {"<=", Tok::le}, {">=", Tok::ge}, {"==", Tok::eq}, {"!=", Tok::ne}, {"+", Tok::add},
        {"-", Tok::sub},  {"*", Tok::mul}, {"/", Tok::div}, {"^", Tok::pow}, {"<", Tok::lt},  {">", Tok::gt},
    };
    auto const rest = text_.substr(pos_);
    for (auto const& spelling : spellings) {
      if (rest.starts_with(spelling.text)) {
        pos_ += spelling.text.size();
        return spelling.tok;
      }
    }
    return std::nullopt;
  }

  // Applies the pending operators that bind at least as tightly as an
  // incoming one of this level (more tightly, for a right-associative one).
  void reduce(int level, bool right) {
    while (!is_group(pending_.back().tok)) {
      int const top = precedence(pending_.back().tok);
      if (top < level || (top == level && right)) break;
      auto const tok = pending_.back().tok;
      pending_.pop_back();
      apply(tok);
    }
  }

  Step close() {
    reduce(1, false);
    if (pending_.size() == 1) return std::unexpected(errc::bad_syntax);
    auto const group = pending_.back();
    pending_.pop_back();
    if (group.tok == Tok::call) {
      // Commas count the completed arguments and the last one has no comma after it, hence the +
      // 1: add(a, b) arrives with arguments == 1 and 1 + 1 matches arity 2.
      if (group.arguments + 1 != arity(group.function)) return std::unexpected(errc::wrong_argument_count);
      call(group.function);
    }
    return false;
  }

  Step next_argument() {
    reduce(1, false);
    auto& group = pending_.back();
    if (group.tok != Tok::call) return std::unexpected(errc::bad_syntax);
    // A comma promises one more argument, so add(a, b, c) fails at its second comma, where the
    // count reaches 2, before c is read.
    if (++group.arguments >= arity(group.function)) return std::unexpected(errc::wrong_argument_count);
    group.compared = false;
    want_operand_ = true;
    return false;
  }

  void call(Op op) {
    std::uint32_t args[3] = {none, none, none};
    // The last argument is on top of the stack, so the slots fill from right to left. Slots beyond
    // the arity keep none, and the array limits the arity to three.
    for (auto i = arity(op); i-- > 0;) args[i] = pop_operand();
    operands_.push_back(node(op, args[0], args[1], args[2]));
  }

  std::expected<std::uint32_t, errc> number() {
    auto const start = pos_;
    skip_digits();
    bool digits = pos_ > start;
    if (peek() == '.') {
      ++pos_;
      auto const fraction = pos_;
      skip_digits();
      digits = digits || pos_ > fraction;
    }
    if (!digits) return std::unexpected(errc::bad_syntax);
    if (peek() == 'e' || peek() == 'E') {
      auto const mark = pos_++;
      if (peek() == '+' || peek() == '-') ++pos_;
      auto const exponent = pos_;
      skip_digits();
      // An incomplete exponent leaves the `e` to be refused as a letter below.
      if (pos_ == exponent) pos_ = mark;
    }
    if (is_name_char(peek()) || peek() == '.') return std::unexpected(errc::bad_syntax);
    auto const literal = text_.substr(start, pos_ - start);
    double value = 0.0;
    // The value is discarded: this only proves that the literal reads back as a double. The record
    // keeps the text, so 1 and 1.0 become separate leaves.
    auto const [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (ec != std::errc{} || end != literal.data() + literal.size()) return std::unexpected(errc::bad_syntax);
    return leaf(literal, LeafKind::number);
  }

  std::uint32_t append(ParseRecord const& record) {
    out_.records.push_back(record);
    return static_cast<std::uint32_t>(out_.records.size() - 1);
  }

  std::uint32_t node(Op op, std::uint32_t a, std::uint32_t b = none, std::uint32_t c = none) {
    return append({op, a, b, c});
  }

  // One record per distinct text; later uses refer back to it.
  std::uint32_t leaf(std::string_view literal, LeafKind kind) {
    auto& seen = kind == LeafKind::name ? names_ : numbers_;
    auto const found = seen.find(literal);
    if (found != seen.end()) return found->second;
    auto& texts = kind == LeafKind::name ? out_.names : out_.numbers;
    // Copies the text, so the result outlives the source. The map keys remain views of the source
    // or of a string constant, not of these strings, which may move as the vector grows.
    texts.emplace_back(literal);
    auto const index = append({kind == LeafKind::name ? Op::var : Op::constant, none, none, none,
                               static_cast<std::uint32_t>(texts.size() - 1), kind});
    seen.emplace(literal, index);
    return index;
  }

  // The stack must not be empty. That holds because operators are applied only after an operand
  // has been read.
  std::uint32_t pop_operand() {
    auto const index = operands_.back();
    operands_.pop_back();
    return index;
  }

  std::uint32_t equal(std::uint32_t a, std::uint32_t b) {
    // With a and b at records 0 and 1 this appends le(0, 1) as 2, le(1, 0) as 3 and mul(2, 3) as
    // 4. Separate statements fix that order, which C++ leaves open for function arguments.
    auto const ab = node(Op::le, a, b);
    auto const ba = node(Op::le, b, a);
    return node(Op::mul, ab, ba);
  }

  // Builds the records of one pending operator from the operands it takes.
  void apply(Tok tok) {
    if (tok == Tok::neg) {
      operands_.push_back(node(Op::neg, pop_operand()));
      return;
    }
    // The right operand was pushed last, so it comes off first; swapping these two lines would
    // turn a / b into b / a.
    auto const b = pop_operand();
    auto const a = pop_operand();
    std::uint32_t result = none;
    switch (tok) {
      case Tok::add: result = node(Op::add, a, b); break;
      case Tok::sub: result = node(Op::add, a, node(Op::neg, b)); break;
      case Tok::mul: result = node(Op::mul, a, b); break;
      case Tok::div: result = node(Op::div, a, b); break;
      case Tok::pow: result = node(Op::pow, a, b); break;
      case Tok::lt: result = node(Op::lt, a, b); break;
      case Tok::le: result = node(Op::le, a, b); break;
      case Tok::gt: result = node(Op::lt, b, a); break;
      case Tok::ge: result = node(Op::le, b, a); break;
      case Tok::eq: result = equal(a, b); break;
      case Tok::ne: {
        // For x != y at records 0 and 1, equal() takes 2 to 4, the negation 5, the literal 6 and
        // the sum 7. A "1" already used in the text is shared instead of appended.
        auto const negated = node(Op::neg, equal(a, b));
        result = node(Op::add, leaf("1", LeafKind::number), negated);
        break;
      }
      case Tok::neg: case Tok::group: case Tok::call: break;
    }
    operands_.push_back(result);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // Also tells the two meanings of "-" apart: a sign while true, a subtraction while false.
  bool want_operand_ = true;
  ParsedSource out_;
  std::unordered_map<std::string_view, std::uint32_t> names_;    // text -> leaf record
  std::unordered_map<std::string_view, std::uint32_t> numbers_;  // text -> leaf record
  std::vector<std::uint32_t> operands_;
  std::vector<Pending> pending_;
};

}  // namespace

std::expected<ParsedSource, errc> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace zuv::rt::text
