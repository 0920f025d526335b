#pragma once
// Sitemaps: the reader of one XML sitemap document (plain or gzipped, a URL
// set or a sitemap index), and the sitemap phase of the crawl loop, which
// fetches the run's candidate sitemaps before the crawl phase, records each
// document and puts the URLs they list into the frontier.
//
// Every document is hostile: the reader never touches the network or the
// file system, never loads a DTD and never expands an entity the document
// declares; decompression, entries and the body read are bounded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pagewick_core/error.h"

namespace pagewick_core::crawler {
class Ctx;
}

namespace pagewick_core::crawler::sitemap {

// The most entries one document gives; later ones are dropped.
inline constexpr std::size_t kMaxEntries = 50000;
// The most decompressed bytes read from a gzipped document.
inline constexpr std::size_t kMaxDecompressedBytes = 64u * 1024 * 1024;
// The most documents one run fetches.
inline constexpr std::size_t kDocLimit = 1000;
// The depth of URLs known only from sitemaps: the frontier, popped in
// (depth, id) order, reaches them after every URL found by links.
inline constexpr std::uint32_t kSitemapOnlyDepth = 1000000;
// A body is read up to this many times the configured max_response_bytes.
inline constexpr std::uint64_t kBodyCapFactor = 8;
// Bounds of the work one document may cost: libxml2 checks each attribute
// of a tag against the others (quadratic) and holds a whole tag before
// parsing it, so tags are bounded before it sees them; text kept for a
// location, alternates per entry and the time spent are bounded too.
inline constexpr std::size_t kMaxAttributesPerElement = 256;
inline constexpr std::size_t kMaxElementBytes = 64 * 1024;
inline constexpr std::size_t kMaxAlternatesPerEntry = 1000;
inline constexpr std::chrono::milliseconds kDocumentBudget{20000};
// The whole phase ends after this; documents not fetched by then are
// stored with a row that says so.
inline constexpr std::chrono::milliseconds kPhaseBudget{600000};

struct Alternate {
  std::string hreflang;  // trimmed, never empty
  std::string href;      // trimmed, entities decoded, never empty
};

// One <url> of a URL set or <sitemap> of an index.
struct SitemapEntry {
  std::string loc;  // trimmed, entities decoded, never empty
  std::vector<Alternate> alternates;  // in document order
};

struct ParseResult {
  std::vector<SitemapEntry> entries;  // in document order, at most kMaxEntries
  bool is_index = false;              // the document opens a sitemapindex element
  // Why reading stopped before the document's end, when it did: the first
  // XML syntax error ("XML syntax error at line 3: …"), a bound of the
  // reader, or the decompression cap.
  std::optional<std::string> error;
};

// Reads one document. Gzip is recognised by its magic bytes alone and
// inflated piece by piece into the parser, up to kMaxDecompressedBytes;
// invalid UTF-8 becomes U+FFFD. Elements match by their local name,
// whatever their namespace. Malformed XML is no error: reading stops at the
// first fault, every entry complete before it is kept and the fault is
// told in ParseResult::error. The only error is a broken gzip stream, under
// "decompressing gzipped sitemap". Pure; safe from any thread.
Result<ParseResult> parse(std::string_view document);

// One document as the sitemap phase fetched it.
struct FetchedSitemap {
  std::string url;  // as queued
  // Present when the document answered 2xx and was parsed.
  std::optional<std::vector<SitemapEntry>> entries;
  bool is_index = false;
  std::optional<std::string> error;  // why fetching or parsing failed
  std::optional<std::uint16_t> status;
};

// The sitemap phase: fetches the candidates (each distinct text once,
// children of indexes appended, at most kDocLimit documents, each request at
// its host's politeness gate, no redirect followed, a body read up to
// kBodyCapFactor × max_response_bytes), stores a sitemaps row per document,
// and inserts the listed URLs and their hreflang alternates at depth
// kSitemapOnlyDepth through link classification. One origin's documents are
// fetched in their order, one at a time; origins run side by side (up to
// eight), so one origin's Crawl-delay or slowness holds no other. Ends after
// kPhaseBudget, storing a row for each document left. Called from the
// loop's thread, before any worker exists. Fetch and parse failures are
// stored, never returned; only a failure to reach the writer (or the run
// giving up its waits) is an error.
Status run_phase(Ctx& ctx, const std::vector<std::string>& candidates);

}  // namespace pagewick_core::crawler::sitemap
