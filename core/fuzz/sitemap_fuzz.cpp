// Sitemaps, plain and gzipped (recognised by their magic bytes alone).
// Properties: entries are within the bound and never empty, and a gzipped
// copy of a plain document reads the same.
#include <string>

#include "fuzz_target.h"
#include "pagewick_core/crawler/fetcher.h"
#include "pagewick_core/crawler/sitemap.h"

namespace sitemap = pagewick_core::crawler::sitemap;

PW_FUZZ_TARGET(sitemap) {
  const std::string_view text = pagewick_fuzz::as_text(data, size);
  auto parsed = sitemap::parse(text);
  if (!parsed.has_value()) return 0;  // a broken gzip stream
  PW_FUZZ_CHECK(parsed->entries.size() <= sitemap::kMaxEntries, "entries within the bound");
  for (const auto& e : parsed->entries) {
    PW_FUZZ_CHECK(!e.loc.empty(), "a loc is never empty");
    PW_FUZZ_CHECK(e.alternates.size() <= sitemap::kMaxAlternatesPerEntry, "alternates within the bound");
  }
  const bool gzipped = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  if (!gzipped && size < 64 * 1024) {
    auto packed = pagewick_core::crawler::fetcher::gzip(text);
    PW_FUZZ_CHECK(packed.has_value(), "gzip succeeds");
    auto unpacked = sitemap::parse(*packed);
    PW_FUZZ_CHECK(unpacked.has_value(), "a gzipped document parses");
    PW_FUZZ_CHECK(unpacked->entries.size() == parsed->entries.size(), "gzip reads the same entries");
    PW_FUZZ_CHECK(unpacked->is_index == parsed->is_index, "gzip reads the same kind");
  }
  return 0;
}
