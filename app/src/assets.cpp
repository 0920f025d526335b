/*
 * Turns a request path into an embedded asset and its bytes. `resolve` normalises the path, looks
 * it up with `find`, tries page fallbacks and attaches the policy from `page_policy` when the
 * result is HTML. `decompress` is a separate step that the caller runs on the asset found. Nothing
 * here changes the table, and results point into it, so it must outlive them.
 */
#include "assets.h"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>

#include "pagewick_core/log.h"

namespace pagewick_app::assets {

using pagewick_core::Error;
using pagewick_core::Result;

namespace {

struct DecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// The size test comes first because the subtraction would wrap round on a shorter text.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// A binary search, so a table not sorted by key would miss entries that are there.
const EmbeddedAsset* find(const AssetTable& table, std::string_view key) {
  const auto it = std::lower_bound(table.assets.begin(), table.assets.end(), key,
                                   [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  if (it == table.assets.end() || it->key != key || it->key.empty()) return nullptr;
  return &*it;
}

Result<std::string> decompress(const EmbeddedAsset& asset) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return Error::internal("brotli decoder could not be created");
  std::string out(asset.plain_size, '\0');
  std::size_t in_left = asset.brotli.size();
  auto* in = reinterpret_cast<const uint8_t*>(asset.brotli.data());
  std::size_t out_left = out.size();
  auto* next_out = reinterpret_cast<uint8_t*>(out.data());
  // The size is known from the build, so one call fills the buffer; any other
  // outcome means the table is damaged.
  const auto rc = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out, nullptr);
  // Both tests matter: a stream that ends early can succeed yet leave `out_left` above 0, while
  // one longer than `plain_size` stops without success.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_left != 0) {
    return Error::internal("embedded asset " + std::string(asset.key) + " is damaged");
  }
  return out;
}

std::string page_policy(const AssetTable& table) {
  std::string policy(kContentSecurityPolicy);
  policy += "; script-src 'self'";
  for (const auto& hash : table.script_hashes) {
    policy += ' ';
    policy += hash;
  }
  return policy;
}

Result<Resolved> resolve(const AssetTable& table, std::string_view path) {
  static const auto logger = pagewick_core::log::get("pagewick_app::assets");
  std::string key(path);
  if (key.empty() || key == "/") key = "/index.html";
  if (key.front() != '/') key.insert(key.begin(), '/');
  const EmbeddedAsset* asset = find(table, key);
  if (asset == nullptr) {
    // "/crawl/" becomes "/crawl", so the tries are "/crawl.html", "/crawl/index.html" and
    // "/index.html".
    std::string base = key;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    for (const std::string& candidate : {base + ".html", base + "/index.html", std::string("/index.html")}) {
      asset = find(table, candidate);
      if (asset != nullptr) {
        logger->debug("asset {} not found, serving {}", key, candidate);
        break;
      }
    }
  }
  if (asset == nullptr) return Error::not_found("asset not found: " + key);
  Resolved resolved{asset, {}};
  // Tests the key of the asset found, not the requested path, so a route answered with
  // "/index.html" gets its policy too.
  if (ends_with(asset->key, ".html")) resolved.content_security_policy = page_policy(table);
  return resolved;
}

}  // namespace pagewick_app::assets
