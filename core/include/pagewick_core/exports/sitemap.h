#pragma once
// XML sitemaps (protocol 0.9, images through its image extension 1.1) of a
// crawl's good pages: internal, answered 200 without a redirect, canonical
// to themselves and, unless the options say otherwise, indexable and not a
// later page of a paginated series. A sitemap lists the URLs of one origin,
// at most 50,000 of them in at most 50 MB (52,428,800 bytes): pages that fit
// one file give "sitemap.xml"; more give "sitemap-1.xml", "sitemap-2.xml", …
// and an index "sitemap.xml" whose entries are absolute URLs, each part on
// the origin of the pages it lists. A URL longer than the protocol's 2,048
// characters is left out and counted. Files are written as they fill, so
// memory does not grow with them.
//
// One thread only: the caller's, on the connection it passes in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pagewick_core/config/json_read.h"
#include "pagewick_core/error.h"
#include "pagewick_core/exports.h"
#include "pagewick_core/storage/db.h"

namespace pagewick_core::exports::sitemap {

inline constexpr std::size_t kMaxUrlsPerFile = 50000;
inline constexpr std::uint64_t kMaxFileBytes = 50ull * 1024 * 1024;
inline constexpr std::size_t kMaxUrlChars = 2048;
inline constexpr int kMaxImagesPerPage = 1000;

struct SitemapOptions {
  bool include_lastmod = true;
  bool include_images = false;
  bool include_non_indexable = false;
  bool include_paginated = true;
};

// Reads {"includeLastmod", "includeImages", "includeNonIndexable",
// "includePaginated"}, or an array of at most four booleans in that order;
// an absent key keeps its default, a present one must be a boolean (null is
// refused). Errors (invalid) use the configuration reader's texts.
Result<SitemapOptions> read_options(const config::json_read::Reader& r, config::json_read::View v);
// read_options over a tree.
Result<SitemapOptions> options_from_json(const Json& json);

struct SitemapResult {
  std::vector<std::filesystem::path> files;  // the index first, then the parts
  std::uint64_t urls = 0;
  std::uint64_t left_out = 0;  // eligible pages whose URL is longer than kMaxUrlChars
};

// Writes the sitemaps into folder (created with its parents). No eligible
// page writes nothing. Errors (io): "creating <folder>" or "writing <file>"
// over the operating system's; SQLite's, unchanged; (invalid) pages that
// need more parts than one index lists. Each file takes its name only when
// complete; parts completed before a failure stay.
Result<SitemapResult> generate(storage::Db& db, const std::filesystem::path& folder,
                               const SitemapOptions& options);

// The date of an HTTP Last-Modified value ("Wed, 21 Oct 2015 07:28:00 GMT"
// gives "2015-10-21"); none when it does not read as one.
std::optional<std::string> lastmod_date(std::string_view http_date);

// & < > " ' as XML entities.
std::string xml_escape(std::string_view text);

}  // namespace pagewick_core::exports::sitemap
