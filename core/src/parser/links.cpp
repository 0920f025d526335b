#include "pagewick_core/parser/links.h"

#include <algorithm>
#include <unordered_map>

#include "pagewick_core/text/chars.h"
#include "pagewick_core/text/metrics.h"
#include "pagewick_core/url_norm.h"

namespace pagewick_core::parser::links {

namespace {

using models::LinkKind;
using models::LinkPosition;
namespace chars = text::chars;

constexpr std::size_t kAltTooLongChars = 100;
constexpr std::size_t kLinksReserved = 64;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = chars::ascii_lower(c);
  return out;
}

// The rel tokens, ASCII lower-cased.
std::vector<std::string> rel_tokens(std::string_view rel) {
  std::vector<std::string> tokens;
  chars::for_each_token(rel, chars::AsciiSet{}, [&](std::string_view t) { tokens.push_back(lower_ascii(t)); });
  return tokens;
}

bool has_token(const std::vector<std::string>& tokens, std::string_view token) {
  for (const std::string& t : tokens) {
    if (t == token) return true;
  }
  return false;
}

// The first n characters of a text.
std::string truncate_chars(std::string s, std::size_t n) {
  s.resize(chars::prefix_chars(s, n).size());
  return s;
}

std::optional<std::string> link_text(std::string text) {
  if (text.empty()) return std::nullopt;
  return truncate_chars(std::move(text), kMaxLinkTextChars);
}

// What an element says about the region of its descendants, if anything.
std::optional<LinkPosition> position_of(const GumboNode* n) {
  switch (n->v.element.tag) {
    case GUMBO_TAG_HEAD:
      return LinkPosition::Head;
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_HEADER:
      return LinkPosition::Nav;
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_ARTICLE:
      return LinkPosition::Content;
    case GUMBO_TAG_FOOTER:
      return LinkPosition::Footer;
    default:
      break;
  }
  std::optional<std::string_view> role = html::attribute(n, "role");
  if (!role) return std::nullopt;
  std::string r = lower_ascii(*role);
  if (r == "main") return LinkPosition::Content;
  if (r == "navigation") return LinkPosition::Nav;
  if (r == "contentinfo") return LinkPosition::Footer;
  return std::nullopt;
}

// An anchor whose text and aria-label are empty and that names its label
// elsewhere: resolved after the scan, once the referenced elements are known.
struct PendingLabel {
  std::size_t link;
  std::vector<std::string> ids;
  std::optional<std::string_view> title;
};

class Scanner {
 public:
  Scanner(const url::Url& base, LinkScan& scan) : base_(base), scan_(scan) {}

  void run(const html::Document& doc, std::size_t expected_links) {
    // Room for the page's links: growing the list moves every link.
    scan_.links.reserve(std::max(kLinksReserved, expected_links));
    // The region in effect for the children of each open element.
    std::vector<LinkPosition> regions{LinkPosition::Content};
    html::walk(
        doc.node(),
        [&](const GumboNode* n) {
          if (html::is_text(n)) {
            if (!anchors_.empty() && hidden_ == 0) gathered_.append(n->v.text.text);
            return false;
          }
          if (!html::is_element(n)) return false;
          visit(n, regions.back());
          regions.push_back(position_of(n).value_or(regions.back()));
          // An anchor's text is what a reader sees of it (html::element_text).
          hidden_ += html::hides_content(n);
          if (!anchors_.empty() && html::separates_words(n)) gathered_.push_back(' ');
          return true;
        },
        [&](const GumboNode* n) {
          regions.pop_back();
          hidden_ -= html::hides_content(n);
          if (!anchors_.empty() && html::separates_words(n)) gathered_.push_back(' ');
          if (is_anchor(n)) close_anchor(n);
        });
    if (!pending_.empty()) resolve_labels(doc);
  }

 private:
  static constexpr std::size_t kNoLink = static_cast<std::size_t>(-1);

  // An open a or area element: its link (kNoLink when its href does not
  // resolve) and where its text starts in gathered_.
  struct OpenAnchor {
    std::size_t link;
    std::size_t text_start;
  };

  static bool is_anchor(const GumboNode* n) {
    return html::is_tag(n, GUMBO_TAG_A) || html::is_tag(n, GUMBO_TAG_AREA);
  }

  // A new link at the end of the list, built in place.
  ParsedLink& add(url::Url url, LinkKind kind, LinkPosition position) {
    ParsedLink& link = scan_.links.emplace_back();
    link.url = std::move(url);
    link.kind = kind;
    link.position = position;
    return link;
  }

  std::optional<url::Url> resolve(std::optional<std::string_view> value) const {
    if (!value) return std::nullopt;
    return url_norm::resolve(base_, *value);
  }

  void visit(const GumboNode* n, LinkPosition region) {
    switch (n->v.element.tag) {
      case GUMBO_TAG_A:
      case GUMBO_TAG_AREA:
        open_anchor(n, region);
        break;
      case GUMBO_TAG_IMG:
        image(n, region);
        break;
      case GUMBO_TAG_SCRIPT:
        plain(n, region, LinkKind::Script);
        break;
      case GUMBO_TAG_IFRAME:
      case GUMBO_TAG_FRAME:
        plain(n, region, LinkKind::Iframe);
        break;
      case GUMBO_TAG_LINK:
        link_element(n);
        break;
      default:
        break;
    }
  }

  // The link is made when the anchor opens, to keep document order; its
  // texts are known when it closes. Texts inside open anchors gather in one
  // buffer, so nested anchors cost their text, not a walk each.
  void open_anchor(const GumboNode* n, LinkPosition region) {
    std::optional<url::Url> target = resolve(html::attribute(n, "href"));
    if (!target) {
      anchors_.push_back({kNoLink, gathered_.size()});
      return;
    }
    anchors_.push_back({scan_.links.size(), gathered_.size()});
    ParsedLink& link = add(std::move(*target), LinkKind::Anchor, region);
    if (std::optional<std::string_view> rel = html::attribute(n, "rel")) {
      link.rel = std::string(*rel);
      link.nofollow = has_nofollow(*rel);
    }
  }

  void close_anchor(const GumboNode* n) {
    OpenAnchor open = anchors_.back();
    anchors_.pop_back();
    without_alt_ = std::min(without_alt_, anchors_.size());
    if (open.link != kNoLink) {
      std::string label = text::collapse_whitespace(std::string_view(gathered_).substr(open.text_start));
      if (label.empty()) {
        if (std::optional<std::string_view> aria = html::attribute(n, "aria-label")) {
          label = text::collapse_whitespace(*aria);
        }
      }
      std::optional<std::string_view> labelledby =
          label.empty() ? html::attribute(n, "aria-labelledby") : std::nullopt;
      if (label.empty() && labelledby) {
        PendingLabel pending{open.link, {}, html::attribute(n, "title")};
        chars::for_each_token(*labelledby, chars::AsciiSet{},
                              [&](std::string_view id) { pending.ids.emplace_back(id); });
        pending_.push_back(std::move(pending));
      } else if (label.empty()) {
        if (std::optional<std::string_view> title = html::attribute(n, "title")) {
          label = text::collapse_whitespace(*title);
        }
      }
      scan_.links[open.link].anchor_text = link_text(std::move(label));
    }
    if (anchors_.empty()) gathered_.clear();
  }

  void image(const GumboNode* n, LinkPosition region) {
    std::optional<std::string_view> alt = html::attribute(n, "alt");
    if (!alt) {
      ++scan_.images_missing_alt;
    } else if (chars::trim_whitespace(*alt).empty()) {
      ++scan_.images_empty_alt;
    } else if (text::char_count(*alt) > kAltTooLongChars) {
      ++scan_.images_alt_too_long;
    }
    if (!html::has_attribute(n, "width") || !html::has_attribute(n, "height")) {
      ++scan_.images_missing_size;
    }
    if (alt && without_alt_ < anchors_.size()) {
      // The first image with a non-blank alt inside an anchor gives it its
      // alt text; the anchors still without one are the innermost open ones.
      std::string collapsed = text::collapse_whitespace(*alt);
      if (!collapsed.empty()) {
        std::string alt_text = truncate_chars(std::move(collapsed), kMaxLinkTextChars);
        for (std::size_t i = without_alt_; i < anchors_.size(); ++i) {
          if (anchors_[i].link != kNoLink) scan_.links[anchors_[i].link].alt_text = alt_text;
        }
        without_alt_ = anchors_.size();
      }
    }
    std::optional<url::Url> target = resolve(html::attribute(n, "src"));
    if (!target) return;
    ParsedLink& link = add(std::move(*target), LinkKind::Image, region);
    if (alt) link.alt_text = truncate_chars(text::collapse_whitespace(*alt), kMaxLinkTextChars);
  }

  void plain(const GumboNode* n, LinkPosition region, LinkKind kind) {
    std::optional<url::Url> target = resolve(html::attribute(n, "src"));
    if (target) add(std::move(*target), kind, region);
  }

  void link_element(const GumboNode* n) {
    std::optional<std::string_view> href = html::attribute(n, "href");
    std::optional<std::string_view> rel = html::attribute(n, "rel");
    if (!href || !rel) return;
    std::vector<std::string> tokens = rel_tokens(*rel);
    if (tokens.empty()) return;
    std::optional<url::Url> target = resolve(href);
    auto yield = [&](LinkKind kind) {
      add(*target, kind, LinkPosition::Head).rel = std::string(*rel);  // Head wherever the element stands
    };

    if (has_token(tokens, "canonical")) {
      if (scan_.canonical_count++ == 0) {
        scan_.canonical = std::string(chars::trim_whitespace(*href));
        scan_.canonical_url = target;
      }
      if (target) {
        bool seen = false;
        for (const url::Url& u : scan_.canonicals) seen = seen || u == *target;
        if (!seen) scan_.canonicals.push_back(*target);
        yield(LinkKind::Canonical);
      }
      return;
    }
    if (has_token(tokens, "alternate")) {
      if (std::optional<std::string_view> lang = html::attribute(n, "hreflang")) {
        scan_.hreflang.push_back({std::string(chars::trim_whitespace(*lang)),
                                  std::string(chars::trim_whitespace(*href)), target});
        if (target) yield(LinkKind::Hreflang);
        return;
      }
    }
    if (has_token(tokens, "amphtml")) {
      if (target) {
        if (!scan_.amphtml) scan_.amphtml = target;
        yield(LinkKind::Amphtml);
      }
      return;
    }
    if (has_token(tokens, "next") || has_token(tokens, "prev") || has_token(tokens, "previous")) {
      if (target) {
        (has_token(tokens, "next") ? scan_.pagination_next : scan_.pagination_prev).push_back(*target);
        yield(LinkKind::Pagination);
      }
      return;
    }
    if (has_token(tokens, "stylesheet") && target) yield(LinkKind::Stylesheet);
  }

  // Labels from the elements that aria-labelledby names: the last element
  // with each id that has text; ids found are joined in the order named.
  void resolve_labels(const html::Document& doc) {
    std::unordered_map<std::string, std::vector<const GumboNode*>> bearers;
    for (const PendingLabel& p : pending_) {
      for (const std::string& id : p.ids) bearers.emplace(id, std::vector<const GumboNode*>{});
    }
    html::walk(doc.node(), [&](const GumboNode* n) {
      if (!html::is_element(n)) return false;
      if (std::optional<std::string_view> id = html::attribute(n, "id")) {
        auto it = bearers.find(std::string(chars::trim_whitespace(*id)));
        if (it != bearers.end()) it->second.push_back(n);
      }
      return true;
    });
    // Texts are taken from the last bearer backwards, so that pages naming
    // one id on thousands of nested elements cost one text, not thousands.
    std::unordered_map<std::string, std::string> texts;
    for (auto& [id, nodes] : bearers) {
      for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        std::string t = html::element_text(*it);
        if (!t.empty()) {
          texts.emplace(id, std::move(t));
          break;
        }
      }
    }
    for (const PendingLabel& p : pending_) {
      std::string label;
      for (const std::string& id : p.ids) {
        auto it = texts.find(id);
        if (it == texts.end()) continue;
        if (!label.empty()) label.push_back(' ');
        label += it->second;
      }
      if (label.empty() && p.title) label = text::collapse_whitespace(*p.title);
      scan_.links[p.link].anchor_text = link_text(std::move(label));
    }
  }

  const url::Url& base_;
  LinkScan& scan_;
  std::vector<PendingLabel> pending_;
  std::vector<OpenAnchor> anchors_;
  std::size_t without_alt_ = 0;  // open anchors from here on have no alt text yet
  std::string gathered_;         // text inside the open anchors
  std::size_t hidden_ = 0;       // open elements whose content is not shown
};

}  // namespace

bool may_make_link(const GumboNode* element) {
  switch (element->v.element.tag) {
    case GUMBO_TAG_A:
    case GUMBO_TAG_AREA:
    case GUMBO_TAG_LINK:
      return html::has_attribute(element, "href");
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_FRAME:
      return html::has_attribute(element, "src");
    default:
      return false;
  }
}

LinkScan extract(const html::Document& doc, const url::Url& base, std::size_t expected_links) {
  LinkScan scan;
  Scanner(base, scan).run(doc, expected_links);
  return scan;
}

bool has_nofollow(std::string_view rel) {
  bool found = false;
  chars::for_each_token(rel, chars::AsciiSet{}, [&](std::string_view t) {
    found = found || chars::equals_ascii_ci(t, "nofollow");
  });
  return found;
}

LinkPosition link_position(const GumboNode* element) {
  for (const GumboNode* a = element->parent; a != nullptr; a = a->parent) {
    if (!html::is_element(a)) continue;
    if (std::optional<LinkPosition> p = position_of(a)) return *p;
  }
  return LinkPosition::Content;
}

}  // namespace pagewick_core::parser::links
