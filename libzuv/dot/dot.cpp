/*
 * Writes a graph as Graphviz text in two passes over the indices: one line per drawn node, then
 * one line per edge with both ends drawn. The predicate `drawn` serves both passes, so no edge
 * names a node without a line of its own, which Graphviz would otherwise create by itself. Labels
 * and shapes go through append_quoted, which asks utf8_sequence where text ends and stray bytes
 * begin.
 */
#include "libzuv/dot/dot.h"

#include <algorithm>
#include <boost/range/iterator_range.hpp>
#include <iterator>

#include "zuv/rt/format.h"

namespace zuv::rt {
namespace {

// Length of the well-formed UTF-8 sequence at the start of text (its first
// byte at least 0x80), or 0 when there is none: no overlong forms, no
// surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence(std::string_view text) {
  auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto const lead = byte(0);
  std::size_t length = 0;
  // The range of the second byte, which some lead bytes narrow. After E0 it starts at A0: E0 9F BF
  // would spell U+07FF, which fits in two bytes.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    // ED A0 80 would be U+D800, the first surrogate.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    // F4 90 80 80 would be U+110000, one past the last code point.
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so a sequence cut off by the end of the text is never read past
  // it.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    auto const ch = static_cast<unsigned char>(text[i]);
    std::size_t const sequence = ch >= 0x80 ? utf8_sequence(text.substr(i)) : 0;
    if (sequence > 0) {
      out += text.substr(i, sequence);
      i += sequence;
      continue;
    }
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '&') {
      out += "&amp;";
    } else if (ch < 0x20 || ch >= 0x7F) {
      // A visible backslash, then the byte in hexadecimal.
      zuv::format_to(std::back_inserter(out), "\\\\x{:02X}", ch);
    } else {
      out += static_cast<char>(ch);
    }
    // A bad byte uses up one position only, so decoding resumes right after it: C3 41 gives a
    // visible \xC3, then A.
    ++i;
  }
  out += '"';
}

constexpr std::string_view faded = "style=dashed, color=grey, fontcolor=grey";

}  // namespace

std::string to_dot(GraphEdges const& edges, std::span<DotNode const> nodes, Scope scope) {
  // The bound comes first because an edge's operand may have no DotNode, and nodes[i] would then
  // read past the span.
  auto const drawn = [&](std::size_t i) { return i < nodes.size() && (scope != Scope::live || nodes[i].live); };
  std::string out = "digraph zuv {\n";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!drawn(i)) continue;
    auto const& node = nodes[i];
    zuv::format_to(std::back_inserter(out), "  n{} [label=", i);
    append_quoted(out, node.label);
    if (!node.shape.empty()) {
      out += ", shape=";
      append_quoted(out, node.shape);
    }
    if (!node.live) zuv::format_to(std::back_inserter(out), ", {}", faded);
    out += "];\n";
  }
  auto const vertices = std::min<std::size_t>(num_vertices(edges), nodes.size());
  for (std::size_t source = 0; source < vertices; ++source) {
    if (!drawn(source)) continue;
    for (auto const& edge : boost::make_iterator_range(out_edges(source, edges))) {
      std::size_t const operand = target(edge, edges);
      if (!drawn(operand)) continue;
      zuv::format_to(std::back_inserter(out), "  n{} -> n{}", source, operand);
      bool const ordered = nodes[source].ordered;
      bool const live = nodes[source].live && nodes[operand].live;
      if (ordered || !live) {
        out += " [";
        if (ordered) zuv::format_to(std::back_inserter(out), "label=\"{}\"", edges[edge]);
        if (!live) zuv::format_to(std::back_inserter(out), "{}{}", ordered ? ", " : "", faded);
        out += ']';
      }
      out += ";\n";
    }
  }
  out += "}\n";
  return out;
}

}  // namespace zuv::rt
