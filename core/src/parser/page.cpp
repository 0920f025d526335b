/*
 * Turns one HTML document into a ParsedPage: the row of page facts plus the links, robots metas
 * and structured items that go with it. A single walk fills a Survey with borrowed nodes and
 * texts, and parse_document then reads the metas, settles the base URL, runs the link and
 * structured data scans and measures the main text. The base URL must be known before links, form
 * actions or a refresh target are resolved. The Survey's pointers lead into the Document, so they
 * hold only while it lives. Canonicals from a Link header are added afterwards by
 * add_header_canonicals, which builds on the already filled row and link list.
 */
#include "pagewick_core/parser/page.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "pagewick_core/parser/html.h"
#include "pagewick_core/text/chars.h"
#include "pagewick_core/text/metrics.h"
#include "pagewick_core/text/spelling.h"
#include "pagewick_core/url_norm.h"

namespace pagewick_core::parser::html {

namespace {

namespace chars = text::chars;

// Both sizes go to text::pixel_width, so changing one shifts the stored title_px or meta_desc_px
// of each page parsed afterwards.
constexpr std::uint32_t kTitleFontPx = 20;
constexpr std::uint32_t kDescriptionFontPx = 14;

// Names, properties and http-equiv values compare trimmed and ASCII
// lower-cased.
std::string keyword(std::optional<std::string_view> value) {
  // A missing attribute and a blank one both end as an empty string, which equals none of the
  // keywords callers compare with.
  if (!value) return {};
  std::string out(chars::trim_whitespace(*value));
  for (char& c : out) c = chars::ascii_lower(c);
  return out;
}

// Caps at 4294967295 instead of wrapping: a count of 4294967296 stays at the cap, where a plain
// cast would store 0.
std::uint32_t saturate(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// An empty list gives an empty string, so callers test the list first when the row field should
// stay unset rather than become "".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The target of a refresh content ("5; url='/next'", "0, /next"), not yet
// resolved, read by the HTML standard's declarative refresh steps: a delay,
// then, after ";", "," or whitespace, the URL with an optional "url=" and
// optional quotes. Nothing when the content is no refresh or refreshes the
// page itself.
std::optional<std::string> refresh_target(std::string_view content) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::size_t i = 0;
  const std::size_t n = content.size();
  auto skip_spaces = [&] {
    while (i < n && is_space(content[i])) ++i;
  };
  skip_spaces();
  const std::size_t delay = i;
  while (i < n && content[i] >= '0' && content[i] <= '9') ++i;
  // A delay may start with a dot, so ".5; /next" goes on, while "next" has neither digit nor dot
  // and is no refresh.
  if (i == delay && (i == n || content[i] != '.')) return std::nullopt;
  while (i < n && ((content[i] >= '0' && content[i] <= '9') || content[i] == '.')) ++i;
  // A delay with nothing after it, such as "5", reloads the page itself and so has no target.
  if (i == n) return std::nullopt;
  // Something must part the delay from the URL: "5x" is rejected here, while "5 /next" passes on
  // its space.
  if (content[i] != ';' && content[i] != ',' && !is_space(content[i])) return std::nullopt;
  skip_spaces();
  // One separator at most is consumed, so in "5;;/a" the second semicolon already belongs to the
  // target.
  if (i < n && (content[i] == ';' || content[i] == ',')) ++i;
  skip_spaces();
  if (i == n) return std::nullopt;
  // "url", then "=": each step that does not match goes on with the quotes
  // from where it stands, as the standard says.
  auto letter = [&](char lower) {
    if (i < n && chars::ascii_lower(content[i]) == lower) {
      ++i;
      return true;
    }
    return false;
  };
  if (letter('u') && letter('r') && letter('l')) {
    skip_spaces();
    if (i < n && content[i] == '=') {
      ++i;
      skip_spaces();
    }
  }
  char quote = 0;
  // The index moves past the opening quote here, so the target starts after it and the search
  // below finds the closing one.
  if (i < n && (content[i] == '\'' || content[i] == '"')) quote = content[i++];
  std::string_view target = content.substr(i);
  // With no closing quote, find gives npos and substr keeps the whole rest. Text after a closing
  // quote is dropped.
  if (quote != 0) target = target.substr(0, target.find(quote));
  target = chars::trim_whitespace(target);
  // "0; url=''" ends here: the closing quote is found at position 0, which leaves an empty target.
  if (target.empty()) return std::nullopt;
  return std::string(target);
}

// What one walk over the document collects for the head and body rules.
struct Survey {
  const GumboNode* base = nullptr;  // the first base element with href
  std::vector<const GumboNode*> metas;
  std::vector<std::string> head_titles;  // element texts, empty ones included
  std::vector<int> heading_levels;
  std::vector<std::string> body_head_tags;  // labels, each once
  std::vector<std::string_view> form_actions;
  std::vector<const GumboNode*> blank_target_links;
  std::size_t link_elements = 0;  // elements the link scan may take a link from
};

// The linear search is enough because note_body_head_tag hands in just six different labels. The
// order of first appearance is kept.
void add_label(std::vector<std::string>& labels, std::string_view label) {
  if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.emplace_back(label);
}

// The label of a head-only tag that the parser left in the body.
void note_body_head_tag(const GumboNode* n, Survey& s) {
  if (is_tag(n, GUMBO_TAG_TITLE)) {
    // An inline SVG's <title> is its accessible name, not a misplaced page title.
    if (n->v.element.tag_namespace == GUMBO_NAMESPACE_HTML) add_label(s.body_head_tags, "title");
    return;
  }
  if (is_tag(n, GUMBO_TAG_META)) {
    std::optional<std::string_view> name_attr = attribute(n, "name");
    if (!name_attr) return;
    std::string name = keyword(name_attr);
    if (name == "robots" || name == "googlebot") add_label(s.body_head_tags, "meta robots");
    if (name == "viewport") add_label(s.body_head_tags, "viewport");
    if (name == "description") add_label(s.body_head_tags, "meta description");
    return;
  }
  if (is_tag(n, GUMBO_TAG_LINK)) {
    std::optional<std::string_view> rel = attribute(n, "rel");
    if (!rel) return;
    bool canonical = false;
    bool alternate = false;
    chars::for_each_token(*rel, chars::AsciiSet{}, [&](std::string_view t) {
      canonical = canonical || chars::equals_ascii_ci(t, "canonical");
      alternate = alternate || chars::equals_ascii_ci(t, "alternate");
    });
    // One link gives one label, and canonical wins: rel="alternate canonical" is noted as
    // canonical even when hreflang is present.
    if (canonical) {
      add_label(s.body_head_tags, "canonical");
    } else if (alternate && has_attribute(n, "hreflang")) {
      add_label(s.body_head_tags, "hreflang");
    }
  }
}

Survey survey(const Document& doc) {
  Survey s;
  // Both counters go up when an element is entered and down when it is left, so a value above zero
  // means the current node sits somewhere inside such an element.
  int heads = 0;   // open head elements around the node
  int bodies = 0;  // open body elements
  walk(
      doc.node(),
      [&](const GumboNode* n) {
        // The leaving callback reads v.element without a check, so it relies on being called only
        // for the elements accepted here.
        if (!is_element(n)) return false;
        GumboTag tag = n->v.element.tag;
        if (tag == GUMBO_TAG_BASE && s.base == nullptr && has_attribute(n, "href")) s.base = n;
        if (tag == GUMBO_TAG_META) s.metas.push_back(n);
        // A title outside the head is not counted here; inside the body it is left to
        // note_body_head_tag.
        if (tag == GUMBO_TAG_TITLE && heads > 0) s.head_titles.push_back(element_text(n));
        // The six heading tags are consecutive in the enum, so the distance from H1 gives the
        // level: H3 is 1 + 2 = 3.
        if (tag >= GUMBO_TAG_H1 && tag <= GUMBO_TAG_H6) s.heading_levels.push_back(1 + tag - GUMBO_TAG_H1);
        if (bodies > 0) note_body_head_tag(n, s);
        if (tag == GUMBO_TAG_FORM) {
          if (std::optional<std::string_view> action = attribute(n, "action")) s.form_actions.push_back(*action);
        }
        if (tag == GUMBO_TAG_A && has_attribute(n, "href")) {
          std::optional<std::string_view> target = attribute(n, "target");
          if (target && chars::equals_ascii_ci(*target, "_blank")) s.blank_target_links.push_back(n);
        }
        // Only elements with the attribute a link is read from: a page of
        // bare tags would otherwise have its list sized for links it never
        // makes (5 MB of "<a>" is 1.7 million of them).
        s.link_elements += links::may_make_link(n);
        // The comparison adds 1 for the matching tag and 0 otherwise. It comes after the checks
        // above, so an element does not count as lying inside itself.
        heads += tag == GUMBO_TAG_HEAD;
        bodies += tag == GUMBO_TAG_BODY;
        return true;
      },
      [&](const GumboNode* n) {
        heads -= n->v.element.tag == GUMBO_TAG_HEAD;
        bodies -= n->v.element.tag == GUMBO_TAG_BODY;
      });
  return s;
}

// The meta pass: every meta element in document order, body ones included.
struct Metas {
  std::vector<std::string> robots;
  std::vector<std::pair<std::string, std::string>> robots_by_name;  // (name, content)
  std::optional<std::string> description;
  // Counts description metas even without a content attribute, so it can be 2 while only the
  // second one supplied the text.
  std::uint32_t description_count = 0;
  std::optional<std::string> keywords;
  bool viewport = false;
  std::optional<std::string> twitter_card;
  std::optional<std::string> og_title;
  std::optional<std::string> og_description;
  std::optional<std::string> og_image;
  bool refresh_seen = false;  // a refresh target was found (it may still not resolve)
  std::optional<std::string> refresh;
};

// A missing content attribute stays distinct from an empty one. Without content a meta supplies no
// text, yet a viewport is still noted and a description still counted.
Metas read_metas(const std::vector<const GumboNode*>& metas) {
  Metas m;
  for (const GumboNode* n : metas) {
    std::optional<std::string_view> raw = attribute(n, "content");
    std::optional<std::string> content;
    if (raw) content = text::collapse_whitespace(*raw);
    // The first meta that has a content attribute wins, even when that content is empty: the field
    // then holds "" and later metas no longer replace it.
    auto take_first = [&](std::optional<std::string>& field) {
      if (!field && content) field = content;
    };
    std::string name = keyword(attribute(n, "name"));
    if (name == "robots" || name == "googlebot" || name == "bingbot" || name == "pagewick") {
      if (content) {
        m.robots.push_back(*content);
        m.robots_by_name.emplace_back(name, *content);
      }
    } else if (name == "description") {
      ++m.description_count;
      take_first(m.description);
    } else if (name == "keywords") {
      take_first(m.keywords);
    } else if (name == "viewport") {
      m.viewport = true;
    } else if (name == "twitter:card") {
      take_first(m.twitter_card);
    }
    // Checked apart from the name chain, so an element with both a name and a property can fill a
    // field for each.
    std::string property = keyword(attribute(n, "property"));
    if (property == "og:title") take_first(m.og_title);
    if (property == "og:description") take_first(m.og_description);
    if (property == "og:image") take_first(m.og_image);
    // The first refresh that yields a target wins. One without a target, such as "5", leaves the
    // flag unset, so a later meta can still supply it.
    if (content && !m.refresh_seen && keyword(attribute(n, "http-equiv")) == "refresh") {
      if (std::optional<std::string> target = refresh_target(*content)) {
        m.refresh_seen = true;
        m.refresh = std::move(target);
      }
    }
  }
  return m;
}

// Compares each heading with the one just before it. Levels 2, 4 skip because 4 > 2 + 1; levels 3,
// 1 do not, since going back up may take any number of steps. The first heading has no
// predecessor, so a page that opens with h3 is not a skip by itself.
bool skips_heading_level(const std::vector<int>& levels) {
  for (std::size_t i = 1; i < levels.size(); ++i) {
    if (levels[i] > levels[i - 1] + 1) return true;
  }
  return false;
}

void fill_structured(const structured::StructuredScan& sd, models::PageRow& row) {
  row.has_jsonld = sd.has_jsonld;
  row.jsonld_invalid = sd.jsonld_invalid;
  row.has_microdata = sd.has_microdata;
  row.has_rdfa = sd.has_rdfa;
  if (!sd.types.empty()) row.schema_types = join(sd.types, ",");
  std::vector<std::string> rich;
  for (const structured::SdItem& item : sd.items) {
    // The running total is widened to 64 bits before adding, so saturate sees the true sum and not
    // one that has already wrapped.
    row.schema_errors = saturate(std::uint64_t{row.schema_errors} + item.errors.size());
    row.schema_warnings = saturate(std::uint64_t{row.schema_warnings} + item.warnings.size());
    if (item.rich_result) rich.push_back(item.type);
  }
  // unique drops only neighbouring equals, so the sort must come first: Product, Article, Product
  // becomes "Article,Product". The schema_types above keep the scan's order instead.
  std::sort(rich.begin(), rich.end());
  rich.erase(std::unique(rich.begin(), rich.end()), rich.end());
  if (!rich.empty()) row.rich_result_types = join(rich, ",");
}

std::optional<std::string> nth(const std::vector<std::string>& v, std::size_t i) {
  if (i < v.size()) return v[i];
  return std::nullopt;
}

}  // namespace

// The temporary Document lives until the inner call has returned, which is as long as the borrowed
// nodes in the Survey are used.
ParsedPage parse_document(std::string_view html, const url::Url& url) {
  return parse_document(Document::parse_in_place(html), html, url);
}

// Here html serves only for its byte size in text_ratio; the content itself is read from doc. Both
// must therefore stand for the same page.
ParsedPage parse_document(const Document& doc, std::string_view html, const url::Url& url) {
  ParsedPage page;
  models::PageRow& row = page.row;
  Survey s = survey(doc);

  // The base URL.
  if (s.base != nullptr) page.base_href_url = url_norm::resolve(url, *attribute(s.base, "href"));
  // Refers into page itself, so base_href_url must not be assigned again below. A base href that
  // does not resolve falls back to the page's own URL.
  const url::Url& base = page.base_href_url ? *page.base_href_url : url;

  Metas m = read_metas(s.metas);
  if (!m.robots.empty()) row.meta_robots = join(m.robots, ", ");
  page.robots_metas = std::move(m.robots_by_name);
  row.meta_description = m.description;
  row.meta_desc_count = m.description_count;
  row.meta_keywords = m.keywords;
  row.has_viewport = m.viewport;
  row.twitter_card = m.twitter_card;
  row.og_title = m.og_title;
  row.og_desc = m.og_description;
  row.og_image = m.og_image;

  // The count from the walk lets the scan size its list up front, and base must be settled by now
  // because link targets depend on it.
  links::LinkScan scan = links::extract(doc, base, s.link_elements);
  structured::StructuredScan sd = structured::extract(doc.node());

  // Empty titles count too, while the stored title is the first non-empty one: "" followed by
  // "Home" gives a count of 2 and the title "Home".
  row.title_count = saturate(s.head_titles.size());
  for (const std::string& t : s.head_titles) {
    if (!t.empty()) {
      row.title = t;
      break;
    }
  }
  // The order here fixes the order of the result: headings[0] belongs to h1 and headings[1] to h2.
  static constexpr GumboTag kHeadings[] = {GUMBO_TAG_H1, GUMBO_TAG_H2};
  std::vector<std::vector<std::string>> headings = select_texts(doc, kHeadings);
  const std::vector<std::string>& h1 = headings[0];
  const std::vector<std::string>& h2 = headings[1];

  std::string main = extract_main_text(doc);
  const text::TextMeasures measures = text::measure_text(main);
  row.word_count = measures.words;
  // The test for empty input avoids a division by zero. Otherwise 2000 bytes of main text in 10000
  // bytes of HTML give 0.2, and the ratio is capped at 1.
  row.text_ratio = html.empty() ? 0.0
                                : std::min(1.0, static_cast<double>(main.size()) /
                                                    static_cast<double>(html.size()));

  // The directives of all collected robots metas are pooled, whichever crawler they name. A flag
  // once set is not cleared, so the strictest one wins: "index" next to "noindex" still gives
  // noindex, and "none" sets both flags.
  for (const std::string& d : split_directives(row.meta_robots.value_or(""))) {
    page.noindex = page.noindex || d == "noindex" || d == "none";
    page.nofollow = page.nofollow || d == "nofollow" || d == "none";
  }
  row.indexable = !page.noindex;
  if (page.noindex) row.non_indexable_reason = "noindex";

  if (std::optional<std::string_view> lang = attribute(doc.root(), "lang")) {
    std::string collapsed = text::collapse_whitespace(*lang);
    // A blank lang stays unset, and an unset language still gets a reading score further down.
    if (!collapsed.empty()) row.lang = std::move(collapsed);
  }
  if (row.title) {
    row.title_len = text::char_count(*row.title);
    row.title_px = saturate(text::pixel_width(*row.title, kTitleFontPx));
  }
  if (row.meta_description) {
    row.meta_desc_len = text::char_count(*row.meta_description);
    row.meta_desc_px = saturate(text::pixel_width(*row.meta_description, kDescriptionFontPx));
  }

  // The count covers all h1 texts found, while only the first two are stored; nth leaves a field
  // unset when there are fewer.
  row.h1_count = saturate(h1.size());
  row.h1_1 = nth(h1, 0);
  row.h1_2 = nth(h1, 1);
  row.h2_count = saturate(h2.size());
  row.h2_1 = nth(h2, 0);
  row.h2_2 = nth(h2, 1);
  row.canonical = scan.canonical;
  row.canonical_count = scan.canonical_count;

  // bit_cast keeps all 64 bits for the signed column, so a hash with its top bit set is stored as
  // a negative number and casts back unchanged.
  row.simhash = std::bit_cast<std::int64_t>(measures.simhash);
  row.content_hash = text::content_hash(main);
  fill_structured(sd, row);

  // Only the first next URL is stored in the row; the count below shows whether there were more,
  // and the full list goes out with the page.
  if (!scan.pagination_next.empty()) row.pagination_next = scan.pagination_next.front().href();
  if (!scan.pagination_prev.empty()) row.pagination_prev = scan.pagination_prev.front().href();
  row.pagination_next_count = saturate(scan.pagination_next.size());

  // AMP pages mark their root element with either the word amp or the lightning sign U+26A1.
  row.is_amp = has_attribute(doc.root(), "amp") || has_attribute(doc.root(), "\u26a1");
  if (scan.amphtml) row.amphtml = scan.amphtml->href();

  if (!s.body_head_tags.empty()) row.head_tags_in_body = join(s.body_head_tags, ",");
  for (std::string_view action : s.form_actions) {
    // Resolving first gives a relative action the scheme of the base, so "/send" counts when the
    // base is http and not when it is https.
    std::optional<url::Url> target = url_norm::resolve(base, action);
    if (target && target->scheme() == "http") ++row.insecure_forms;
  }
  for (const GumboNode* a : s.blank_target_links) {
    bool cut = false;  // noopener or noreferrer cuts the new tab's link back
    chars::for_each_token(attribute(a, "rel").value_or(""), chars::AsciiSet{}, [&](std::string_view t) {
      cut = cut || chars::equals_ascii_ci(t, "noopener") || chars::equals_ascii_ci(t, "noreferrer");
    });
    if (cut) continue;
    // The href can be read without a check because the walk collected only links that have one.
    std::optional<url::Url> target = url_norm::resolve(base, *attribute(a, "href"));
    if (target && target->hostname() != base.hostname()) ++row.unsafe_cross_origin_links;
  }

  // The formula's weights are English ones: other languages get no score.
  if (!row.lang || text::spelling::checks_language(*row.lang)) row.flesch_score = measures.reading_ease;
  row.has_lorem_ipsum = text::contains_lorem_ipsum(main);
  row.headings_skip_level = skips_heading_level(s.heading_levels);

  row.canonical_conflicting = scan.canonicals.size() > 1;
  row.images_missing_alt = scan.images_missing_alt;
  row.images_empty_alt = scan.images_empty_alt;
  row.images_alt_too_long = scan.images_alt_too_long;
  row.images_missing_size = scan.images_missing_size;
  // Two steps can fail: no meta gave a target, or the target does not resolve. Both fields stay
  // unset in either case.
  if (m.refresh) {
    page.meta_refresh_url = url_norm::resolve(base, *m.refresh);
    if (page.meta_refresh_url) row.meta_refresh = page.meta_refresh_url->href();
  }

  page.links = std::move(scan.links);
  page.hreflang = std::move(scan.hreflang);
  page.structured_items = sd.items;
  page.pagination_next_urls = scan.pagination_next;
  page.pagination_prev_urls = scan.pagination_prev;
  return page;
}

namespace {

// The link-values of a Link header (RFC 8288): "<target>" and its
// parameters; only the rel parameter is kept.
struct LinkValue {
  std::string_view target;
  std::string rel;
};

std::vector<LinkValue> link_values(std::string_view header) {
  std::vector<LinkValue> out;
  std::size_t i = 0;
  const std::size_t n = header.size();
  auto skip = [&](std::string_view set) {
    while (i < n && set.find(header[i]) != std::string_view::npos) ++i;
  };
  while (i < n) {
    // Commas are skipped together with blanks, so empty list entries such as ", ," produce no
    // value.
    skip(" \t,");
    if (i == n || header[i] != '<') {
      // Not a link-value: on to the next comma outside quotes.
      bool quoted = false;
      while (i < n && (quoted || header[i] != ',')) {
        if (header[i] == '"') quoted = !quoted;
        // Inside quotes a backslash takes the next character with it, so an escaped quote does not
        // end the quoted part and a comma after it still counts as quoted.
        if (quoted && header[i] == '\\') ++i;
        ++i;
      }
      continue;
    }
    std::size_t close = header.find('>', i);
    // Without a closing bracket the rest cannot be split any further; the values read so far are
    // still returned.
    if (close == std::string_view::npos) break;
    LinkValue v{header.substr(i + 1, close - i - 1), {}};
    i = close + 1;
    // Parameters up to the comma that ends the value.
    while (true) {
      skip(" \t");
      // Whatever is not a semicolon ends this value. The outer loop then skips a comma, or passes
      // over stray text up to the next one.
      if (i == n || header[i] != ';') break;
      ++i;
      skip(" \t");
      std::size_t name_start = i;
      while (i < n && header[i] != '=' && header[i] != ';' && header[i] != ',' && header[i] != ' ' &&
             header[i] != '\t') {
        ++i;
      }
      // A parameter may come without "=", in which case its value stays empty and the loop goes on
      // to the next semicolon.
      std::string_view name = header.substr(name_start, i - name_start);
      skip(" \t");
      std::string value;
      if (i < n && header[i] == '=') {
        ++i;
        skip(" \t");
        if (i < n && header[i] == '"') {
          for (++i; i < n && header[i] != '"'; ++i) {
            // The backslash is dropped and the character after it kept, so an escaped quote lands
            // in the value. A backslash that ends the header is kept as it is.
            if (header[i] == '\\' && i + 1 < n) ++i;
            value.push_back(header[i]);
          }
          if (i < n) ++i;
        } else {
          std::size_t start = i;
          while (i < n && header[i] != ';' && header[i] != ',') ++i;
          value = std::string(chars::trim_whitespace(header.substr(start, i - start)));
        }
      }
      // The first rel parameter counts.
      if (chars::equals_ascii_ci(name, "rel") && v.rel.empty()) v.rel = std::move(value);
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// Call it after parse_document: a canonical found in the HTML keeps its place in the row, and
// header ones only add to the count and the links. Targets resolve against the url passed in, not
// the page's base href. Calling it twice with the same header counts its canonicals twice.
void add_header_canonicals(ParsedPage& page, std::string_view link_header, const url::Url& url) {
  models::PageRow& row = page.row;
  for (const LinkValue& v : link_values(link_header)) {
    bool canonical = false;
    chars::for_each_token(v.rel, chars::AsciiSet{}, [&](std::string_view t) {
      canonical = canonical || chars::equals_ascii_ci(t, "canonical");
    });
    if (!canonical) continue;
    // Counted before resolving, so a canonical whose target does not resolve still raises the
    // count and may be stored as text, but adds no link.
    ++row.canonical_count;
    std::string_view href = chars::trim_whitespace(v.target);
    if (!row.canonical) row.canonical = std::string(href);
    std::optional<url::Url> target = url_norm::resolve(url, href);
    if (!target) continue;
    ParsedLink link;
    link.url = std::move(*target);
    link.kind = models::LinkKind::Canonical;
    link.position = models::LinkPosition::Head;
    link.rel = v.rel;
    page.links.push_back(std::move(link));
  }
  // Recomputed over HTML and header canonicals together, replacing the earlier value. The same URL
  // in both gives a count of 2 but no conflict. The pointers lead into page.links, so the list
  // must not grow while they are in use.
  std::vector<const url::Url*> distinct;
  for (const ParsedLink& l : page.links) {
    if (l.kind != models::LinkKind::Canonical) continue;
    bool seen = false;
    for (const url::Url* u : distinct) seen = seen || *u == l.url;
    if (!seen) distinct.push_back(&l.url);
  }
  row.canonical_conflicting = distinct.size() > 1;
}

}  // namespace pagewick_core::parser::html
