#include "pagewick_core/crawler/sitemap.h"

#include <libxml/parser.h>
#include <libxml/SAX2.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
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

void init_libxml2() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

std::string_view view(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

std::string trimmed(std::string_view s) { return std::string(url_norm::trim_white_space(s)); }

std::string kib(std::size_t bytes) { return std::to_string(bytes / 1024) + " KiB"; }

// An attribute value as the parser hands it over without entity
// substitution: character references and the predefined entities are
// decoded, except that an ampersand stays "&#38;" and a reference to an
// entity the document declares stays "&name;". nullopt for the latter, which
// is never expanded.
std::optional<std::string> attribute_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
    } else if (raw.substr(i).starts_with("&#38;")) {
      out += '&';
      i += 4;
    } else {
      return std::nullopt;
    }
  }
  return out;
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
  void add_alternate(Alternate a) {
    if (alternates_.size() < kMaxAlternatesPerEntry) alternates_.push_back(std::move(a));
  }

  // Character data arrives in pieces (text, white space, entity references);
  // a run of them between two pieces of markup is one text. A run longer
  // than any URL is dropped rather than kept growing.
  void add_text(std::string_view piece) {
    if (!in_loc_) return;
    if (text_.size() + piece.size() > kMaxElementBytes) {
      text_undecodable_ = true;
      return;
    }
    text_ += piece;
  }
  void add_entity_reference() {
    if (in_loc_) text_undecodable_ = true;
  }
  void add_cdata(std::string_view raw) {
    end_text();
    if (in_loc_ && raw.size() <= kMaxElementBytes) offer_location(raw);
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

// Watches the bytes before libxml2 sees them. Its start-tag parsing is
// quadratic in the number of attributes (each is checked against all the
// others), and it holds a whole tag before parsing it: a tag with too many
// attributes or too many bytes is never handed over. Knows just enough XML
// to find tags: comments, CDATA sections, processing instructions and
// declarations are stepped over, quotes inside a tag are respected.
class TagGuard {
 public:
  // How many bytes of `chunk` may be handed over; less than all of it once a
  // bound is broken, which `violation` then describes.
  std::size_t admit(std::string_view chunk) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      step(chunk[i]);
      ++offset_;
      if (violation) return i;
    }
    return chunk.size();
  }
  std::optional<std::string> violation;

 private:
  enum class State { text, lt, bang, tag, quote, comment, cdata, pi, decl, decl_quote };

  void step(char c) {
    switch (state_) {
      case State::text:
        if (c == '<') {
          state_ = State::lt;
          tag_start_ = offset_;
        }
        break;
      case State::lt:
        if (c == '!') {
          state_ = State::bang;
          pending_.clear();
        } else if (c == '?') {
          state_ = State::pi;
          window_.clear();
        } else {
          state_ = State::tag;
          tag_bytes_ = 2;
          attributes_ = 0;
          in_tag(c);
        }
        break;
      case State::bang:
        pending_ += c;
        if (pending_ == "--") {
          state_ = State::comment;
          window_.clear();
        } else if (pending_ == "[CDATA[") {
          state_ = State::cdata;
          window_.clear();
        } else if (!std::string_view("[CDATA[").starts_with(pending_) && !std::string_view("--").starts_with(pending_)) {
          state_ = State::decl;
          decl_depth_ = 0;
          in_decl(c);
        }
        break;
      case State::tag:
        ++tag_bytes_;
        in_tag(c);
        break;
      case State::quote:
        ++tag_bytes_;
        if (c == quote_) state_ = State::tag;
        break;
      case State::comment:
        close_on(c, "-->");
        break;
      case State::cdata:
        close_on(c, "]]>");
        break;
      case State::pi:
        close_on(c, "?>");
        break;
      case State::decl:
        in_decl(c);
        break;
      case State::decl_quote:
        if (c == quote_) state_ = State::decl;
        break;
    }
    if ((state_ == State::tag || state_ == State::quote) && !violation) {
      if (tag_bytes_ > kMaxElementBytes) {
        violation = "an element over " + kib(kMaxElementBytes) + " at byte " + std::to_string(tag_start_);
      } else if (attributes_ > kMaxAttributesPerElement) {
        violation = "an element with more than " + std::to_string(kMaxAttributesPerElement) +
                    " attributes at byte " + std::to_string(tag_start_);
      }
    }
  }
  void in_tag(char c) {
    if (c == '"' || c == '\'') {
      quote_ = c;
      state_ = State::quote;
    } else if (c == '=') {
      ++attributes_;
    } else if (c == '>') {
      state_ = State::text;
    }
  }
  void in_decl(char c) {
    if (c == '"' || c == '\'') {
      quote_ = c;
      state_ = State::decl_quote;
    } else if (c == '[') {
      ++decl_depth_;
    } else if (c == ']' && decl_depth_ > 0) {
      --decl_depth_;
    } else if (c == '>' && decl_depth_ == 0) {
      state_ = State::text;
    }
  }
  // Ends the construct once `end` has been seen whole.
  void close_on(char c, std::string_view end) {
    window_ += c;
    if (window_.size() > end.size()) window_.erase(0, window_.size() - end.size());
    if (window_ == end) {
      state_ = State::text;
      window_.clear();
    }
  }

  State state_ = State::text;
  std::uint64_t offset_ = 0;
  std::uint64_t tag_start_ = 0;
  std::size_t tag_bytes_ = 0;
  std::size_t attributes_ = 0;
  int decl_depth_ = 0;
  char quote_ = '"';
  std::string pending_;  // the bytes after "<!", until they tell what follows
  std::string window_;   // the last bytes, to find the end of a comment, CDATA or instruction
};

// Invalid UTF-8 becomes U+FFFD as the text streams past: a sequence split
// between two pieces is completed by the next one.
class Utf8Stream {
 public:
  std::string take(std::string_view piece, bool last) {
    carry_.append(piece);
    std::size_t whole = carry_.size();
    if (!last) {
      // Keep back a final sequence that may still be completed.
      for (std::size_t back = 1; back <= 3 && back <= carry_.size(); ++back) {
        const auto c = static_cast<unsigned char>(carry_[carry_.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (need > back) whole = carry_.size() - back;
        break;
      }
    }
    std::string_view ready(carry_.data(), whole);
    std::string out = text::chars::is_valid_utf8(ready) ? std::string(ready) : text::chars::to_valid_utf8(ready);
    carry_.erase(0, whole);
    return out;
  }

 private:
  std::string carry_;
};

struct PushParserFree {
  void operator()(xmlParserCtxt* ctxt) const {
    // The SAX start of the document makes a document the parser does not free.
    if (ctxt->myDoc != nullptr) xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);
  }
};

// One pass of libxml2's push parser over a document, fed piece by piece:
// entries come out of the SAX events as their elements end, so everything
// complete before a syntax error is kept, and only a piece of the document
// is ever held. No network, no DTD loading, no entity substitution (a
// declared entity stays a reference: neither an expansion bomb nor an
// external entity gets in); the text is UTF-8 whatever its declaration says.
class DocumentReader {
 public:
  DocumentReader() : deadline_(std::chrono::steady_clock::now() + kDocumentBudget) {
    init_libxml2();
    xmlSAXHandler sax;
    xmlSAXVersion(&sax, 2);  // the defaults keep entity declarations; the tree builders are replaced
    sax.startElementNs = &DocumentReader::on_start;
    sax.endElementNs = &DocumentReader::on_end;
    sax.characters = &DocumentReader::on_text;
    sax.ignorableWhitespace = &DocumentReader::on_text;
    sax.cdataBlock = &DocumentReader::on_cdata;
    sax.reference = &DocumentReader::on_reference;
    sax.comment = &DocumentReader::on_comment;
    sax.processingInstruction = &DocumentReader::on_pi;
    sax.serror = &DocumentReader::on_error;
    sax.warning = nullptr;
    sax.error = nullptr;
    sax.fatalError = nullptr;
    ctxt_.reset(xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr));
    if (!ctxt_) return;
    // Named UTF-8 up front, so that neither the first bytes nor the
    // declaration choose another decoder.
    xmlCtxtResetPush(ctxt_.get(), nullptr, 0, nullptr, "UTF-8");
    xmlCtxtUseOptions(ctxt_.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                                       XML_PARSE_IGNORE_ENC | XML_PARSE_COMPACT);
    // userData stays the parser itself: the parse libxml2 makes of an
    // entity's text, to check it, runs under another context, whose events
    // are not the document's (see owns()).
    ctxt_->_private = this;
  }

  // Hands over the next piece of the (decompressed) document; false once
  // reading has stopped (a syntax error, a bound, the budget).
  bool feed(std::string_view bytes) {
    if (!ctxt_ || stopped_) return false;
    if (at_start_) {
      bytes_seen_ += bytes.size();
      head_ += bytes;
      if (head_.size() < 3 && !bytes.empty()) return true;
      std::string_view h = head_;
      if (h.starts_with("\xEF\xBB\xBF")) h.remove_prefix(3);
      at_start_ = false;
      std::string first(h);
      head_.clear();
      return pass(utf8_.take(first, false));
    }
    bytes_seen_ += bytes.size();
    return pass(utf8_.take(bytes, false));
  }

  ParseResult finish(std::optional<std::string> cut) {
    if (ctxt_ && !stopped_) {
      if (at_start_) {
        std::string_view h = head_;
        if (h.starts_with("\xEF\xBB\xBF")) h.remove_prefix(3);
        std::string first(h);
        at_start_ = false;
        pass(utf8_.take(first, false));
      }
      const std::string rest = utf8_.take({}, true);
      if (!stopped_) {
        if (!rest.empty()) pass(rest);
        if (!stopped_) xmlParseChunk(ctxt_.get(), nullptr, 0, 1);
      }
    }
    collector_.finish();
    ParseResult out = std::move(collector_.result);
    // What stopped reading first says most; a cut body explains the
    // syntax error at its end.
    if (cut) {
      out.error = std::move(cut);
    } else if (stop_reason_) {
      out.error = std::move(stop_reason_);
    } else if (syntax_error_ && bytes_seen_ > 0) {
      out.error = std::move(syntax_error_);
    }
    return out;
  }

 private:
  bool pass(std::string_view text) {
    while (!text.empty() && !stopped_) {
      const std::string_view piece = text.substr(0, kFeedBytes);
      text.remove_prefix(piece.size());
      const std::size_t admitted = guard_.admit(piece);
      if (admitted > 0) {
        xmlParseChunk(ctxt_.get(), piece.data(), static_cast<int>(admitted), 0);
      }
      if (guard_.violation) stop(*guard_.violation);
      if (!stopped_ && std::chrono::steady_clock::now() > deadline_) stop(budget_text());
      if (!stopped_ && syntax_error_) stopped_ = true;
    }
    return !stopped_;
  }

  void stop(std::string reason) {
    if (!stop_reason_) stop_reason_ = std::move(reason);
    stopped_ = true;
    if (ctxt_) xmlStopParser(ctxt_.get());
  }
  static std::string budget_text() {
    return "reading stopped after " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kDocumentBudget).count()) + " s";
  }

  // The reader behind a callback, when the event is the document's own.
  static DocumentReader* owns(void* ctx) {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    auto* self = static_cast<DocumentReader*>(ctxt->_private);
    if (self == nullptr || self->ctxt_.get() != ctxt) return nullptr;
    // Elements are where the work is: the budget is checked every so often.
    if ((++self->events_ & 0x3FF) == 0 && std::chrono::steady_clock::now() > self->deadline_) {
      self->stop(budget_text());
      return nullptr;
    }
    return self;
  }

  static void on_start(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**,
                       int nb_attributes, int, const xmlChar** attributes) {
    DocumentReader* self = owns(ctx);
    if (self == nullptr) return;
    EntryCollector& c = self->collector_;
    const std::string_view name = view(localname);
    const int depth = self->depth_++;
    if (name == "url" || name == "sitemap") {
      c.start_entry(depth);
    } else if (name == "loc" && c.is_entry_loc(depth)) {
      c.set_in_loc(true);
    } else if (name == "link") {
      c.end_text();
      if (auto a = link_alternate(nb_attributes, attributes)) c.add_alternate(std::move(*a));
    } else if (name == "sitemapindex") {
      c.end_text();
      c.result.is_index = true;
    } else {
      c.end_text();
    }
  }
  static void on_end(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*) {
    DocumentReader* self = owns(ctx);
    if (self == nullptr) return;
    EntryCollector& c = self->collector_;
    const std::string_view name = view(localname);
    const int depth = --self->depth_;
    if (name == "url" || name == "sitemap") {
      c.end_entry();
    } else if (name == "loc" && c.is_entry_loc(depth)) {
      c.set_in_loc(false);
    } else {
      c.end_text();
    }
  }
  static void on_text(void* ctx, const xmlChar* text, int len) {
    if (DocumentReader* self = owns(ctx)) {
      self->collector_.add_text(std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len)));
    }
  }
  static void on_cdata(void* ctx, const xmlChar* text, int len) {
    if (DocumentReader* self = owns(ctx)) {
      self->collector_.add_cdata(std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len)));
    }
  }
  static void on_reference(void* ctx, const xmlChar*) {
    if (DocumentReader* self = owns(ctx)) self->collector_.add_entity_reference();
  }
  static void on_comment(void* ctx, const xmlChar*) {
    if (DocumentReader* self = owns(ctx)) self->collector_.end_text();
  }
  static void on_pi(void* ctx, const xmlChar*, const xmlChar*) {
    if (DocumentReader* self = owns(ctx)) self->collector_.end_text();
  }
  // The first fatal error stops reading; its text is what the sitemap row
  // says. Warnings and recoverable errors are not faults of the document's form.
  static void on_error(void* ctx, xmlErrorPtr error) {
    if (ctx == nullptr || error == nullptr || error->level != XML_ERR_FATAL) return;
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    auto* self = static_cast<DocumentReader*>(ctxt->_private);
    if (self == nullptr || self->ctxt_.get() != ctxt || self->syntax_error_) return;
    std::string message = trimmed(error->message != nullptr ? std::string_view(error->message) : "syntax error");
    self->syntax_error_ = "XML syntax error at line " + std::to_string(error->line) + ": " + message;
  }

  // The (hreflang, href) pair of a link element: the last of each attribute,
  // both non-blank after trimming. Attributes come as five pointers each:
  // local name, prefix, namespace, value start, value end.
  static std::optional<Alternate> link_alternate(int count, const xmlChar** attributes) {
    std::optional<std::string> hreflang;
    std::optional<std::string> href;
    for (int i = 0; i < count && attributes != nullptr; ++i) {
      const xmlChar** a = attributes + 5 * i;
      const std::string_view name = view(a[0]);
      if (name != "hreflang" && name != "href") continue;
      const std::string_view raw(reinterpret_cast<const char*>(a[3]), static_cast<std::size_t>(a[4] - a[3]));
      std::optional<std::string> value = attribute_value(raw);
      (name == "href" ? href : hreflang) = value ? trimmed(*value) : std::string();
    }
    if (!hreflang || !href || hreflang->empty() || href->empty()) return std::nullopt;
    return Alternate{std::move(*hreflang), std::move(*href)};
  }

  static constexpr std::size_t kFeedBytes = 64 * 1024;

  std::unique_ptr<xmlParserCtxt, PushParserFree> ctxt_;
  EntryCollector collector_;
  TagGuard guard_;
  Utf8Stream utf8_;
  const std::chrono::steady_clock::time_point deadline_;
  std::string head_;  // the first bytes, until a byte order mark can be told
  bool at_start_ = true;
  bool stopped_ = false;
  int depth_ = 0;
  std::uint64_t events_ = 0;
  std::uint64_t bytes_seen_ = 0;
  std::optional<std::string> stop_reason_;
  std::optional<std::string> syntax_error_;
};

// Inflates one gzip member into the reader piece by piece, up to `cap`
// bytes of output; what lies beyond is not read. Fails only on a broken
// stream.
Status gunzip_into(std::string_view bytes, std::size_t cap, DocumentReader& reader, bool& capped) {
  // inflateEnd is safe on a stream whose init failed (its state stays null).
  std::unique_ptr<z_stream, InflateEnd> zs(new z_stream{});
  // 15 window bits plus 16: the gzip wrapper only.
  if (inflateInit2(zs.get(), 15 + 16) != Z_OK) return Error::io("the decompressor could not start");
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  std::size_t in_left = bytes.size();
  std::size_t produced = 0;
  constexpr std::size_t kStep = 256 * 1024;
  std::string out(kStep, '\0');
  bool reading = true;
  while (produced < cap) {
    // zlib counts in uInt: feed and drain in pieces it can hold.
    const auto in_now = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
    const std::size_t room = std::min(kStep, cap - produced);
    zs->avail_in = in_now;
    zs->next_out = reinterpret_cast<Bytef*>(out.data());
    zs->avail_out = static_cast<uInt>(room);
    const int rc = inflate(zs.get(), Z_NO_FLUSH);
    const std::size_t got = room - zs->avail_out;
    produced += got;
    in_left -= in_now - zs->avail_in;
    // Once the reader has stopped, the rest still has to be a sound stream
    // for the document to count as gzip, but nothing more is parsed.
    if (reading && got > 0) reading = reader.feed(std::string_view(out.data(), got));
    if (rc == Z_STREAM_END) return ok();
    const bool starved = in_left == 0 && zs->avail_out != 0;
    if ((rc == Z_OK && starved) || (rc == Z_BUF_ERROR && in_left == 0)) {
      return Error::io("unexpected end of the gzip stream");
    }
    if (rc != Z_OK) return Error::io(zs->msg != nullptr ? std::string(zs->msg) : "corrupt gzip stream");
  }
  capped = true;
  return ok();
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
  // The cut explains a syntax error at the end of what was kept.
  doc.error = r.truncated ? fetcher::body_cut_error(cap) : std::move(read->error);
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
  DocumentReader reader;
  std::optional<std::string> cut;
  if (is_gzip(document)) {
    bool capped = false;
    PW_TRY_VOID(gunzip_into(document, kMaxDecompressedBytes, reader, capped), "decompressing gzipped sitemap");
    if (capped) cut = "reading stopped at " + std::to_string(kMaxDecompressedBytes / (1024 * 1024)) + " MiB decompressed";
  } else {
    constexpr std::size_t kPiece = 256 * 1024;
    for (std::size_t at = 0; at < document.size() && reader.feed(document.substr(at, kPiece)); at += kPiece) {
    }
  }
  return reader.finish(std::move(cut));
}

namespace {

// The queue of the phase, one line per origin: each origin's documents are
// fetched one after another (its gate and Crawl-delay apply to it alone),
// different origins at once, so one slow or throttled origin holds no
// other. Thread-safe: the phase's threads share it under mu_.
class PhaseQueue {
 public:
  explicit PhaseQueue(std::size_t threads) : threads_(threads) {}

  // Queues the text unless it was queued before.
  void enqueue(const std::string& text) {
    std::lock_guard lock(mu_);
    enqueue_locked(text);
  }
  // The same for a child of an index, while the documents fetched and
  // queued stay within the limit; false once they no longer do.
  bool enqueue_child(const std::string& text) {
    std::lock_guard lock(mu_);
    if (claimed_ + pending_ > kDocLimit - 1) return false;
    enqueue_locked(text);
    return true;
  }

  // The next document of an origin no other thread is working on; nullopt
  // once nothing is queued and nothing is under way (or the phase ended).
  std::optional<std::pair<std::string, std::string>> take() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (ended_) return std::nullopt;
      for (auto& [origin, line] : lines_) {
        if (line.busy || line.docs.empty()) continue;
        if (claimed_ >= kDocLimit) {
          line.docs.clear();
          continue;
        }
        line.busy = true;
        std::string text = std::move(line.docs.front());
        line.docs.pop_front();
        --pending_;
        ++claimed_;
        return std::pair{origin, std::move(text)};
      }
      if (busy_lines() == 0) {
        ended_ = true;
        changed_.notify_all();
        return std::nullopt;
      }
      changed_.wait(lock);
    }
  }
  void done(const std::string& origin) {
    std::lock_guard lock(mu_);
    lines_[origin].busy = false;
    changed_.notify_all();
  }
  // Ends the phase for every thread: what is still queued is handed back.
  std::vector<std::string> end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
    std::vector<std::string> left;
    for (auto& [origin, line] : lines_) {
      for (std::string& text : line.docs) {
        if (claimed_ + left.size() < kDocLimit) left.push_back(std::move(text));
      }
      line.docs.clear();
    }
    return left;
  }
  std::size_t threads() const { return threads_; }

 private:
  struct Line {
    std::deque<std::string> docs;
    bool busy = false;
  };
  void enqueue_locked(const std::string& text) {
    if (ended_ || !seen_.insert(text).second) return;
    auto parsed = url::parse(text);
    // Texts that are no URL fail at once; they share one line.
    const std::string origin = parsed.has_value() ? robots::origin_of(*parsed) : std::string();
    lines_[origin].docs.push_back(text);
    ++pending_;
    changed_.notify_all();
  }
  std::size_t busy_lines() const {
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [](const auto& l) { return l.second.busy; }));
  }

  const std::size_t threads_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_set<std::string> seen_;  // every text ever queued; guarded by mu_
  std::map<std::string, Line> lines_;     // in origin order; guarded by mu_
  std::size_t pending_ = 0;               // queued, not yet taken; guarded by mu_
  std::size_t claimed_ = 0;               // taken for fetching; guarded by mu_
  bool ended_ = false;                    // guarded by mu_
};

// The most origins whose sitemaps are read at once.
constexpr std::size_t kMaxPhaseThreads = 8;

}  // namespace

Status run_phase(Ctx& ctx, const std::vector<std::string>& candidates) {
  // Count the origins first: one thread per origin, within the bound.
  std::unordered_set<std::string> origins;
  for (const std::string& c : candidates) {
    auto parsed = url::parse(c);
    origins.insert(parsed.has_value() ? robots::origin_of(*parsed) : std::string());
  }
  const std::size_t threads = std::clamp<std::size_t>(origins.size(), 1, kMaxPhaseThreads);
  PhaseQueue queue(threads);
  for (const std::string& c : candidates) queue.enqueue(c);

  const auto deadline = std::chrono::steady_clock::now() + kPhaseBudget;
  std::mutex failure_mu;
  std::optional<Error> failure;  // guarded by failure_mu: the first error of a thread
  bool timed_out = false;        // guarded by failure_mu
  auto fail = [&](Error e) {
    std::lock_guard lock(failure_mu);
    if (!failure) failure = std::move(e);
  };

  // Each document is stored as soon as it is read, so a thread holds one
  // document's entries at a time.
  auto work = [&] {
    while (auto next = queue.take()) {
      const auto& [origin, text] = *next;
      if (std::chrono::steady_clock::now() > deadline) {
        {
          std::lock_guard lock(failure_mu);
          timed_out = true;
        }
        queue.done(origin);
        queue.end();
        // Not fetched: its row says why.
        FetchedSitemap skipped;
        skipped.url = text;
        skipped.error = "not fetched: the sitemap phase ran out of time";
        if (Status st = store_document(ctx, skipped); !st.has_value()) fail(std::move(st).error());
        break;
      }
      std::optional<FetchedSitemap> doc = fetch_document(ctx, text);
      if (!doc) {
        fail(Error::cancelled("sitemap phase stopped with the run"));
        queue.done(origin);
        queue.end();
        break;
      }
      if (doc->is_index && doc->entries) {
        // Children are queued only while the documents fetched and queued
        // stay within the limit; an index that lists itself adds nothing.
        for (const SitemapEntry& child : *doc->entries) {
          if (!queue.enqueue_child(child.loc)) break;
        }
      }
      Status stored = store_document(ctx, *doc);
      queue.done(origin);
      if (!stored.has_value()) {
        fail(std::move(stored).error().context("storing sitemap " + doc->url));
        queue.end();
        break;
      }
    }
  };
  {
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    try {
      for (std::size_t i = 1; i < threads; ++i) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads only make the phase slower.
    }
    work();
    for (std::thread& t : pool) t.join();
  }
  if (failure) return std::move(*failure);
  bool out_of_time = false;
  {
    std::lock_guard lock(failure_mu);
    out_of_time = timed_out;
  }
  if (out_of_time) {
    for (const std::string& text : queue.end()) {
      FetchedSitemap skipped;
      skipped.url = text;
      skipped.error = "not fetched: the sitemap phase ran out of time";
      PW_TRY_VOID(store_document(ctx, skipped), "storing sitemap " + text);
    }
  }
  return ok();
}

}  // namespace pagewick_core::crawler::sitemap
