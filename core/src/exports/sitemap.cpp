#include "pagewick_core/exports/sitemap.h"

#include <array>
#include <cstdio>
#include <system_error>

#include "pagewick_core/text/chars.h"
#include "pagewick_core/url/url.h"

namespace pagewick_core::exports::sitemap {
namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kSitemapNs = "http://www.sitemaps.org/schemas/sitemap/0.9";
constexpr std::string_view kImageNs = "http://www.google.com/schemas/sitemap-image/1.1";
constexpr std::size_t kBytesPerEntry = 120;

struct Entry {
  std::string url;
  std::optional<std::string> last_modified;
  std::int64_t id = 0;
};

Status set_flag(const config::json_read::Reader& r, config::json_read::View v, bool& flag) {
  auto value = r.boolean(v);
  if (!value.has_value()) return std::move(value).error();
  flag = *value;
  return ok();
}

// Unsigned 32-bit decimal with an optional leading plus sign.
std::optional<std::uint32_t> read_u32(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty() || word.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    text::chars::CodePoint cp = text::chars::decode(text, i);
    if (text::chars::is_whitespace(cp.value)) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + cp.size;
    }
    i += cp.size;
  }
  if (text.size() > start) out.push_back(text.substr(start));
  return out;
}

// The origin sitemap index entries are placed on: the start URL's, or the
// first listed page's for a file without a start URL.
std::string index_origin(storage::Db& db, const std::vector<Entry>& entries) {
  std::string start;
  if (auto stmt = db.prepare("SELECT url FROM urls WHERE discovered_via = 'start' ORDER BY id LIMIT 1");
      stmt.has_value()) {
    if (auto row = stmt->step(); row.has_value() && *row) start = std::string(stmt->column_text(0));
  }
  for (const std::string& candidate : {start, entries.front().url}) {
    auto parsed = url::parse(candidate);
    if (parsed.has_value() && parsed->origin() != "null") return parsed->origin();
  }
  return {};
}

Status write_whole(const std::filesystem::path& path, std::string_view document) {
  const std::string context = "writing " + path.string();
  PW_TRY(StagedFile file, StagedFile::create(path), context);
  PW_TRY_VOID(file.write(document), context);
  PW_TRY_VOID(file.commit(), context);
  return ok();
}

Result<std::vector<Entry>> read_entries(storage::Db& db, const SitemapOptions& options) {
  std::string where =
      "u.is_internal = 1 AND r.status_code = 200 AND r.redirect_count = 0"
      " AND (p.canonical_url_id IS NULL OR p.canonical_url_id = p.url_id)";
  if (!options.include_non_indexable) where += " AND p.indexable = 1";
  if (!options.include_paginated) where += " AND p.pagination_prev IS NULL";
  PW_TRY(storage::Stmt stmt,
         db.prepare("SELECT u.url, r.last_modified, u.id FROM pages p JOIN urls u ON u.id = p.url_id"
                    " JOIN responses r ON r.url_id = u.id WHERE " + where + " ORDER BY u.id"),
         "");
  std::vector<Entry> entries;
  for (;;) {
    PW_TRY(bool more, stmt.step(), "");
    if (!more) return entries;
    entries.push_back({text::chars::to_valid_utf8(stmt.column_text(0)),
                       stmt.column_optional_text(1), stmt.column_int64(2)});
  }
}

}  // namespace

Result<SitemapOptions> read_options(const config::json_read::Reader& r, config::json_read::View v) {
  namespace jr = config::json_read;
  using Field = jr::Field<SitemapOptions>;
  static const std::array<Field, 4> kFields = {{
      {"includeLastmod", false,
       [](const jr::Reader& r, jr::View v, SitemapOptions& o) { return set_flag(r, v, o.include_lastmod); }},
      {"includeImages", false,
       [](const jr::Reader& r, jr::View v, SitemapOptions& o) { return set_flag(r, v, o.include_images); }},
      {"includeNonIndexable", false,
       [](const jr::Reader& r, jr::View v, SitemapOptions& o) {
         return set_flag(r, v, o.include_non_indexable);
       }},
      {"includePaginated", false,
       [](const jr::Reader& r, jr::View v, SitemapOptions& o) { return set_flag(r, v, o.include_paginated); }},
  }};
  return jr::read_record(r, v, kFields, "SitemapOptions", "", SitemapOptions{});
}

Result<SitemapOptions> options_from_json(const Json& json) {
  const nlohmann::json tree = json;
  return read_options(config::json_read::Reader::tree(), config::json_read::View(tree));
}

std::optional<std::string> lastmod_date(std::string_view http_date) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  std::vector<std::string_view> w = words(http_date);
  if (w.size() < 4) return std::nullopt;
  auto day = read_u32(w[1]);
  auto year = read_u32(w[3]);
  if (!day || !year) return std::nullopt;
  std::string month_word(w[2]);
  for (char& c : month_word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  unsigned month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == month_word) month = static_cast<unsigned>(i + 1);
  }
  if (month == 0 || *day < 1 || *day > 31) return std::nullopt;
  char out[32];
  std::snprintf(out, sizeof out, "%04u-%02u-%02u", *year, month, *day);
  return std::string(out);
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<SitemapResult> generate(storage::Db& db, const std::filesystem::path& folder,
                               const SitemapOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error::io(ec.message()).context("creating " + folder.string());

  PW_TRY(std::vector<Entry> entries, read_entries(db, options), "");
  std::optional<storage::Stmt> images;
  if (options.include_images) {
    PW_TRY(images, db.prepare("SELECT DISTINCT d.url FROM links l JOIN urls d ON d.id = l.to_url_id"
                              " WHERE l.from_url_id = ?1 AND l.kind = 'image' ORDER BY d.url"
                              " LIMIT " + std::to_string(kMaxImagesPerPage)),
           "");
  }
  SitemapResult result;
  result.urls = entries.size();
  if (entries.empty()) return result;

  const std::size_t parts = (entries.size() + kMaxUrlsPerFile - 1) / kMaxUrlsPerFile;
  std::vector<std::string> names;
  for (std::size_t k = 1; k <= parts; ++k) {
    names.push_back(parts == 1 ? "sitemap.xml" : "sitemap-" + std::to_string(k) + ".xml");
    const std::size_t begin = (k - 1) * kMaxUrlsPerFile;
    const std::size_t end = std::min(entries.size(), begin + kMaxUrlsPerFile);
    std::string doc;
    doc.reserve((end - begin) * kBytesPerEntry + 256);
    doc += kDeclaration;
    doc += "<urlset xmlns=\"";
    doc += kSitemapNs;
    doc += '"';
    if (options.include_images) {
      doc += " xmlns:image=\"";
      doc += kImageNs;
      doc += '"';
    }
    doc += ">\n";
    for (std::size_t i = begin; i < end; ++i) {
      const Entry& e = entries[i];
      doc += "  <url>\n    <loc>" + xml_escape(e.url) + "</loc>\n";
      if (options.include_lastmod && e.last_modified) {
        if (auto date = lastmod_date(*e.last_modified)) doc += "    <lastmod>" + *date + "</lastmod>\n";
      }
      if (images) {
        images->reset();
        images->bind(1, e.id);
        for (;;) {
          PW_TRY(bool more, images->step(), "");
          if (!more) break;
          doc += "    <image:image><image:loc>" +
                 xml_escape(text::chars::to_valid_utf8(images->column_text(0))) +
                 "</image:loc></image:image>\n";
        }
      }
      doc += "  </url>\n";
    }
    doc += "</urlset>\n";
    std::filesystem::path path = folder / names.back();
    PW_TRY_VOID(write_whole(path, doc), "");
    result.files.push_back(std::move(path));
  }
  if (parts > 1) {
    // The protocol wants absolute URLs in an index; the parts are meant to
    // be served beside it at the site's root.
    const std::string origin = index_origin(db, entries);
    std::string doc(kDeclaration);
    doc += "<sitemapindex xmlns=\"";
    doc += kSitemapNs;
    doc += "\">\n";
    for (const std::string& name : names) {
      doc += "  <sitemap><loc>" + xml_escape(origin + "/" + name) + "</loc></sitemap>\n";
    }
    doc += "</sitemapindex>\n";
    std::filesystem::path path = folder / "sitemap.xml";
    PW_TRY_VOID(write_whole(path, doc), "");
    result.files.insert(result.files.begin(), std::move(path));
  }
  return result;
}

}  // namespace pagewick_core::exports::sitemap
