/*
 * Builds one HTML page as a string from a seed and a size. A Writer lives for a single page and
 * appends piece after piece to out_: head, navigation, article, sidebar, footer. Only the article
 * depends on the size, as blocks are added until the target less a reserve is reached. The random
 * choices come from one shared Rng, so a draw added, removed or moved changes what is drawn after
 * it, and with it the page that a seed gives.
 */
#include "support/page_gen.h"

#include <array>
#include <string_view>

namespace pagewick_test {

namespace {

// The size must match the list, as missing entries would become empty words. sentence() relies on
// each word starting with a lower-case ASCII letter, and words go into HTML and JSON unescaped, so
// they must hold no markup or quotes.
constexpr std::array<std::string_view, 96> kPageWords = {
    "the", "of", "and", "to", "in", "for", "is", "on", "that", "by", "this", "with", "you",
    "it", "not", "or", "be", "are", "from", "at", "as", "your", "all", "have", "new", "more",
    "an", "was", "we", "will", "home", "can", "about", "page", "search", "free", "information",
    "time", "site", "products", "service", "price", "people", "year", "day", "world", "next",
    "work", "last", "music", "data", "make", "system", "city", "policy", "number", "support",
    "message", "software", "video", "public", "books", "school", "review", "order", "privacy",
    "company", "group", "research", "university", "program", "life", "games", "management",
    "hotel", "international", "center", "store", "travel", "development", "report", "details",
    "terms", "local", "results", "office", "education", "national", "design", "internet",
    "address", "community", "garden", "kitchen", "weather", "library"};

constexpr std::array<std::string_view, 6> kPageSections = {"products", "blog", "guides", "support",
                                                       "about", "news"};

// xorshift64*: small, fast and the same everywhere.
class Rng {
 public:
  // A zero state would give zeros for ever; seed 0 starts from state 1.
  explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  std::uint64_t next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1DULL;
  }
  // Gives 0 to n - 1; n must not be zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // below(100) gives 0 to 99, so chance(10) holds for the ten values 0 to 9.
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  std::uint64_t s_;
};

class Writer {
 public:
  // Keeps a reference to the spec, not a copy: the spec must outlive the Writer.
  Writer(const PageSpec& spec) : spec_(spec), rng_(spec.seed) {}

  std::string page() {
    head();
    out_ += "<body class=\"page\">\n";
    header();
    out_ += "<div class=\"layout\"><main id=\"content\"><article class=\"post\">\n";
    out_ += "<h1 class=\"title\">" + sentence(4, 9, false) + "</h1>\n";
    // Room kept for the sidebar and footer, which follow the loop. With the default target of
    // 61440 bytes, blocks are added while out_ is shorter than 55440. The size is tested before
    // each block, so the last one may run past that. A target too small for a single block still
    // gets all the other parts.
    std::size_t footer_reserve = 6000;
    while (out_.size() + footer_reserve < spec_.target_bytes) block();
    out_ += "</article></main>\n";
    sidebar();
    out_ += "</div>\n";
    footer();
    out_ += "</body>\n</html>\n";
    // Moves the text out, so a Writer can make one page only.
    return std::move(out_);
  }

 private:
  std::string word() { return std::string(kPageWords[rng_.below(kPageWords.size())]); }

  std::string sentence(std::size_t min, std::size_t max, bool period = true) {
    // Both ends count: sentence(4, 9) adds 0 to 5 to 4 and gives 4 to 9 words. max must not be
    // below min.
    std::size_t n = min + rng_.below(max - min + 1);
    std::string s = word();
    // Upper case by the ASCII distance: 't' is 116, and 116 - 32 = 84 is 'T'.
    s[0] = static_cast<char>(s[0] - 32);
    for (std::size_t i = 1; i < n; ++i) s += " " + word();
    if (period) s += ".";
    return s;
  }

  std::string path() {
    // Gives for example /blog/music-city-471. The leading slash lets callers put spec_.site in
    // front, so the site must not end in one.
    std::string p = "/" + std::string(kPageSections[rng_.below(kPageSections.size())]) + "/" + word() +
                    "-" + word() + "-" + std::to_string(rng_.below(5000));
    if (rng_.chance(10)) p += "?page=" + std::to_string(1 + rng_.below(9));
    return p;
  }

  std::string link(std::string_view cls) {
    std::string a = "<a href=\"";
    // About nine links in ten stay on the site; the others go to one of 20 hosts, partner0 to
    // partner19.
    a += rng_.chance(90) ? path() : "https://partner" + std::to_string(rng_.below(20)) + ".example.org/" + word();
    a += "\" class=\"";
    a += cls;
    a += "\"";
    if (rng_.chance(5)) a += " rel=\"nofollow\"";
    if (rng_.chance(5)) a += " target=\"_blank\"";
    a += ">" + sentence(1, 4, false) + "</a>";
    return a;
  }

  void head() {
    out_ += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    out_ += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // Kept in a variable because og:title and the JSON-LD headline below repeat the same text.
    std::string title = sentence(4, 10, false);
    out_ += "<title>" + title + " | Example</title>\n";
    out_ += "<meta name=\"description\" content=\"" + sentence(15, 25) + "\">\n";
    if (rng_.chance(30)) out_ += "<meta name=\"robots\" content=\"index, follow, max-snippet:-1\">\n";
    std::string canonical = spec_.site + path();
    out_ += "<link rel=\"canonical\" href=\"" + canonical + "\">\n";
    // Each language draws a path of its own, so the alternates match the canonical, or one
    // another, only by chance.
    for (std::string_view lang : {"en", "de", "fr", "x-default"}) {
      out_ += "<link rel=\"alternate\" hreflang=\"" + std::string(lang) + "\" href=\"" +
              spec_.site + "/" + std::string(lang) + path() + "\">\n";
    }
    out_ += "<meta property=\"og:title\" content=\"" + title + "\">\n";
    out_ += "<meta property=\"og:description\" content=\"" + sentence(8, 14) + "\">\n";
    out_ += "<meta property=\"og:image\" content=\"" + spec_.site + "/img/og-" + word() + ".jpg\">\n";
    out_ += "<meta name=\"twitter:card\" content=\"summary_large_image\">\n";
    for (int i = 0; i < 3; ++i) {
      out_ += "<link rel=\"stylesheet\" href=\"/assets/css/" + word() + ".css?v=" +
              std::to_string(rng_.below(100)) + "\">\n";
    }
    out_ += "<link rel=\"icon\" href=\"/favicon.ico\">\n";
    out_ += "<script src=\"/assets/js/app.js\" defer></script>\n";
    out_ += "<script>window.dataLayer=window.dataLayer||[];function gtag(){dataLayer.push(arguments);}"
            "gtag('js',new Date());if(window.innerWidth<768&&document.body){document.body.className+=' small';}</script>\n";
    out_ += "<style>.layout{display:flex}.post h2{margin:1em 0}.nav a{padding:4px}</style>\n";
    // The day is one digit from 1 to 9 after a fixed 0, so the date is valid whatever is drawn.
    out_ += "<script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@type\":\"Article\","
            "\"headline\":\"" + title + "\",\"author\":{\"@type\":\"Person\",\"name\":\"" + sentence(2, 2, false) +
            "\"},\"datePublished\":\"2024-05-0" + std::to_string(1 + rng_.below(9)) +
            "\",\"image\":\"" + spec_.site + "/img/a.jpg\"}</script>\n";
    out_ += "<script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@type\":\"BreadcrumbList\","
            "\"itemListElement\":[{\"@type\":\"ListItem\",\"position\":1,\"name\":\"Home\",\"item\":\"" +
            spec_.site + "/\"},{\"@type\":\"ListItem\",\"position\":2,\"name\":\"" + word() + "\",\"item\":\"" +
            spec_.site + path() + "\"}]}</script>\n";
    out_ += "</head>\n";
  }

  void header() {
    out_ += "<header class=\"site-header\"><a class=\"logo\" href=\"/\"><img src=\"/img/logo.svg\" alt=\"Example\" width=\"120\" height=\"40\"></a>\n";
    out_ += "<nav class=\"nav\" aria-label=\"Main\"><ul class=\"menu\">\n";
    // 40 to 59 entries, whatever the target size.
    std::size_t items = 40 + rng_.below(20);
    for (std::size_t i = 0; i < items; ++i) {
      out_ += "<li class=\"menu-item\">" + link("menu-link") + "</li>\n";
    }
    out_ += "</ul></nav>\n<form class=\"search\" action=\"/search\" method=\"get\"><input type=\"search\" name=\"q\" placeholder=\"Search\"><button type=\"submit\">Search</button></form>\n</header>\n";
  }

  void paragraph() {
    out_ += "<p>";
    std::size_t n = 3 + rng_.below(5);
    for (std::size_t i = 0; i < n; ++i) {
      out_ += sentence(8, 20);
      out_ += " ";
      // Of the ten values, 0 to 2 add a link, 3 bold text and 4 an emphasised word; 5 to 9 add
      // nothing, so about half the sentences stand alone.
      std::size_t r = rng_.below(10);
      if (r < 3) {
        out_ += link("inline") + " ";
      } else if (r == 3) {
        out_ += "<strong>" + sentence(2, 4, false) + "</strong> ";
      } else if (r == 4) {
        out_ += "<em>" + word() + "</em> ";
      }
    }
    out_ += "</p>\n";
  }

  void image() {
    out_ += "<figure class=\"figure\"><img src=\"/img/" + word() + "-" + std::to_string(rng_.below(9999)) + ".jpg\"";
    // The two draws are separate: about 10% of images lack alt, 15% lack width and height, and a
    // few lack both.
    if (!rng_.chance(10)) out_ += " alt=\"" + sentence(3, 8, false) + "\"";
    if (!rng_.chance(15)) out_ += " width=\"800\" height=\"450\"";
    out_ += " loading=\"lazy\"><figcaption>" + sentence(4, 10) + "</figcaption></figure>\n";
  }

  void block() {
    // The ranges set the mix out of 20: h2 has 3 values, h3 1, images 2, list, table and quote 1
    // each, and paragraphs the remaining 11, or 55%.
    std::size_t r = rng_.below(20);
    if (r < 3) {
      // out_ only grows, so its length here makes an id that no other heading on the page has.
      out_ += "<h2 id=\"s" + std::to_string(out_.size()) + "\">" + sentence(3, 7, false) + "</h2>\n";
    } else if (r == 3) {
      out_ += "<h3>" + sentence(3, 6, false) + "</h3>\n";
    } else if (r < 6) {
      image();
    } else if (r == 6) {
      out_ += "<ul class=\"list\">";
      // n is drawn once, in the loop's initialiser; drawing it in the condition would use up a
      // random number on each turn.
      for (std::size_t i = 0, n = 3 + rng_.below(5); i < n; ++i) out_ += "<li>" + sentence(4, 10) + "</li>";
      out_ += "</ul>\n";
    } else if (r == 7) {
      out_ += "<table class=\"data\"><thead><tr><th>" + word() + "</th><th>" + word() + "</th><th>" + word() + "</th></tr></thead><tbody>";
      for (std::size_t i = 0, n = 3 + rng_.below(6); i < n; ++i) {
        out_ += "<tr><td>" + word() + "</td><td>" + std::to_string(rng_.below(1000)) + "</td><td>" + sentence(2, 5, false) + "</td></tr>";
      }
      out_ += "</tbody></table>\n";
    } else if (r == 8) {
      out_ += "<blockquote><p>" + sentence(10, 20) + "</p></blockquote>\n";
    } else {
      paragraph();
    }
  }

  void sidebar() {
    out_ += "<aside class=\"sidebar\"><h2>Related</h2><ul>";
    for (int i = 0; i < 10; ++i) out_ += "<li>" + link("related") + "</li>";
    out_ += "</ul><div class=\"ad\"><iframe src=\"https://ads.example.net/slot/" + std::to_string(rng_.below(100)) + "\" width=\"300\" height=\"250\"></iframe></div></aside>\n";
  }

  void footer() {
    out_ += "<footer class=\"site-footer\"><div class=\"columns\">";
    // Four columns of eight make 32 links on each page, on top of the sidebar's ten.
    for (int c = 0; c < 4; ++c) {
      out_ += "<div class=\"col\"><h4>" + word() + "</h4><ul>";
      for (int i = 0; i < 8; ++i) out_ += "<li>" + link("footer-link") + "</li>";
      out_ += "</ul></div>";
    }
    out_ += "</div><p class=\"legal\">&copy; 2024 Example Ltd. " + sentence(6, 12) + "</p></footer>\n";
    out_ += "<script src=\"/assets/js/analytics.js\" async></script>\n";
  }

  const PageSpec& spec_;
  Rng rng_;
  std::string out_;
};

}  // namespace

// The temporary Writer ends with this statement, while spec is still alive, so its reference stays
// valid throughout.
std::string generate_page(const PageSpec& spec) { return Writer(spec).page(); }

}  // namespace pagewick_test
