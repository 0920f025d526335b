// The HTML page analysis: the whole page record of any bytes, fetched from a
// fixed URL, and the main text the content checks read.
#include "fuzz_target.h"
#include "pagewick_core/parser/html.h"
#include "pagewick_core/parser/page.h"
#include "pagewick_core/url/url.h"

PW_FUZZ_TARGET(html_page) {
  static const auto page_url = pagewick_core::url::parse("https://www.a.test/dir/page.html?q=1");
  const std::string_view html = pagewick_fuzz::as_text(data, size);
  const auto doc = pagewick_core::parser::html::Document::parse(html);
  const auto page = pagewick_core::parser::html::parse_document(doc, html, *page_url);
  (void)page;
  (void)pagewick_core::parser::html::extract_main_text(doc);
  return 0;
}
