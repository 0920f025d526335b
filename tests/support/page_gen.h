#pragma once
// Realistic HTML pages for tests and benchmarks: a head with title, meta
// description, canonical, hreflang alternates, Open Graph and JSON-LD; a
// header with navigation; an article of headings, paragraphs with inline
// links and formatting, lists, a table and images; a sidebar and a footer
// full of links. The same seed gives the same page.

#include <cstddef>
#include <cstdint>
#include <string>

namespace pagewick_test {

struct PageSpec {
  std::size_t target_bytes = 60 * 1024;  // the page ends within a few hundred bytes after
  std::uint64_t seed = 1;
  std::string site = "https://www.example.com";
};

std::string generate_page(const PageSpec& spec);

}  // namespace pagewick_test
