// The embedded UI as the server sends it: every file of the UI build comes
// back byte-identical (brotli or plain), pages carry the script hashes of
// the scripts actually served, and unknown paths fall back to the page.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app_process.h"
#include "assets.h"
#include "ipc/auth.h"
#include "ipc/server.h"
#include "support/fixtures.h"

namespace pagewick_app {
namespace {

namespace fs = std::filesystem;
using pagewick_app_test::raw_http;
using pagewick_app_test::RawResponse;

using pagewick_test::read_file;

// Decodes into a fixed 64 MiB buffer. Input that is not brotli, is cut short or decodes to more
// than that gives the marker text, so a comparison fails with something readable.
std::string unbrotli(const std::string& data) {
  std::string out(64u << 20, '\0');
  // Goes in as the room available and comes back as the decoded length, which the resize below
  // relies on.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
    return "<not brotli>";
  }
  out.resize(size);
  return out;
}

// Builds a script hash in the form a Content-Security-Policy lists it, single quotes included, so
// it compares directly with text cut from the header.
std::string sha256_source(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  // A 32-byte digest encodes to 44 characters and EVP_EncodeBlock adds a terminating NUL, so 64
  // bytes leave room. The returned length leaves the NUL out, and the resize cuts there.
  std::string b64(64, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, n)));
  return "'sha256-" + b64 + "'";
}

// The body of a chunked or plain HTTP/1.1 answer.
std::string body_of(const RawResponse& r) {
  if (r.head.find("Transfer-Encoding: chunked") == std::string::npos) return r.body;
  std::string out;
  std::size_t at = 0;
  // Each round reads a hexadecimal size line, copies that many bytes and steps over the CRLF after
  // them. For "5\r\nhello\r\n0\r\n\r\n", nl is 1, the data starts at 3, and at becomes 1+2+5+2 =
  // 10, the zero chunk that ends the loop.
  while (at < r.body.size()) {
    const auto nl = r.body.find("\r\n", at);
    const std::size_t len = std::stoul(r.body.substr(at, nl - at), nullptr, 16);
    if (len == 0) break;
    out += r.body.substr(nl + 2, len);
    at = nl + 2 + len + 2;
  }
  return out;
}

// Matches the name case-sensitively and only right after a line break, so it cannot match the tail
// of a longer name. An absent header and an empty one both give an empty string.
std::string header_value(const RawResponse& r, const std::string& name) {
  const auto at = r.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 4;
  // raw_http cuts the head before the blank line, so the last header has no CRLF after it; the
  // huge count that results is clamped by substr to the rest of the text.
  return r.head.substr(start, r.head.find("\r\n", start) - start);
}

class AssetsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running, which matters because server stays
    // null.
    if (assets::find(assets::embedded(), "/index.html") == nullptr) {
      GTEST_SKIP() << "this build embeds no UI (ui/ not set up)";
    }
    ipc::ServerOptions options;
    options.token = token;
    options.assets = &assets::embedded();
    auto started = ipc::IpcServer::start(std::move(options), hub);
    ASSERT_TRUE(started.has_value());
    server = std::move(*started);
  }

  // Opens a new connection per call. "Connection: close" is needed because raw_http reads until
  // the server closes or its timeout passes.
  RawResponse get(const std::string& path, bool brotli) {
    const std::string host = "127.0.0.1:" + std::to_string(server->port());
    return raw_http(server->port(), "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
                                        token + "\r\nAccept-Encoding: " + (brotli ? "gzip, deflate, br" : "identity") +
                                        "\r\nConnection: close\r\n\r\n");
  }

  std::string token = ipc::make_token().value();
  // Declared before the server, which was started with it, so it is destroyed after the server.
  ipc::EventHub hub;
  std::unique_ptr<ipc::IpcServer> server;
};

TEST_F(AssetsTest, EveryBuiltFileIsServedByteIdentical) {
  const fs::path dist = PW_UI_DIST_DIR;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Turns a path on disk into the table's key form: a leading slash, then forward slashes.
    const std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    SCOPED_TRACE(key);
    const std::string expected = read_file(entry.path());
    const auto br = get(key, true);
    ASSERT_EQ(br.status, 200);
    EXPECT_EQ(header_value(br, "Content-Encoding"), "br");
    // The status alone proves little, since an unknown path also answers 200 with the page; a file
    // left out of the table shows up here as different bytes.
    EXPECT_EQ(unbrotli(body_of(br)), expected);
    const auto plain = get(key, false);
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(header_value(plain, "Content-Encoding"), "");
    EXPECT_EQ(body_of(plain), expected);
  }
  // Covers the other direction: an embedded asset with no file in the build folder makes the
  // counts differ.
  EXPECT_EQ(files, assets::embedded().assets.size());
  EXPECT_GE(files, 3u);  // a page, a script, a style sheet at least
}

TEST_F(AssetsTest, PagePolicyListsTheHashOfEveryServedScript) {
  for (const std::string path : {"/", "", "/index.html"}) {
    SCOPED_TRACE(path);
    // A request line needs a target, so the empty path is sent as "/"; the AssetTable test below
    // resolves the empty form itself.
    const auto page = get(path.empty() ? "/" : path, false);
    ASSERT_EQ(page.status, 200);
    const std::string csp = header_value(page, "Content-Security-Policy");
    // Searching backwards from position 0 makes this a prefix test, leaving the hashes that follow
    // to the set comparison.
    EXPECT_EQ(csp.rfind("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                        "frame-ancestors 'none'; form-action 'none'; base-uri 'none'; script-src 'self' ",
                        0),
              0u)
        << csp;
    EXPECT_EQ(header_value(page, "X-Frame-Options"), "DENY");
    EXPECT_EQ(header_value(page, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(header_value(page, "X-Content-Type-Options"), "nosniff");
    std::set<std::string> listed;
    for (std::size_t at = csp.find("'sha256-"); at != std::string::npos; at = csp.find("'sha256-", at + 1)) {
      // The search for the closing quote starts one past the opening one, and the added 1 keeps it
      // in the cut text.
      listed.insert(csp.substr(at, csp.find('\'', at + 1) + 1 - at));
    }
    std::set<std::string> served;
    for (const auto& asset : assets::embedded().assets) {
      if (!asset.key.ends_with(".js")) continue;
      // Hashes the decoded bytes the server sent, not the table's stored hashes, so a stale stored
      // hash is caught.
      served.insert(sha256_source(unbrotli(body_of(get(std::string(asset.key), true)))));
    }
    EXPECT_FALSE(served.empty());
    // As sets, order and repeats do not matter, but a missing or a surplus hash fails.
    EXPECT_EQ(listed, served);
  }
  // Other assets carry no page policy.
  for (const auto& asset : assets::embedded().assets) {
    if (asset.key.ends_with(".html")) continue;
    EXPECT_EQ(header_value(get(std::string(asset.key), false), "Content-Security-Policy"), "") << asset.key;
  }
}

TEST_F(AssetsTest, UnknownPathsFallBackToThePage) {
  const std::string page = body_of(get("/index.html", false));
  // Even a missing script answers 200 with the page instead of 404.
  for (const char* path : {"/workspace", "/settings/", "/a/b/c", "/assets/missing-12345678.js", "/index"}) {
    const auto r = get(path, false);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(body_of(r), page) << path;
    EXPECT_NE(header_value(r, "Content-Type").find("text/html"), std::string::npos) << path;
  }
}

TEST(AssetTable, ResolveTriesHtmlThenFolderPageThenRoot) {
  static constexpr std::string_view kHashes[] = {"'sha256-AAA='"};
  // Keys sorted, as the generator writes them; bodies are not read here.
  static const assets::EmbeddedAsset kAssets[] = {
      {"/about.html", "text/html; charset=utf-8", {}, 0},
      {"/assets/app-1a2b3c4d.js", "text/javascript; charset=utf-8", {}, 0},
      {"/docs/index.html", "text/html; charset=utf-8", {}, 0},
      {"/index.html", "text/html; charset=utf-8", {}, 0},
  };
  const assets::AssetTable table{kAssets, kHashes};
  struct Case {
    const char* path;
    const char* key;
  };
  // One case or more per rule: "/about" gains ".html", "/docs" with or without its slash finds the
  // folder page, "/nothing/here" ends at the root page, and "index.html" is found despite lacking
  // the leading slash.
  for (const Case c : {Case{"", "/index.html"}, Case{"/", "/index.html"}, Case{"index.html", "/index.html"},
                       Case{"/about", "/about.html"}, Case{"/docs", "/docs/index.html"},
                       Case{"/docs/", "/docs/index.html"}, Case{"/nothing/here", "/index.html"},
                       Case{"/assets/app-1a2b3c4d.js", "/assets/app-1a2b3c4d.js"}}) {
    auto r = assets::resolve(table, c.path);
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(r->asset->key, c.key) << c.path;
    // The policy must be present for pages and empty for everything else.
    EXPECT_EQ(r->content_security_policy.empty(), !std::string_view(c.key).ends_with(".html")) << c.path;
  }
  EXPECT_EQ(assets::page_policy(table),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'; "
            "form-action 'none'; base-uri 'none'; script-src 'self' 'sha256-AAA='");
  // With no root page to fall back to, resolving fails.
  const assets::AssetTable empty{};
  EXPECT_FALSE(assets::resolve(empty, "/").has_value());
}

}  // namespace
}  // namespace pagewick_app
