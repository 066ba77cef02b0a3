/*
 * Feeds texts to parse() and checks the flat list of records it returns, or the error code. Small
 * inputs are rendered back to nested calls and compared with the expected tree, while
 * expect_well_formed checks the rules that hold for any parsed text. Later tests cover sharing of
 * leaves and operands, very deep and very long inputs, and random or mutated texts, for which only
 * the general rules and the permitted error codes can be checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <set>
#include <string>

#include "fuzz.h"
#include "libzuv/text/parse.h"

namespace zuv::rt::text {
namespace {

// The tree below a record as nested calls by operation name, leaves as written.
std::string render(ParsedSource const& parsed, std::uint64_t index) {
  // Recurses once per tree level and prints a shared record again at each use, so it suits small
  // texts only. The deep inputs further down are checked through their records instead.
  auto const& record = parsed.records[index];
  if (record.leaf_kind == LeafKind::name) return parsed.names[record.leaf];
  if (record.leaf_kind == LeafKind::number) return parsed.numbers[record.leaf];
  std::string out(info(record.op).name);
  std::uint32_t const operands[] = {record.a, record.b, record.c};
  for (int k = 0; k < arity(record.op); ++k) {
    out += k == 0 ? "(" : ", ";
    out += render(parsed, operands[k]);
  }
  out += ')';
  return out;
}

// What the equation builder relies on: post-order, operands within arity,
// leaves that select existing texts, each text once, numbers that read back.
void expect_well_formed(ParsedSource const& parsed) {
  // A failed ASSERT leaves only this function. A caller that must stop as well wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_LT(parsed.root, parsed.records.size());
  for (std::size_t i = 0; i < parsed.records.size(); ++i) {
    auto const& r = parsed.records[i];
    std::uint32_t const operands[] = {r.a, r.b, r.c};
    for (int k = 0; k < 3; ++k) {
      if (k < arity(r.op)) {
        // Operands come strictly before the record that uses them, so there are no cycles and one
        // forward pass can process the list.
        ASSERT_LT(operands[k], i) << "record " << i;
      } else {
        // Unused operand slots must hold none, so that stale indices cannot pass for operands.
        ASSERT_EQ(operands[k], none) << "record " << i;
      }
    }
    if (arity(r.op) == 0) {
      bool const name = r.leaf_kind == LeafKind::name;
      // The operation and the leaf kind say the same thing twice and must agree: var indexes
      // names, constant indexes numbers.
      ASSERT_EQ(r.op, name ? Op::var : Op::constant);
      ASSERT_LT(r.leaf, name ? parsed.names.size() : parsed.numbers.size());
    } else {
      ASSERT_EQ(r.leaf_kind, LeafKind::none);
    }
  }
  // A set drops duplicates, so equal sizes mean that no text is stored twice.
  EXPECT_EQ(std::set(parsed.names.begin(), parsed.names.end()).size(), parsed.names.size());
  EXPECT_EQ(std::set(parsed.numbers.begin(), parsed.numbers.end()).size(), parsed.numbers.size());
  for (auto const& number : parsed.numbers) {
    double value = 0.0;
    // The whole text must be consumed without a range error. "5." and "007" pass, while "1e999"
    // would give an error code and "2x" would leave the x unread.
    auto const [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    EXPECT_TRUE(ec == std::errc{} && end == number.data() + number.size()) << number;
  }
}

TEST(Parser, GoodTexts) {
  struct Case {
    std::string_view text;
    std::string_view tree;
  };
  // Subtraction, > and >=, == and != have no operation of their own. a > b swaps its sides, and a
  // != b becomes 1 - (a <= b) * (b <= a): for 2 and 2 that is 1 - 1 * 1 = 0, for 2 and 3 it is 1 -
  // 1 * 0 = 1. Powers group to the right and bind tighter than a minus on their left, so -x**2 at
  // x = 3 is -9. A function name without parentheses is an ordinary variable.
  Case const cases[] = {
      {"x", "x"},
      {" \t x\n", "x"},
      {"2", "2"},
      {"1e-3", "1e-3"},
      {".5", ".5"},
      {"5.", "5."},
      {"5.e3", "5.e3"},
      {"2.5E+7", "2.5E+7"},
      {"007", "007"},
      {"5e-324", "5e-324"},
      {"inf", "inf"},
      {"-nan", "neg(nan)"},
      {"x_1 + _y", "add(x_1, _y)"},
      {"x + y*z", "add(x, mul(y, z))"},
      {"x*y + z", "add(mul(x, y), z)"},
      {"x - y", "add(x, neg(y))"},
      {"x - y - z", "add(add(x, neg(y)), neg(z))"},
      {"x / y / z", "div(div(x, y), z)"},
      {"x*(y+z)", "mul(x, add(y, z))"},
      {"((x))", "x"},
      {"-x**2", "neg(pow(x, 2))"},
      {"-x^2", "neg(pow(x, 2))"},
      {"2**-x", "pow(2, neg(x))"},
      {"2**3**4", "pow(2, pow(3, 4))"},
      {"2^3**4", "pow(2, pow(3, 4))"},
      {"2**-x**2", "pow(2, neg(pow(x, 2)))"},
      {"-2**-x*3", "mul(neg(pow(2, neg(x))), 3)"},
      {"a * -b + c", "add(mul(a, neg(b)), c)"},
      {"(-x)**2", "pow(neg(x), 2)"},
      {"+x", "x"},
      {"--x", "neg(neg(x))"},
      {"-+-x", "neg(neg(x))"},
      {"x - -1", "add(x, neg(neg(1)))"},
      {"a < b", "lt(a, b)"},
      {"a <= b", "le(a, b)"},
      {"a > b", "lt(b, a)"},
      {"a >= b", "le(b, a)"},
      {"a == b", "mul(le(a, b), le(b, a))"},
      {"a != b", "add(1, neg(mul(le(a, b), le(b, a))))"},
      {"x + 1 < y * 2", "lt(add(x, 1), mul(y, 2))"},
      {"-x < -y", "lt(neg(x), neg(y))"},
      {"(a < b) < c", "lt(lt(a, b), c)"},
      {"sin(x)", "sin(x)"},
      {"sin (x)", "sin(x)"},
      {"sin(cos(x))", "sin(cos(x))"},
      {"neg(x) + abs(x) + sign(x)", "add(add(neg(x), abs(x)), sign(x))"},
      {"atan2(y, x)", "atan2(y, x)"},
      {"hypot(3, 4)**2", "pow(hypot(3, 4), 2)"},
      {"add(x, 1) - mul(x, 2)", "add(add(x, 1), neg(mul(x, 2)))"},
      {"max(a < b, c)", "max(lt(a, b), c)"},
      {"select(x < 0, -x, x)", "select(lt(x, 0), neg(x), x)"},
      {"select(a < b, c >= d, e)", "select(lt(a, b), le(d, c), e)"},
      {"sin", "sin"},
      {"sin + select", "add(sin, select)"},
      {"erf(x) * log10(y) / cbrt(z)", "div(mul(erf(x), log10(y)), cbrt(z))"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    auto const parsed = parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << message(parsed.error());
    // Goes before render, which follows operand indices without checking them.
    expect_well_formed(*parsed);
    EXPECT_EQ(render(*parsed, parsed->root), c.tree);
  }
}

TEST(Parser, EveryFunctionByItsName) {
  for (std::size_t i = 0; i < op_count; ++i) {
    auto const op = static_cast<Op>(i);
    // Leaves have no arguments, and lt and le can be written only as < and <=; their names are
    // refused as functions.
    if (arity(op) == 0 || op == Op::lt || op == Op::le) continue;
    char const* arguments[] = {"(x)", "(x, y)", "(x, y, z)"};
    // The arity picks the argument list: one argument takes index 0, three take index 2. The
    // spacing matches what render writes, so the text serves as its own expected tree.
    auto const text = std::string(info(op).name) + arguments[arity(op) - 1];
    SCOPED_TRACE(text);
    auto const parsed = parse(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(render(*parsed, parsed->root), text);
  }
}

TEST(Parser, BadTexts) {
  struct Case {
    std::string_view text;
    errc code;
  };
  using enum errc;
  // Where a text has two errors, the table fixes which one is reported. "foo(" is an unknown
  // function before it is an unclosed call, and "sin(x, y" has a wrong argument count before it
  // lacks its parenthesis. Comparisons do not chain without parentheses. Numbers outside the range
  // of double are refused at both ends: "1e-400" fails here, while "5e-324" is among the good
  // texts. The text with a zero byte needs its explicit length, or it would end after the x.
  Case const cases[] = {
      {"", bad_syntax},
      {"   ", bad_syntax},
      {"x +", bad_syntax},
      {"+", bad_syntax},
      {"(x", bad_syntax},
      {"x)", bad_syntax},
      {"()", bad_syntax},
      {"x y", bad_syntax},
      {"2x", bad_syntax},
      {"2_", bad_syntax},
      {"2.x", bad_syntax},
      {"1.2.3", bad_syntax},
      {"x.", bad_syntax},
      {"1e", bad_syntax},
      {"1e+", bad_syntax},
      {"1ex", bad_syntax},
      {".", bad_syntax},
      {"0x10", bad_syntax},
      {"1e999", bad_syntax},
      {"1e-400", bad_syntax},
      {"x **", bad_syntax},
      {"x ** * y", bad_syntax},
      {"x // y", bad_syntax},
      {"x % 2", bad_syntax},
      {"a < b < c", bad_syntax},
      {"a == b != c", bad_syntax},
      {"a < b + c > d", bad_syntax},
      {"a <> b", bad_syntax},
      {"a = b", bad_syntax},
      {"a === b", bad_syntax},
      {"!a", bad_syntax},
      {"x, y", bad_syntax},
      {"(x, y)", bad_syntax},
      {"max(1,)", bad_syntax},
      {"max(,1)", bad_syntax},
      {"sin x", bad_syntax},
      {"sin(x", bad_syntax},
      {"x $", bad_syntax},
      {"\xc3\xa9", bad_syntax},
      {std::string_view("x\0y", 3), bad_syntax},
      {"foo(x)", unknown_function},
      {"foo(", unknown_function},
      {"Sin(x)", unknown_function},
      {"lt(a, b)", unknown_function},
      {"le(a, b)", unknown_function},
      {"var(x)", unknown_function},
      {"constant(1)", unknown_function},
      {"seed(0)", unknown_function},
      {"inf(x)", unknown_function},
      {"sin()", wrong_argument_count},
      {"max( )", wrong_argument_count},
      {"sin(x, y)", wrong_argument_count},
      {"sin(x, y", wrong_argument_count},
      {"atan2(x)", wrong_argument_count},
      {"select(a, b)", wrong_argument_count},
      {"select(a, b, c, d)", wrong_argument_count},
      {"hypot(1, 2, 3)", wrong_argument_count},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    auto const parsed = parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << render(*parsed, parsed->root);
    EXPECT_EQ(parsed.error(), c.code) << message(parsed.error());
  }
}

TEST(Parser, TextsAndLeavesAppearOnce) {
  auto const parsed = parse("x*y + x + 1 + 1.0 + 1 + y");
  ASSERT_TRUE(parsed.has_value());
  // Texts are kept in order of first use and compared as written: "1" and "1.0" are equal in value
  // but stay separate, while the second "1" adds nothing.
  EXPECT_EQ(parsed->names, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(parsed->numbers, (std::vector<std::string>{"1", "1.0"}));
  auto const twice = parse("x + x");
  ASSERT_TRUE(twice.has_value());
  ASSERT_EQ(twice->records.size(), 2u);
  // Both operands point to record 0, the only x. An operation leaves its leaf index at 0, which
  // means nothing while the leaf kind is none.
  EXPECT_EQ(twice->records[1], (ParseRecord{Op::add, 0, 0, none, 0, LeafKind::none}));
}

// Equality refers to both sides twice instead of copying them.
TEST(Parser, EqualitySharesItsOperands) {
  auto const parsed = parse("sin(x) != y");
  ASSERT_TRUE(parsed.has_value());
  auto const& r = parsed->records;
  // The root is add(1, neg(mul(...))), so the product is reached through the second operand of the
  // sum and then the first operand of the neg.
  auto const& sum = r[parsed->root];
  ASSERT_EQ(sum.op, Op::add);
  EXPECT_EQ(r[sum.a].leaf_kind, LeafKind::number);
  EXPECT_EQ(parsed->numbers[r[sum.a].leaf], "1");
  auto const& product = r[r[sum.b].a];
  ASSERT_EQ(product.op, Op::mul);
  auto const& ab = r[product.a];
  auto const& ba = r[product.b];
  // The two comparisons are le(sin(x), y) and le(y, sin(x)). Equal indices, crossed over, prove
  // that they use the same records and not equal copies.
  EXPECT_EQ(ab.a, ba.b);
  EXPECT_EQ(ab.b, ba.a);
  EXPECT_EQ(r[ab.a].op, Op::sin);
  EXPECT_EQ(r.size(), 9u);  // x, sin, y, two le, mul, neg, 1, add: no copies
}

// Random token soup: whatever parses must be well formed, nothing may crash.
TEST(Parser, RandomTokenSequences) {
  std::string_view const tokens[] = {"x", "y", "1", "2.5", "(", ")", ",", "+", "-", "*", "/", "**", "^",
                                     "<", ">=", "==", "!=", "sin(", "max(", "select(", " ", "e", "."};
  // A fixed seed gives the same texts on each run.
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(tokens) - 1);
  int parsed_count = 0;
  for (int round = 0; round < 50'000; ++round) {
    std::string text;
    // Lengths go round from 0 to 13 tokens, so the empty text comes up too.
    for (int length = round % 14; length > 0; --length) text += tokens[pick(random)];
    auto const parsed = parse(text);
    if (!parsed) continue;
    ++parsed_count;
    SCOPED_TRACE(text);
    expect_well_formed(*parsed);
  }
  // Guards against a token mix so poor that almost nothing parses and the checks above hardly run.
  EXPECT_GT(parsed_count, 100);
}

std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// The pieces may be views of temporary strings, as the results of repeat are at the calls below.
// Those live until the end of the full expression, and the bytes are copied here before that.
std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto piece : pieces) out += piece;
  return out;
}

// No recursion: depth costs memory, never stack.
TEST(Parser, DeepNesting) {
  constexpr int depth = 100'000;
  auto const parens = parse(concat({repeat("(", depth), "x", repeat(")", depth)}));
  ASSERT_TRUE(parens.has_value());
  // Parentheses only group and leave no record, so just x remains.
  EXPECT_EQ(parens->records.size(), 1u);

  // Three ways to be unbalanced at full depth: never closed, never given an operand, and closed
  // without being opened.
  EXPECT_EQ(parse(concat({repeat("(", depth), "x"})).error(), errc::bad_syntax);
  EXPECT_EQ(parse(repeat("(", depth)).error(), errc::bad_syntax);
  EXPECT_EQ(parse(concat({"x", repeat(")", depth)})).error(), errc::bad_syntax);

  auto const minus = parse(concat({repeat("-", depth), "x"}));
  ASSERT_TRUE(minus.has_value());
  // x is record 0 and each minus adds one neg on top of it, so the outermost minus is the last
  // record, at index 100000.
  ASSERT_EQ(minus->records.size(), depth + 1u);
  EXPECT_EQ(minus->records[minus->root].op, Op::neg);
  EXPECT_EQ(minus->root, depth);

  auto const calls = parse(concat({repeat("sin(", depth), "x", repeat(")", depth)}));
  ASSERT_TRUE(calls.has_value());
  EXPECT_EQ(calls->records.size(), depth + 1u);

  // All 100001 uses of x share record 0, and each ** adds one pow.
  auto const tower = parse(concat({"x", repeat("**x", depth)}));
  ASSERT_TRUE(tower.has_value());
  expect_well_formed(*tower);
  // Right-associative: the last power is built first, the root has x as its base.
  EXPECT_EQ(tower->records[tower->root].a, 0u);
  EXPECT_EQ(tower->records[tower->records[tower->root].b].op, Op::pow);
}

TEST(Parser, LongSum) {
  constexpr int terms = 100'000;
  std::string text = "x0";
  for (int i = 1; i < terms; ++i) {
    text += " + x";
    text += std::to_string(i);
  }
  auto const parsed = parse(text);
  ASSERT_TRUE(parsed.has_value());
  expect_well_formed(*parsed);
  EXPECT_EQ(parsed->names.size(), std::size_t{terms});
  // 100000 different names give as many leaves, and joining them takes 99999 additions, 199999
  // records in all. In post-order the last addition is the root.
  EXPECT_EQ(parsed->records.size(), 2u * terms - 1);
  EXPECT_EQ(parsed->root, parsed->records.size() - 1);
  // Left-associative: the root's second operand is the last term.
  EXPECT_EQ(parsed->names[parsed->records[parsed->records[parsed->root].b].leaf], "x99999");
}

// ---- Mutation fuzzing: real texts changed a few bytes or tokens at a time,
// and random bytes. Every text is refused with one of the parser's codes or
// parses into well-formed records whose count is linear in the text.

std::string_view const fuzz_seeds[] = {
    "x",
    "x*y + z",
    "-x**2 + 2**-y**2 - 3.5e-3 / (z - 1)",
    "select(x < 0, -x, x) * sin(y)^2",
    "atan2(y, x) + hypot(x, 4) - max(a <= b, min(c, d))",
    "a == b",
    "sin(x) != cos(y)",
    "exp(log(x + 1e300)) - sqrt(abs(nan)) * inf",
    "((((a)))) >= .5 * 5. - 007",
    "erf(cbrt(tanh(asinh(acosh(atanh(sinh(cosh(tan(asin(acos(atan(log10(sign(neg(x)))))))))))))))",
};

// The zero byte needs an explicit length, since a view made from the bare literal would be empty.
// The last two entries bring in bytes outside ASCII.
std::string_view const fuzz_tokens[] = {"x", "y", "1", "2.5", "1e308", "(", ")", ",", "+", "-", "*", "/", "**", "^",
                                        "<", "<=", ">", ">=", "==", "!=", "sin(", "atan2(", "select(", "nan", "inf",
                                        " ", "\t", "e", "E+", ".", "_", std::string_view("\0", 1), "\xff", "\xc3\xa9"};

// Applies one of seven random changes and returns the new text. The generator is passed by
// reference, so repeated calls go on through one random sequence.
std::string mutate(std::string text, std::mt19937_64& rng) {
  // May return the end of the text, which insert, erase and substr all accept as a position.
  auto const at = [&] { return text.empty() ? std::size_t{0} : rng() % (text.size() + 1); };
  // A run is 1 to 8 characters, cut off at the end of the text. In a text of 5, a run from 3 has
  // at most 2 characters, and from 5 it is empty.
  auto const run = [&](std::size_t from) { return std::min<std::size_t>(1 + rng() % 8, text.size() - from); };
  switch (rng() % 7) {
    case 0:  // one byte, mostly printable
      // Three draws in four give a printable byte from 32 to 126, the rest any byte. The empty
      // text is left alone, as there is no index to draw.
      if (!text.empty()) text[rng() % text.size()] = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 32 + rng() % 95);
      break;
    case 1:  // a token
      text.insert(at(), fuzz_tokens[rng() % std::size(fuzz_tokens)]);
      break;
    case 2: {  // drop a run
      std::size_t const from = at();
      text.erase(from, run(from));
      break;
    }
    case 3: {  // repeat a run
      std::size_t const from = at();
      // substr makes a copy first, so the text is not read while it is being changed.
      text.insert(from, text.substr(from, run(from)));
      break;
    }
    case 4: {  // a run of another text
      std::string_view const donor = fuzz_seeds[rng() % std::size(fuzz_seeds)];
      std::size_t const from = rng() % donor.size();
      // The start lies inside the donor, so at least one character is inserted; substr stops at
      // the donor's end if fewer than 12 remain.
      text.insert(at(), donor.substr(from, 1 + rng() % 12));
      break;
    }
    case 5: {  // deep nesting, closed or not
      std::string_view const opener[] = {"(", "-", "sin(", "max(x, ", "x**"};
      std::size_t const k = rng() % std::size(opener);
      int const depth = 1 + static_cast<int>(rng() % 3000);
      // Only openers that end in a parenthesis are closed. "-" and "x**" need no closing, and
      // "max(x, " ends in a space, so its calls stay open. At a depth of 3000 those alone make
      // 21001 characters.
      std::string const inner = repeat(opener[k], depth) + "x" + (opener[k].back() == '(' ? repeat(")", depth) : "");
      text.insert(at(), inner);
      break;
    }
    default:  // truncate
      // Always cuts at least one character from a text that has any; the check avoids a remainder
      // by zero.
      text.resize(text.empty() ? 0 : rng() % text.size());
  }
  return text;
}

// Gathered over all rounds, so that the test can check at its end that the random texts reached
// both outcomes.
struct Outcomes {
  int parsed = 0;
  std::set<errc> refusals;
};

void expect_parsed_or_refused(std::string_view text, Outcomes& outcomes) {
  auto const parsed = parse(text);
  if (!parsed) {
    errc const code = parsed.error();
    // Any other code fails the test, so the set of refusals can hold three codes at most.
    ASSERT_TRUE(code == errc::bad_syntax || code == errc::unknown_function || code == errc::wrong_argument_count)
        << message(code);
    outcomes.refusals.insert(code);
    return;
  }
  ++outcomes.parsed;
  // Without the wrapper a failed check would end expect_well_formed only, and this function would
  // carry on with the broken records.
  ASSERT_NO_FATAL_FAILURE(expect_well_formed(*parsed));
  // a != b, the densest form, makes eight records of four characters.
  ASSERT_LE(parsed->records.size(), 2 * text.size());
}

TEST(Fuzz, MutatedAndRandomTextsParseOrAreRefused) {
  std::mt19937_64 rng(fuzz::seed(20261215));
  Outcomes outcomes;
  for (int round = 0, n = fuzz::cases(20'000); round < n; ++round) {
    std::string text(fuzz_seeds[rng() % std::size(fuzz_seeds)]);
    // One to four changes build on each other, so later ones may cut or repeat what earlier ones
    // inserted.
    for (int k = 0, changes = 1 + static_cast<int>(rng() % 4); k < changes; ++k) text = mutate(std::move(text), rng);
    // Nested insertions can make a text many thousands of characters long, so the trace shows only
    // the first 400.
    SCOPED_TRACE(text.size() < 400 ? text : text.substr(0, 400) + "...");
    ASSERT_NO_FATAL_FAILURE(expect_parsed_or_refused(text, outcomes)) << "round " << round;
  }
  for (int round = 0, n = fuzz::cases(2'000); round < n; ++round) {
    // Texts of 0 to 63 bytes that start from no seed; half of the draws are printable and the
    // others may be any byte.
    std::string text(rng() % 64, '\0');
    for (char& c : text) c = static_cast<char>(rng() % 2 ? 32 + rng() % 95 : rng() % 256);
    ASSERT_NO_FATAL_FAILURE(expect_parsed_or_refused(text, outcomes)) << "random round " << round;
  }
  // Every kind of refusal is met, and many mutated texts still parse.
  EXPECT_EQ(outcomes.refusals.size(), 3u);
  // The bound follows the number of rounds: if fuzz::cases returns 20000, more than 2000 texts
  // must parse, counting those from the random bytes.
  EXPECT_GT(outcomes.parsed, fuzz::cases(20'000) / 10);
}

}  // namespace
}  // namespace zuv::rt::text
