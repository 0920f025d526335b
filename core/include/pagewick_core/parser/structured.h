#pragma once
// Structured data of one parsed HTML page: JSON-LD scripts, microdata item
// types and RDFa attributes. Every typed JSON-LD object and every microdata
// item type becomes an SdItem; JSON-LD items are checked against the
// schema.org property rules (parser/schema_rules.h).
//
// Pure functions of the document: no I/O, no shared state, callable from any
// thread. Nothing fails: broken JSON-LD is reported through jsonld_invalid and
// a note, and what cannot be used is skipped. Hostile scripts (megabytes of
// text, thousands of nesting levels, repeated keys, numbers out of range) are
// read in time linear in their length and memory bounded per script.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>

namespace pagewick_core::parser::structured {

inline constexpr std::size_t kMaxItems = 50;
inline constexpr std::size_t kMaxTypes = 32;
inline constexpr std::size_t kMaxNotes = 10;
// Containers, members and type names kept from one JSON-LD script; a script
// holding more is still checked for validity, but items come from this much.
inline constexpr std::size_t kMaxJsonLdEntries = 50'000;

inline constexpr std::string_view kFormatJsonLd = "json-ld";
inline constexpr std::string_view kFormatMicrodata = "microdata";

// One typed item.
struct SdItem {
  std::string type;  // JSON-LD: as written; microdata: last IRI segment, trimmed
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::string_view format;  // kFormatJsonLd or kFormatMicrodata (static text)
  bool rich_result = false;

  bool operator==(const SdItem&) const = default;
};

// A page's structured-data findings.
struct StructuredScan {
  std::vector<std::string> types;  // ≤ kMaxTypes distinct, trimmed, JSON-LD first
  std::vector<SdItem> items;       // ≤ kMaxItems, JSON-LD first (document order)
  bool has_jsonld = false;         // a JSON-LD script element, even an empty one
  bool jsonld_invalid = false;     // a JSON-LD script is blank or not valid JSON
  bool has_microdata = false;
  bool has_rdfa = false;
  std::size_t jsonld_scripts = 0;  // JSON-LD scripts read so far; notes count them from 1
  // Why a JSON-LD script was refused or read only in part, one line each
  // ("JSON-LD script 2 is not valid JSON (at byte 118)"); ≤ kMaxNotes.
  std::vector<std::string> notes;
};

// Scans the document (a gumbo document or element node) in document order.
StructuredScan extract(const GumboNode* document);

// Reads the text of one JSON-LD script element into scan, as extract does for
// each: sets has_jsonld, and jsonld_invalid when the text is blank or does not
// parse; otherwise adds its types and items.
void add_jsonld(std::string_view script_text, StructuredScan& scan);

}  // namespace pagewick_core::parser::structured
