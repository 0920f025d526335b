#include "pagewick_core/exports/sitemap.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "pagewick_core/text/chars.h"
#include "pagewick_core/url/url.h"

namespace pagewick_core::exports::sitemap {
namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kSitemapNs = "http://www.sitemaps.org/schemas/sitemap/0.9";
constexpr std::string_view kImageNs = "http://www.google.com/schemas/sitemap-image/1.1";
constexpr std::string_view kUrlsetEnd = "</urlset>\n";
// A part is written out in pieces of this size, so memory stays flat
// whatever the file grows to.
constexpr std::size_t kFlushBytes = 64 * 1024;
// Parts of different origins of one host may be open at once (http and
// https, several ports); past this many the oldest is finished early.
constexpr std::size_t kMaxOpenParts = 8;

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

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string part_name(std::size_t number, bool alone) {
  return alone ? "sitemap.xml" : "sitemap-" + std::to_string(number) + ".xml";
}

// The parts of one generation, each holding URLs of one origin only (the
// protocol does not let a sitemap list another origin's URLs), cut at the
// protocol's URL count or byte size, whichever comes first. Files take
// their names when complete; part 1 waits for its name until it is known
// whether it stays alone ("sitemap.xml").
class PartWriter {
 public:
  PartWriter(std::filesystem::path folder, bool images) : folder_(std::move(folder)), images_(images) {}

  // Adds one <url> element to the origin's open part, cutting a new part
  // first when the element would not fit.
  Status add(const std::string& origin, std::string_view element) {
    Part* part = open_part(origin);
    if (part && (part->urls == kMaxUrlsPerFile ||
                 part->bytes + element.size() + kUrlsetEnd.size() > kMaxFileBytes)) {
      PW_TRY_VOID(finish(*part), "");
      std::erase_if(open_, [&](const std::unique_ptr<Part>& p) { return p.get() == part; });
      part = nullptr;
    }
    if (!part) {
      if (open_.size() == kMaxOpenParts) {
        PW_TRY_VOID(finish(*open_.front()), "");
        open_.erase(open_.begin());
      }
      PW_TRY(part, start(origin), "");
    }
    PW_TRY_VOID(part->put(element), "");
    ++part->urls;
    return ok();
  }

  // Finishes every open part, such as when the next host's URLs begin.
  Status finish_open() {
    for (auto& part : open_) PW_TRY_VOID(finish(*part), "");
    open_.clear();
    return ok();
  }

  // Finishes everything and writes the index when there are two parts or
  // more; returns the index and the parts' paths, in that order.
  Result<std::vector<std::filesystem::path>> close() {
    PW_TRY_VOID(finish_open(), "");
    std::vector<std::filesystem::path> files;
    if (origins_.empty()) return files;
    if (first_) {
      const std::filesystem::path path = folder_ / part_name(1, origins_.size() == 1);
      PW_TRY_VOID(commit(*first_, path), "");
      first_.reset();
      paths_[0] = path;
    }
    if (origins_.size() > 1) {
      // The protocol wants absolute URLs in an index: each part on the
      // origin of the URLs it lists, where it is meant to be served.
      const std::filesystem::path index = folder_ / "sitemap.xml";
      const std::string context = "writing " + index.string();
      PW_TRY(StagedFile file, StagedFile::create(index), context);
      std::string doc(kDeclaration);
      doc += "<sitemapindex xmlns=\"";
      doc += kSitemapNs;
      doc += "\">\n";
      for (std::size_t k = 1; k <= origins_.size(); ++k) {
        const std::string& origin = origins_[k - 1];
        const std::string name = part_name(k, false);
        doc += "  <sitemap><loc>" + xml_escape(origin.empty() ? name : origin + "/" + name) +
               "</loc></sitemap>\n";
        if (doc.size() >= kFlushBytes) {
          PW_TRY_VOID(file.write(doc), context);
          doc.clear();
        }
      }
      doc += "</sitemapindex>\n";
      PW_TRY_VOID(file.write(doc), context);
      PW_TRY_VOID(file.commit(), context);
      files.push_back(index);
    }
    files.insert(files.end(), paths_.begin(), paths_.end());
    return files;
  }

 private:
  struct Part {
    std::size_t number = 0;  // from 1, in the order the parts were begun
    std::string origin;
    StagedFile file;
    std::string buffer;
    std::uint64_t bytes = 0;  // written and buffered
    std::size_t urls = 0;

    Status put(std::string_view text) {
      buffer += text;
      bytes += text.size();
      if (buffer.size() < kFlushBytes) return ok();
      PW_TRY_VOID(file.write(buffer), "");
      buffer.clear();
      return ok();
    }
  };

  Part* open_part(const std::string& origin) {
    for (auto& part : open_) {
      if (part->origin == origin) return part.get();
    }
    return nullptr;
  }

  Result<Part*> start(const std::string& origin) {
    if (origins_.size() == kMaxUrlsPerFile) {
      return Error::invalid("the crawl's pages need more than " + std::to_string(kMaxUrlsPerFile) +
                            " sitemap files, more than one sitemap index may list");
    }
    const std::size_t number = origins_.size() + 1;
    if (number == 2 && first_) {
      // Part 1 is not alone after all.
      paths_[0] = folder_ / part_name(1, false);
      PW_TRY_VOID(commit(*first_, paths_[0]), "");
      first_.reset();
    }
    const std::filesystem::path path = folder_ / part_name(number, false);
    PW_TRY(StagedFile file, StagedFile::create(path), "writing " + path.string());
    origins_.push_back(origin);
    paths_.emplace_back();
    auto part = std::make_unique<Part>(Part{number, origin, std::move(file), {}, 0, 0});
    std::string head(kDeclaration);
    head += "<urlset xmlns=\"";
    head += kSitemapNs;
    head += '"';
    if (images_) {
      head += " xmlns:image=\"";
      head += kImageNs;
      head += '"';
    }
    head += ">\n";
    PW_TRY_VOID(part->put(head), "writing " + path.string());
    open_.push_back(std::move(part));
    return open_.back().get();
  }

  Status finish(Part& part) {
    const std::filesystem::path path = folder_ / part_name(part.number, false);
    part.buffer += kUrlsetEnd;
    PW_TRY_VOID(part.file.write(part.buffer), "writing " + path.string());
    part.buffer = {};
    if (part.number == 1 && origins_.size() == 1) {
      // Its name waits for the rest of the crawl.
      PW_TRY_VOID(part.file.close(), "writing " + path.string());
      first_.emplace(std::move(part.file));
      return ok();
    }
    PW_TRY_VOID(commit(part.file, path), "");
    paths_[part.number - 1] = path;
    return ok();
  }

  static Status commit(StagedFile& file, const std::filesystem::path& path) {
    file.set_destination(path);
    PW_TRY_VOID(file.commit(), "writing " + path.string());
    return ok();
  }

  const std::filesystem::path folder_;
  const bool images_;
  std::vector<std::unique_ptr<Part>> open_;      // begun, not finished; oldest first
  std::optional<StagedFile> first_;              // part 1, finished, not yet named
  std::vector<std::string> origins_;             // of each part, by number - 1
  std::vector<std::filesystem::path> paths_;     // of each committed part, by number - 1
};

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

  std::string where =
      "u.is_internal = 1 AND r.status_code = 200 AND r.redirect_count = 0"
      " AND (p.canonical_url_id IS NULL OR p.canonical_url_id = p.url_id)";
  if (!options.include_non_indexable) where += " AND p.indexable = 1";
  if (!options.include_paginated) where += " AND p.pagination_prev IS NULL";
  // By host, so the parts of one origin are written one after another
  // and only a few files are open at a time.
  PW_TRY(storage::Stmt entries,
         db.prepare("SELECT u.url, r.last_modified, u.id, u.host FROM pages p JOIN urls u ON u.id = p.url_id"
                    " JOIN responses r ON r.url_id = u.id WHERE " + where + " ORDER BY u.host, u.id"),
         "");
  std::optional<storage::Stmt> images;
  if (options.include_images) {
    PW_TRY(images, db.prepare("SELECT DISTINCT d.url FROM links l JOIN urls d ON d.id = l.to_url_id"
                              " WHERE l.from_url_id = ?1 AND l.kind = 'image' ORDER BY d.url"
                              " LIMIT " + std::to_string(kMaxImagesPerPage)),
           "");
  }
  SitemapResult result;
  PartWriter parts(folder, options.include_images);
  std::optional<std::string> host;
  std::string element;
  for (;;) {
    PW_TRY(bool more, entries.step(), "");
    if (!more) break;
    const std::string url = text::chars::to_valid_utf8(entries.column_text(0));
    if (code_points(url) > kMaxUrlChars) {
      // The protocol's schema refuses it, and a search engine would too.
      ++result.left_out;
      continue;
    }
    std::string entry_host(entries.column_text(3));
    if (host != entry_host) {
      PW_TRY_VOID(parts.finish_open(), "");
      host = std::move(entry_host);
    }
    element = "  <url>\n    <loc>" + xml_escape(url) + "</loc>\n";
    if (options.include_lastmod) {
      if (auto modified = entries.column_optional_text(1)) {
        if (auto date = lastmod_date(*modified)) element += "    <lastmod>" + *date + "</lastmod>\n";
      }
    }
    if (images) {
      images->reset();
      images->bind(1, entries.column_int64(2));
      for (;;) {
        PW_TRY(bool image, images->step(), "");
        if (!image) break;
        element += "    <image:image><image:loc>" +
                   xml_escape(text::chars::to_valid_utf8(images->column_text(0))) +
                   "</image:loc></image:image>\n";
      }
    }
    element += "  </url>\n";
    auto parsed = url::parse(url);
    const std::string origin = parsed.has_value() && parsed->origin() != "null" ? parsed->origin() : "";
    PW_TRY_VOID(parts.add(origin, element), "");
    ++result.urls;
  }
  PW_TRY(result.files, parts.close(), "");
  return result;
}

}  // namespace pagewick_core::exports::sitemap
