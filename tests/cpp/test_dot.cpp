/*
 * Tests the DOT text that to_dot makes from a graph's edges and one DotNode per described vertex.
 * The Dot tests look for exact pieces of that text. The DotRenders tests pass it through temporary
 * files to the Graphviz dot program and check its exit status, its error output and the SVG. Both
 * groups build their graphs with make_edges, apart from one default-constructed graph, and both
 * cover the live and the full scope.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <tuple>

#include "libzuv/dot/dot.h"

namespace zuv::rt {
namespace {

// (node, operand, position), sorted by node as a graph's edges are.
GraphEdges make_edges(std::vector<std::tuple<std::size_t, std::size_t, unsigned>> const& list, std::size_t vertices) {
  // The edge pairs and their positions go to Boost as two parallel sequences, so entry i of one
  // must belong to entry i of the other.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::vector<unsigned> positions;
  for (auto const& [node, operand, position] : list) {
    pairs.emplace_back(node, operand);
    positions.push_back(position);
  }
  // edges_are_sorted is a promise by the caller, not a request to sort: a list out of order by
  // node would give a graph with wrong adjacency.
  return GraphEdges(boost::edges_are_sorted, pairs.begin(), pairs.end(), positions.begin(), vertices);
}

// x / 2 is the result; sin(x) is left over from another program.
struct Sample {
  GraphEdges edges = make_edges({{2, 0, 0}, {2, 1, 1}, {3, 0, 0}}, 4);
  // Indexed by vertex. A false first flag marks a node that live scope drops and full scope fades;
  // the second flag turns on position labels for the node's operand edges.
  std::vector<DotNode> nodes = {
      {"0: x", "box", true, false},
      {"1: 2", "box", true, false},
      {"2: /", "doubleoctagon", true, true},
      {"3: sin", "ellipse", false, false},
  };
};

bool contains(std::string const& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(Dot, LiveScopeDrawsLiveNodesAndTheirEdges) {
  Sample const sample;
  auto const dot = to_dot(sample.edges, sample.nodes, Scope::live);
  EXPECT_TRUE(dot.starts_with("digraph zuv {\n"));
  EXPECT_TRUE(dot.ends_with("}\n"));
  EXPECT_TRUE(contains(dot, "n0 [label=\"0: x\", shape=\"box\"];"));
  EXPECT_TRUE(contains(dot, "n2 [label=\"2: /\", shape=\"doubleoctagon\"];"));
  EXPECT_TRUE(contains(dot, "n2 -> n0 [label=\"0\"];"));
  EXPECT_TRUE(contains(dot, "n2 -> n1 [label=\"1\"];"));
  // Searching for the bare name covers both the node's own line and its edge to n0.
  EXPECT_FALSE(contains(dot, "n3"));
}

TEST(Dot, AllScopeFadesWhatFeedsNoResult) {
  Sample const sample;
  auto const dot = to_dot(sample.edges, sample.nodes, Scope::all);
  // The closing bracket and semicolon are part of the match, so an extra attribute would fail it.
  EXPECT_TRUE(contains(dot, "n3 [label=\"3: sin\", shape=\"ellipse\", style=dashed, color=grey, fontcolor=grey];"));
  // sin has one operand: no position label.
  EXPECT_TRUE(contains(dot, "n3 -> n0 [style=dashed, color=grey, fontcolor=grey];"));
  EXPECT_TRUE(contains(dot, "n2 -> n0 [label=\"0\"];"));
}

TEST(Dot, UnorderedOperandsCarryNoPosition) {
  auto const edges = make_edges({{2, 0, 0}, {2, 1, 1}}, 3);
  std::vector<DotNode> const nodes = {{"0: x", "box", true, false}, {"1: y", "box", true, false},
                                      {"2: +", "doubleoctagon", true, false}};
  auto const dot = to_dot(edges, nodes, Scope::live);
  // The edges hold positions 0 and 1, but the node's last flag is false. The semicolon right after
  // n0 rules out an attribute list.
  EXPECT_TRUE(contains(dot, "n2 -> n0;"));
  EXPECT_TRUE(contains(dot, "n2 -> n1;"));
}

TEST(Dot, LabelsAreEscaped) {
  struct Case {
    std::string label;
    std::string_view quoted;
  };
  // Raw strings show the DOT text itself: a newline becomes a backslash and an n, and a control or
  // invalid UTF-8 byte becomes a doubled backslash with its hex code, which prints as \x09. The
  // surrogate ED A0 80 is escaped byte by byte, while valid sequences of two to four bytes pass
  // unchanged. The nul case needs its explicit length of 8, or the string would end after "nul".
  Case const cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash \\N", R"("back\\slash \\N")"},
      {"two\nlines", R"("two\nlines")"},
      {"a&amp;b", R"("a&amp;amp;b")"},
      {"tab\there", R"("tab\\x09here")"},
      {std::string("nul\0byte", 8), R"("nul\\x00byte")"},
      {"bad \xFF \xC3 \xED\xA0\x80 end", R"("bad \\xFF \\xC3 \\xED\\xA0\\x80 end")"},
      {"caf\xC3\xA9 \xE2\x88\x82 \xF0\x9D\x90\xB1", "\"caf\xC3\xA9 \xE2\x88\x82 \xF0\x9D\x90\xB1\""},
      {"", R"("")"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.quoted);
    std::vector<DotNode> const nodes = {{c.label, "box", true, false}};
    auto const dot = to_dot(make_edges({}, 1), nodes, Scope::live);
    EXPECT_TRUE(contains(dot, "n0 [label=" + std::string(c.quoted) + ", shape=\"box\"];")) << dot;
  }
}

// A graph with more vertices than described nodes draws no edge to the rest.
TEST(Dot, EdgesOnlyBetweenDescribedNodes) {
  auto const edges = make_edges({{1, 0, 0}, {2, 1, 0}, {2, 0, 1}}, 3);
  std::vector<DotNode> const nodes = {{"0: x", "box", true, false}, {"1: sin", "ellipse", true, false}};
  // Full scope is used so that n2 can be absent only for want of a description, not for being
  // dead.
  auto const dot = to_dot(edges, nodes, Scope::all);
  EXPECT_TRUE(contains(dot, "n1 -> n0;"));
  EXPECT_FALSE(contains(dot, "n2"));
  EXPECT_EQ(to_dot(GraphEdges(), {}, Scope::all), "digraph zuv {\n}\n");
}

// What `dot -Tsvg` makes of the text, or why it could not.
struct Rendered {
  int status;
  std::string svg;
  std::string errors;
};

// Gives an empty string when the file can't be opened, so render may call it even if dot wrote no
// output.
std::string slurp(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

Rendered render(std::string const& text) {
  // The process id keeps test processes apart, but calls within one process reuse the same three
  // names and must not overlap.
  auto const base = std::filesystem::temp_directory_path() / ("zuv-dot-" + std::to_string(::getpid()));
  auto const input = base.string() + ".dot";
  auto const output = base.string() + ".svg";
  auto const errors = base.string() + ".err";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before dot reads it.
  std::ofstream(input, std::ios::binary) << text;
  int const status = std::system(("dot -Tsvg '" + input + "' -o '" + output + "' 2>'" + errors + "'").c_str());
  Rendered rendered{status, slurp(output), slurp(errors)};
  for (auto const& path : {input, output, errors}) std::filesystem::remove(path);
  return rendered;
}

class DotRenders : public testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running.
    if (std::system("command -v dot >/dev/null 2>&1") != 0) GTEST_SKIP() << "Graphviz dot is not installed";
  }
};

TEST_F(DotRenders, NastyLabelsRenderAsWritten) {
  Sample sample;
  sample.nodes[0].label = "q\"b\\s&amp;\nnext \xFF";
  for (auto const scope : {Scope::live, Scope::all}) {
    auto const rendered = render(to_dot(sample.edges, sample.nodes, scope));
    EXPECT_EQ(rendered.status, 0);
    // A warning from dot fails the test even when the exit status is 0.
    EXPECT_EQ(rendered.errors, "");
    // The newline splits the label into two SVG text elements, so each half is matched between its
    // own angle brackets.
    EXPECT_TRUE(contains(rendered.svg, ">q&quot;b\\s&amp;amp;<")) << rendered.svg;
    EXPECT_TRUE(contains(rendered.svg, ">next \\xFF<")) << rendered.svg;
  }
}

TEST_F(DotRenders, RandomProgramsRender) {
  std::mt19937 random(11);
  constexpr std::size_t count = 300;
  std::vector<std::tuple<std::size_t, std::size_t, unsigned>> list;
  std::vector<DotNode> nodes;
  for (std::size_t i = 0; i < count; ++i) {
    // The first three nodes take no operands, which also keeps random() % i below from dividing by
    // zero.
    unsigned const operands = i < 3 ? 0 : random() % 4;
    // Operands come from 0 to i - 1, so the graph has no cycles, and appending in order of i keeps
    // the list sorted for make_edges. The same operand may be drawn twice.
    for (unsigned k = 0; k < operands; ++k) list.emplace_back(i, random() % i, k);
    nodes.push_back({std::to_string(i) + ": op", operands == 0 ? "box" : "ellipse", random() % 3 != 0, operands > 1});
  }
  auto const edges = make_edges(list, count);
  for (auto const scope : {Scope::live, Scope::all}) {
    auto const rendered = render(to_dot(edges, nodes, scope));
    EXPECT_EQ(rendered.status, 0);
    EXPECT_EQ(rendered.errors, "");
  }
}

}  // namespace
}  // namespace zuv::rt
