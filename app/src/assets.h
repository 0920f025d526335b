#pragma once
// The UI's build output, compiled into the executable brotli-compressed (the
// table is generated at build time by app/tools/embed_assets), and how a
// request path finds its asset.
//
// Immutable after start: any thread may look up and serve.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pagewick_core/error.h"

namespace pagewick_app::assets {

struct EmbeddedAsset {
  std::string_view key;   // "/index.html", "/assets/index-1a2b3c4d.js"
  std::string_view mime;  // the Content-Type to send
  std::string_view brotli;  // the compressed bytes
  std::size_t plain_size = 0;
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;         // sorted by key
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every script's plain bytes
};

// The table built into this executable (empty when it was built without a UI).
const AssetTable& embedded();

// The base policy of every page; pages get a script-src built from the hashes.
// No other page may frame it, and it posts no forms and takes no <base>.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'; "
    "form-action 'none'; base-uri 'none'";

// The entry with exactly this key, or null.
const EmbeddedAsset* find(const AssetTable& table, std::string_view key);

// The plain bytes of an entry, decompressed anew. Fails on a corrupt stream.
pagewick_core::Result<std::string> decompress(const EmbeddedAsset& asset);

// What a request path resolves to: the asset and, for an HTML page, its policy.
struct Resolved {
  const EmbeddedAsset* asset = nullptr;
  std::string content_security_policy;  // empty unless the asset is an HTML page
};

// Resolves a request path (without query): "" and "/" mean "/index.html"; a
// missing key tries key + ".html", key + "/index.html", then "/index.html"
// (the single-page app handles its own routes). Fails with not_found only
// when the table has no page at all.
pagewick_core::Result<Resolved> resolve(const AssetTable& table, std::string_view path);

// The policy sent with an HTML page: the base policy with script-src 'self'
// and every script hash.
std::string page_policy(const AssetTable& table);

}  // namespace pagewick_app::assets
