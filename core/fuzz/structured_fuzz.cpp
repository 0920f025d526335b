// JSON-LD and microdata. The first byte picks the reader: even reads the
// rest as one JSON-LD script's text, odd as an HTML page whose microdata,
// RDFa and JSON-LD scripts are scanned. Properties: the scan stays within
// its bounds.
#include "fuzz_target.h"
#include "pagewick_core/parser/html.h"
#include "pagewick_core/parser/structured.h"

namespace structured = pagewick_core::parser::structured;

PW_FUZZ_TARGET(structured) {
  if (size == 0) return 0;
  const std::string_view text = pagewick_fuzz::as_text(data + 1, size - 1);
  structured::StructuredScan scan;
  if (data[0] % 2 == 0) {
    structured::add_jsonld(text, scan);
    PW_FUZZ_CHECK(scan.has_jsonld, "a script is counted");
  } else {
    const auto doc = pagewick_core::parser::html::Document::parse(text);
    scan = structured::extract(doc.node());
  }
  PW_FUZZ_CHECK(scan.types.size() <= structured::kMaxTypes, "types within the bound");
  PW_FUZZ_CHECK(scan.items.size() <= structured::kMaxItems, "items within the bound");
  PW_FUZZ_CHECK(scan.notes.size() <= structured::kMaxNotes, "notes within the bound");
  return 0;
}
