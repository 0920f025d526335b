#include "pagewick_core/crawler/sitemap.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "pagewick_core/crawler/classify.h"
#include "pagewick_core/crawler/context.h"
#include "pagewick_core/crawler/frontier.h"
#include "pagewick_core/text/chars.h"
#include "pagewick_core/url/url.h"
#include "pagewick_core/url_norm.h"

namespace pagewick_core::crawler::sitemap {

namespace {

using storage::writer::WriteOp;

// ---------------------------------------------------------------------------
// Reading one document

bool is_gzip(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
         static_cast<unsigned char>(bytes[1]) == 0x8B;
}

struct InflateEnd {
  void operator()(z_stream* zs) const {
    inflateEnd(zs);
    delete zs;
  }
};

// One gzip member, up to `cap` bytes of output; what lies beyond is not read.
Result<std::string> gunzip(std::string_view bytes, std::size_t cap) {
  // inflateEnd is safe on a stream whose init failed (its state stays null).
  std::unique_ptr<z_stream, InflateEnd> zs(new z_stream{});
  // 15 window bits plus 16: the gzip wrapper only.
  if (inflateInit2(zs.get(), 15 + 16) != Z_OK) return Error::io("the decompressor could not start");
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  std::size_t in_left = bytes.size();
  std::string out;
  constexpr std::size_t kStep = 256 * 1024;
  while (out.size() < cap) {
    // zlib counts in uInt: feed and drain in pieces it can hold.
    const auto in_now = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
    const std::size_t room = std::min(kStep, cap - out.size());
    const std::size_t before = out.size();
    out.resize(before + room);
    zs->avail_in = in_now;
    zs->next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs->avail_out = static_cast<uInt>(room);
    const int rc = inflate(zs.get(), Z_NO_FLUSH);
    out.resize(before + room - zs->avail_out);
    in_left -= in_now - zs->avail_in;
    if (rc == Z_STREAM_END) break;
    const bool starved = in_left == 0 && zs->avail_out != 0;
    if ((rc == Z_OK && starved) || (rc == Z_BUF_ERROR && in_left == 0)) {
      return Error::io("unexpected end of the gzip stream");
    }
    if (rc != Z_OK) return Error::io(zs->msg != nullptr ? std::string(zs->msg) : "corrupt gzip stream");
  }
  return out;
}

struct ReaderFree {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};

void ignore_error(void*, xmlErrorPtr) {}

void init_libxml2() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Element names match by the part after the last colon, whatever the prefix.
std::string_view local_name(const xmlChar* qname) {
  if (qname == nullptr) return {};
  std::string_view name(reinterpret_cast<const char*>(qname));
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view view(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

std::string trimmed(std::string_view s) { return std::string(url_norm::trim_white_space(s)); }

// The value of the attribute the reader stands on, with character references
// and the predefined entities decoded; nullopt when it refers to an entity
// the document declares itself, which is never expanded.
std::optional<std::string> attribute_value(xmlTextReader* r) {
  std::string value;
  while (xmlTextReaderReadAttributeValue(r) == 1) {
    if (xmlTextReaderNodeType(r) != XML_READER_TYPE_TEXT) return std::nullopt;
    value += view(xmlTextReaderConstValue(r));
  }
  return value;
}

// The (hreflang, href) pair of a link element: the last of each attribute,
// both non-blank after trimming.
std::optional<Alternate> link_alternate(xmlTextReader* r) {
  std::optional<std::string> hreflang;
  std::optional<std::string> href;
  // By index: reading a value steps into the attribute, from where there is
  // no next attribute to move to.
  const int count = xmlTextReaderAttributeCount(r);
  for (int i = 0; i < count && xmlTextReaderMoveToAttributeNo(r, i) == 1; ++i) {
    const std::string_view name = local_name(xmlTextReaderConstName(r));
    if (name != "hreflang" && name != "href") continue;
    std::optional<std::string> value = attribute_value(r);
    (name == "href" ? href : hreflang) = value ? trimmed(*value) : std::string();
  }
  xmlTextReaderMoveToElement(r);
  if (!hreflang || !href || hreflang->empty() || href->empty()) return std::nullopt;
  return Alternate{std::move(*hreflang), std::move(*href)};
}

// The state of one pass over a document.
class EntryCollector {
 public:
  ParseResult result;

  void start_entry(int depth) {
    end_text();
    location_.reset();
    alternates_.clear();
    in_entry_ = true;
    entry_depth_ = depth;
  }
  // Only an entry's own <loc> names it: the <image:loc> of an image
  // extension inside a <url> is not the page's location.
  bool is_entry_loc(int depth) const { return !in_entry_ || depth == entry_depth_ + 1; }
  void end_entry() {
    end_text();
    if (location_ && result.entries.size() < kMaxEntries) {
      result.entries.push_back({std::move(*location_), std::move(alternates_)});
    }
    location_.reset();
    alternates_.clear();
    in_entry_ = false;
  }
  void set_in_loc(bool in_loc) {
    end_text();
    in_loc_ = in_loc;
  }
  void add_alternate(Alternate a) { alternates_.push_back(std::move(a)); }

  // Character data arrives in pieces (text, white space, entity references);
  // a run of them between two pieces of markup is one text.
  void add_text(std::string_view piece) {
    if (in_loc_) text_ += piece;
  }
  void add_entity_reference() {
    if (in_loc_) text_undecodable_ = true;
  }
  void add_cdata(std::string_view raw) {
    end_text();
    if (in_loc_) offer_location(raw);
  }
  // Any markup ends a run of text.
  void end_text() {
    if (!text_undecodable_ && !text_.empty()) offer_location(text_);
    text_.clear();
    text_undecodable_ = false;
  }
  void finish() {
    end_text();
    // A <loc> outside any entry still counts.
    if (!in_entry_ && location_ && result.entries.size() < kMaxEntries) {
      result.entries.push_back({std::move(*location_), {}});
    }
  }

 private:
  void offer_location(std::string_view text) {
    std::string loc = trimmed(text);
    if (!loc.empty()) location_ = std::move(loc);
  }

  std::optional<std::string> location_;
  std::vector<Alternate> alternates_;
  bool in_entry_ = false;
  int entry_depth_ = 0;
  bool in_loc_ = false;
  std::string text_;
  bool text_undecodable_ = false;
};

void on_element_start(xmlTextReader* r, EntryCollector& c) {
  const std::string_view name = local_name(xmlTextReaderConstName(r));
  if (name == "url" || name == "sitemap") {
    c.start_entry(xmlTextReaderDepth(r));
  } else if (name == "loc" && c.is_entry_loc(xmlTextReaderDepth(r))) {
    c.set_in_loc(true);
  } else if (name == "link") {
    c.end_text();
    if (auto a = link_alternate(r)) c.add_alternate(std::move(*a));
  } else if (name == "sitemapindex") {
    c.end_text();
    c.result.is_index = true;
  } else {
    c.end_text();
  }
}

void on_element_end(xmlTextReader* r, EntryCollector& c) {
  const std::string_view name = local_name(xmlTextReaderConstName(r));
  if (name == "url" || name == "sitemap") {
    c.end_entry();
  } else if (name == "loc" && c.is_entry_loc(xmlTextReaderDepth(r))) {
    c.set_in_loc(false);
  } else {
    c.end_text();
  }
}

ParseResult read_xml(std::string_view text) {
  init_libxml2();
  EntryCollector c;
  // libxml2 takes an int length; a larger text is read as far as that goes.
  const int size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
  // No network, no DTD (none of XML_PARSE_DTDLOAD, DTDATTR, DTDVALID), no
  // entity substitution (no XML_PARSE_NOENT): a declared entity stays a
  // reference, so neither an expansion bomb nor an external entity gets in.
  // The text is UTF-8 whatever its declaration says.
  constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC |
                           XML_PARSE_COMPACT;
  std::unique_ptr<xmlTextReader, ReaderFree> reader(
      xmlReaderForMemory(text.data(), size, nullptr, "UTF-8", kOptions));
  if (!reader) return std::move(c.result);
  xmlTextReaderSetStructuredErrorHandler(reader.get(), ignore_error, nullptr);

  xmlTextReader* r = reader.get();
  // 1: a node; 0: the end; -1: the first syntax error, where reading stops.
  while (xmlTextReaderRead(r) == 1) {
    switch (xmlTextReaderNodeType(r)) {
      case XML_READER_TYPE_ELEMENT:
        on_element_start(r, c);
        if (xmlTextReaderIsEmptyElement(r) == 1) on_element_end(r, c);
        break;
      case XML_READER_TYPE_END_ELEMENT:
        on_element_end(r, c);
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        c.add_text(view(xmlTextReaderConstValue(r)));
        break;
      case XML_READER_TYPE_ENTITY_REFERENCE:
        c.add_entity_reference();
        break;
      case XML_READER_TYPE_CDATA:
        c.add_cdata(view(xmlTextReaderConstValue(r)));
        break;
      default:  // comments, processing instructions, declarations
        c.end_text();
        break;
    }
  }
  c.finish();
  return std::move(c.result);
}

// ---------------------------------------------------------------------------
// The sitemap phase

std::uint64_t body_cap(const Ctx& ctx) {
  const std::uint64_t max = ctx.config.config.max_response_bytes;
  return max > UINT64_MAX / kBodyCapFactor ? UINT64_MAX : max * kBodyCapFactor;
}

// One GET, at the host's politeness gate like every request of the run, with
// the client's user agent, headers and cookies but no Basic authentication;
// a redirect is stored, not followed. Never fails: what went wrong is data.
// nullopt only when the run gave up its waits.
std::optional<FetchedSitemap> fetch_document(Ctx& ctx, const std::string& text) {
  FetchedSitemap doc;
  doc.url = text;
  auto parsed = url::parse(text);
  if (!parsed.has_value()) {
    doc.error = parsed.error().chain();
    return doc;
  }
  const url::Url& url = *parsed;
  const std::uint64_t cap = body_cap(ctx);
  const auto crawl_delay = ctx.robots().get(url)->crawl_delay;
  auto permit = ctx.fetcher().politeness()->acquire(url_norm::host_of(url), crawl_delay, ctx.cancel());
  if (!permit) return std::nullopt;
  const http_client::Response r = ctx.fetcher().client()->send(
      http_client::Method::get, url,
      [cap](const http_client::ResponseHead& head) -> std::uint64_t {
        return head.status >= 200 && head.status <= 299 ? cap : 0;
      });
  if (!r.head) {
    doc.error = fetcher::describe_error_str(r.error ? r.error->message : "no response");
    return doc;
  }
  doc.status = r.head->status;
  if (*doc.status < 200 || *doc.status > 299) return doc;
  if (r.error) {
    doc.error = fetcher::describe_error_str(r.error->message);
    return doc;
  }
  Result<ParseResult> read = parse(r.body);
  if (!read.has_value()) {
    doc.error = read.error().phrases().front();
    return doc;
  }
  doc.entries = std::move(read->entries);
  doc.is_index = read->is_index;
  return doc;
}

// A sitemap's text as an absolute URL in canonical form, or nullopt.
std::optional<url::Url> listed_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed.has_value()) return std::nullopt;
  return url_norm::normalise(std::move(parsed).value());
}

models::NewUrl sitemap_only(const Ctx& ctx, const url::Url& url, models::LinkKind kind, models::DiscoveredVia via) {
  models::NewUrl u = classify(ctx.config, url, kind, std::nullopt, via, false);
  u.depth = kSitemapOnlyDepth;
  return u;
}

// The document's row, and for a URL set its URLs (linked to the sitemap) and
// their hreflang alternates.
Status store_document(Ctx& ctx, const FetchedSitemap& doc) {
  std::optional<std::int64_t> count;
  if (doc.entries) count = static_cast<std::int64_t>(doc.entries->size());
  PW_TRY_VOID(ctx.store().send(WriteOp::PutSitemap{doc.url, doc.status, count, doc.is_index, doc.error}), "");
  // An index's children are documents of their own.
  if (!doc.entries || doc.is_index) return ok();

  std::vector<const SitemapEntry*> kept;
  std::vector<models::NewUrl> urls;
  for (const SitemapEntry& entry : *doc.entries) {
    std::optional<url::Url> u = listed_url(entry.loc);
    if (!u) continue;
    kept.push_back(&entry);
    urls.push_back(sitemap_only(ctx, *u, models::LinkKind::Anchor, models::DiscoveredVia::Sitemap));
  }
  PW_TRY(const std::vector<std::int64_t> ids, frontier::ensure_url_ids(ctx, std::move(urls)), "");
  if (!ids.empty()) PW_TRY_VOID(ctx.store().send(WriteOp::AddSitemapUrl{doc.url, ids}), "");

  struct Alt {
    std::size_t entry;
    const std::string* lang;
    std::string href;
  };
  std::vector<Alt> alts;
  std::vector<models::NewUrl> alt_urls;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    for (const Alternate& a : kept[i]->alternates) {
      std::optional<url::Url> u = listed_url(a.href);
      if (!u) continue;
      alts.push_back({i, &a.hreflang, u->href()});
      alt_urls.push_back(sitemap_only(ctx, *u, models::LinkKind::Hreflang, models::DiscoveredVia::Hreflang));
    }
  }
  if (alts.empty()) return ok();
  PW_TRY(const std::vector<std::int64_t> alt_ids, frontier::ensure_url_ids(ctx, std::move(alt_urls)), "");
  std::vector<models::HreflangRow> rows;
  rows.reserve(alts.size());
  for (std::size_t k = 0; k < alts.size() && k < alt_ids.size(); ++k) {
    rows.push_back({ids[alts[k].entry], *alts[k].lang, std::move(alts[k].href), alt_ids[k], "sitemap"});
  }
  return ctx.store().send(WriteOp::ReplaceHreflang{std::move(rows)});
}

}  // namespace

Result<ParseResult> parse(std::string_view document) {
  std::string inflated;
  if (is_gzip(document)) {
    PW_TRY(inflated, gunzip(document, kMaxDecompressedBytes), "decompressing gzipped sitemap");
    document = inflated;
  }
  if (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
  if (text::chars::is_valid_utf8(document)) return read_xml(document);
  return read_xml(text::chars::to_valid_utf8(document));
}

Status run_phase(Ctx& ctx, const std::vector<std::string>& candidates) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> queue;
  auto enqueue = [&](const std::string& text) {
    if (seen.insert(text).second) queue.push_back(text);
  };
  for (const std::string& c : candidates) enqueue(c);

  // Each document is stored as soon as it is read, so at most one
  // document's entries are held at a time.
  std::size_t fetched = 0;
  for (std::size_t next = 0; next < queue.size() && fetched < kDocLimit; ++next) {
    std::optional<FetchedSitemap> doc = fetch_document(ctx, queue[next]);
    if (!doc) return Error::cancelled("sitemap phase stopped with the run");
    if (doc->is_index && doc->entries) {
      // Children are queued only while the documents fetched and queued stay
      // within the limit; an index that lists itself adds nothing.
      for (const SitemapEntry& child : *doc->entries) {
        if (fetched + queue.size() > kDocLimit - 1) break;
        enqueue(child.loc);
      }
    }
    ++fetched;
    PW_TRY_VOID(store_document(ctx, *doc), "storing sitemap " + doc->url);
  }
  return ok();
}

}  // namespace pagewick_core::crawler::sitemap
