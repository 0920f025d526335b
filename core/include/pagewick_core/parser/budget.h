#pragma once
// The parse budget: how much of an HTML text the tree builder may take.
//
// A standards-following tree builder can be made to do far more work than the
// size of its input suggests: misnested formatting elements are re-opened at
// every new paragraph (a few tens of KB build millions of elements), and each
// token on a deep stack of open elements costs a scan of that stack (100,000
// nested elements take tens of seconds). Before parsing, a linear pre-scan
// tokenizes the text and replays the tree builder's stack of open elements
// and list of active formatting elements closely enough to bound both costs
// from above; the text is cut at the first token that would exceed a limit,
// and the page is analysed from what comes before it.
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pagewick_core::parser::budget {

// Nodes (elements, texts, comments) the tree of one page may hold.
inline constexpr std::size_t kMaxNodes = 200'000;
// Tree-building steps for one page: one per token plus the depth of the stack
// of open elements at that token (the length of the scans the token costs),
// plus the scans of the formatting list.
inline constexpr std::uint64_t kMaxWork = 50'000'000;

struct Limits {
  std::size_t max_nodes = kMaxNodes;
  std::uint64_t max_work = kMaxWork;
};

struct TextRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Estimate {
  std::size_t affordable_bytes = 0;  // length of the prefix that fits
  // The contents of the noscript elements in the prefix that a browser with
  // scripting on reads as text (not those inside SVG, MathML or a select),
  // in text order.
  std::vector<TextRange> noscript_texts;
  std::size_t nodes = 0;             // nodes the prefix builds, at most
  std::size_t max_depth = 0;         // deepest stack of open elements, at most
  std::uint64_t work = 0;
};

// The longest prefix of `html` that ends at a token boundary and fits the
// limits (the whole text when it fits), with the estimated cost of parsing it.
Estimate estimate(std::string_view html, const Limits& limits = {});

}  // namespace pagewick_core::parser::budget
