/*
 * Tests the AI client from its configuration to the rows stored for a page. Some tests look at
 * pure steps, such as the endpoint, the request body and the text taken from a reply; the others
 * send real HTTP requests to a loopback server and read what arrived or what came back. page_rows
 * ties the steps together: it counts the page against the limit, sends the usable prompts through
 * ask and turns answers or failures into row values. The page counter belongs to the caller and is
 * shared between calls.
 */
#include "pagewick_core/crawler/ai.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/test_server.h"

namespace pagewick_core::crawler::ai {
namespace {

using config::AiConfig;
using config::AiPrompt;
using config::AiProvider;
using pagewick_test::Response;
using pagewick_test::TestServer;

// Labels test traces; the final return is reached only by a value outside the enum.
const char* provider_name(AiProvider p) {
  switch (p) {
    case AiProvider::OpenAi: return "open_ai";
    case AiProvider::Anthropic: return "anthropic";
    case AiProvider::Ollama: return "ollama";
  }
  return "?";
}

// The default key lets most tests ignore authentication; passing std::nullopt leaves the key
// unset, which is a different case from a blank string.
AiConfig make_config(AiProvider provider, std::optional<std::string> key = "sk-secret-key") {
  AiConfig c;
  c.enabled = true;
  c.provider = provider;
  c.model = "m-1";
  c.api_key = std::move(key);
  c.prompts = {{"Summary", "Summarise the page."}};
  return c;
}

// A configuration that sends to the loopback server, which then answers at
// the provider's path.
AiConfig config_for(const TestServer& server, AiProvider provider, std::optional<std::string> key = "sk-secret-key") {
  AiConfig c = make_config(provider, std::move(key));
  // The OpenAI base URL already holds /v1 and the client adds only /chat/completions, while for
  // the other two the client adds /v1 itself. Both forms end at the path that path_of gives.
  c.base_url = provider == AiProvider::OpenAi ? server.url("/v1") : server.base_url();
  return c;
}

std::string path_of(AiProvider provider) {
  return provider == AiProvider::Anthropic ? "/v1/messages" : "/v1/chat/completions";
}

// A failed creation is reported here and returned as null, so callers assert on the pointer before
// using it. The error text is read only when the expectation fails, since a created client has no
// error to read.
std::shared_ptr<AiClient> make_client(AiConfig config, Limits limits = {}) {
  auto client = AiClient::create(std::move(config), limits);
  EXPECT_TRUE(client.has_value()) << client.error().chain();
  return client.has_value() ? std::move(client).value() : nullptr;
}

url::Url page_url() { return url::parse("https://site.test/page").value(); }

// Building the reply as JSON rather than by joining strings escapes quotes and line breaks in the
// content, so " Widgets \n" arrives as valid JSON.
std::string openai_reply(std::string_view content) {
  nlohmann::json choice;
  choice["message"] = {{"role", "assistant"}, {"content", content}};
  nlohmann::json reply;
  reply["choices"] = nlohmann::json::array({choice});
  return reply.dump();
}

Response json_reply(std::string body, int status = 200) {
  return Response{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

TEST(AiClientTest, CreationNeedsAModelAKeyAndAWebAddress) {
  struct Case {
    const char* name;
    AiConfig config;
    std::string error;  // empty: created
  };
  // Works on its own copy of the configuration, so a case can change one field inside the table
  // without touching the others.
  auto with = [](AiConfig c, auto&& change) {
    change(c);
    return c;
  };
  // A model or key made only of spaces or tabs counts as missing. Ollama alone is created without
  // a key. A line break inside a key must stop creation, because it would end the header and start
  // another; the error names the header, which differs by provider, and not its value.
  const std::vector<Case> cases = {
      {"openai with key", make_config(AiProvider::OpenAi), ""},
      {"blank model", with(make_config(AiProvider::OpenAi), [](AiConfig& c) { c.model = " \t"; }),
       "AI: a model name is required"},
      {"openai without key", make_config(AiProvider::OpenAi, std::nullopt),
       "AI: an API key is required for this provider"},
      {"anthropic with blank key", make_config(AiProvider::Anthropic, "  "),
       "AI: an API key is required for this provider"},
      {"ollama without key", make_config(AiProvider::Ollama, std::nullopt), ""},
      {"base url not a URL", with(make_config(AiProvider::Ollama), [](AiConfig& c) { c.base_url = "not a url"; }),
       "AI: the base URL is not an http or https URL"},
      {"base url of another scheme",
       with(make_config(AiProvider::Ollama), [](AiConfig& c) { c.base_url = "file:///etc"; }),
       "AI: the base URL is not an http or https URL"},
      {"key that would add a header line", make_config(AiProvider::OpenAi, "sk-abc\r\nX-Evil: 1"),
       "AI: building HTTP client: invalid header value for Authorization"},
      {"anthropic key with a line break", make_config(AiProvider::Anthropic, "sk-abc\n"),
       "AI: building HTTP client: invalid header value for x-api-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = AiClient::create(c.config);
    if (c.error.empty()) {
      EXPECT_TRUE(client.has_value()) << client.error().chain();
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().chain(), c.error);  // the key itself never appears
    }
  }
}

TEST(AiClientTest, EndpointFromBaseUrlOrProviderDefault) {
  struct Case {
    AiProvider provider;
    std::optional<std::string> base_url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {AiProvider::OpenAi, std::nullopt, "https://api.openai.com/v1/chat/completions"},
      {AiProvider::Anthropic, std::nullopt, "https://api.anthropic.com/v1/messages"},
      {AiProvider::Ollama, std::nullopt, "http://localhost:11434/v1/chat/completions"},
      {AiProvider::OpenAi, "https://llm.test/v1/", "https://llm.test/v1/chat/completions"},
      {AiProvider::OpenAi, "https://llm.test/v1", "https://llm.test/v1/chat/completions"},
      {AiProvider::Anthropic, "https://proxy.test//", "https://proxy.test/v1/messages"},
      {AiProvider::Ollama, "http://gpu.test:8080", "http://gpu.test:8080/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(provider_name(c.provider)) + " " + c.base_url.value_or("(default)"));
    AiConfig config = make_config(c.provider);
    config.base_url = c.base_url;
    auto client = make_client(config);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->endpoint(), c.expected);
  }
}

TEST(AiClientTest, BodiesByProvider) {
  auto anthropic = make_client(make_config(AiProvider::Anthropic));
  auto openai = make_client(make_config(AiProvider::OpenAi));
  ASSERT_TRUE(anthropic && openai);
  // The prompt goes in untrimmed, so its two leading spaces must survive in the user message.
  const std::string user = "  Find it.\n\nURL: https://a.test/\nTitle: T\n\nPage text:\nbody";
  // Comparing dumped text from ordered_json also fixes the order of the keys, which a comparison
  // of unordered objects would miss. Anthropic takes the system text as a field of its own, not as
  // a message, and gets no temperature.
  EXPECT_EQ(anthropic->build_body("  Find it.", "https://a.test/", "T", "body").dump(),
            nlohmann::ordered_json({{"model", "m-1"},
                                    {"max_tokens", 400},
                                    {"system", kSystemText},
                                    {"messages", {{{"role", "user"}, {"content", user}}}}})
                .dump());
  EXPECT_EQ(openai->build_body("  Find it.", "https://a.test/", "T", "body").dump(),
            nlohmann::ordered_json({{"model", "m-1"},
                                    {"temperature", 0.2},
                                    {"max_tokens", 400},
                                    {"messages",
                                     {{{"role", "system"}, {"content", kSystemText}},
                                      {{"role", "user"}, {"content", user}}}}})
                .dump());
  // Pins the length of the fixed system text, so that a change to its wording is noticed even
  // though both bodies above use the same constant.
  EXPECT_EQ(kSystemText.size(), 106u);
}

TEST(AiClientTest, PageTextIsCutAtCharactersNotBytes) {
  struct Case {
    std::uint32_t max_chars;
    std::string text, kept;
  };
  // max_chars counts code points. For "héllo" with a limit of 3 the kept text is four bytes,
  // because é takes two; a cut at byte 3 would give only "hé". A limit of 0 sends no page text at
  // all, rather than lifting the limit.
  const std::vector<Case> cases = {
      {3, "héllo", "hél"},         // é is two bytes
      {2, "日本語", "日本"},       // three bytes each
      {1, "😀x", "😀"},            // four bytes
      {10, "short", "short"},
      {0, "gone", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AiConfig config = make_config(AiProvider::OpenAi);
    config.max_chars = c.max_chars;
    auto client = make_client(config);
    ASSERT_TRUE(client);
    // Index 1 is the user message, as the system message comes first in this format. A missing
    // title leaves its line in place with nothing after the colon.
    const std::string user = client->build_body("P", "u", std::nullopt, c.text)["messages"][1]["content"];
    EXPECT_EQ(user, "P\n\nURL: u\nTitle: \n\nPage text:\n" + c.kept);
  }
}

TEST(AiClientTest, AnswerTextByProvider) {
  struct Case {
    const char* name;
    AiProvider provider;
    std::string reply;
    std::string answer;
  };
  // Anthropic text blocks are joined first and trimmed once at the end: " Hello " and "world \n"
  // give "Hello world", with the inner space kept. A block counts when it has a string under text,
  // whatever its type. For the other providers only the first choice is read. A reply of an
  // unexpected shape gives an empty answer, not an error.
  const std::vector<Case> cases = {
      {"anthropic blocks concatenated", AiProvider::Anthropic,
       R"({"content":[{"type":"text","text":" Hello "},{"type":"tool_use"},{"text":"world \n"}]})", "Hello world"},
      {"anthropic without content", AiProvider::Anthropic, R"({"id":"x"})", ""},
      {"anthropic content not an array", AiProvider::Anthropic, R"({"content":"text"})", ""},
      {"anthropic non-string text skipped", AiProvider::Anthropic, R"({"content":[{"text":5},{"text":"a"}]})", "a"},
      {"openai first choice", AiProvider::OpenAi,
       R"({"choices":[{"message":{"content":"  one "}},{"message":{"content":"two"}}]})", "one"},
      {"openai null content", AiProvider::OpenAi, R"({"choices":[{"message":{"content":null}}]})", ""},
      {"openai no choices", AiProvider::OpenAi, R"({"choices":[]})", ""},
      {"ollama like openai", AiProvider::Ollama, R"({"choices":[{"message":{"content":"x"}}]})", "x"},
      {"reply not an object", AiProvider::OpenAi, R"([1,2])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_text(c.provider, nlohmann::json::parse(c.reply)), c.answer);
  }
}

// What reaches the provider: path, headers and body, per provider.
TEST(AiClientTest, RequestsOnTheWire) {
  struct Case {
    AiProvider provider;
    std::optional<std::string> key;
    std::vector<std::pair<std::string, std::optional<std::string>>> headers;  // nullopt: absent
  };
  // The key is tested for blankness but not trimmed: "Bearer " plus " sk-1 " leaves two spaces in
  // the middle, while the space at the end is lost because HTTP does not count it as part of the
  // value. A blank Ollama key sends no Authorization header at all.
  const std::vector<Case> cases = {
      {AiProvider::OpenAi, " sk-1 ", {{"Authorization", "Bearer  sk-1"}, {"x-api-key", std::nullopt}}},
      {AiProvider::Anthropic,
       "sk-2",
       {{"x-api-key", "sk-2"}, {"anthropic-version", "2023-06-01"}, {"Authorization", std::nullopt}}},
      {AiProvider::Ollama, std::nullopt, {{"Authorization", std::nullopt}}},
      {AiProvider::Ollama, "  ", {{"Authorization", std::nullopt}}},
      {AiProvider::Ollama, "ok", {{"Authorization", "Bearer ok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(provider_name(c.provider)) + " key " + c.key.value_or("(none)"));
    // A fresh server for each case keeps the request count at exactly one.
    TestServer server;
    server.on(path_of(c.provider), json_reply("{}"));
    auto client = make_client(config_for(server, c.provider, c.key));
    ASSERT_TRUE(client);
    const auto body = client->build_body("P", "https://a.test/", std::nullopt, "text");
    auto answer = client->ask(body, rt::CancellationToken{});
    ASSERT_TRUE(answer.has_value());
    // An empty JSON object is a successful reply with empty text, so failed must stay false here.
    EXPECT_FALSE(answer->failed) << answer->text;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, path_of(c.provider));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // An Expect header could make the client wait for an interim reply before it sends the body.
    EXPECT_EQ(r.header("Expect"), std::nullopt);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.header(name), value) << name;
    // Parsing what arrived and comparing it with the body that was built shows that sending
    // changes nothing in it.
    EXPECT_EQ(nlohmann::ordered_json::parse(r.body), body);
  }
}

// The value each provider reply is stored as.
TEST(AiClientTest, RepliesBecomeRowValues) {
  struct Case {
    const char* name;
    AiProvider provider;
    Response response;
    std::string value;
  };
  // 300 KiB of padding against the 256 KiB limit set below. The reply is valid JSON as a whole, so
  // only the cap can make it fail.
  const std::string big_pad(300 * 1024, 'x');
  // The body is parsed before the status is considered, so a 503 with HTML reports bad JSON rather
  // than its status. With JSON, an error status gives the status line and then the error string or
  // its message, or "request failed" when there is neither. A body that is cut short counts as bad
  // JSON, while a time-out counts as a failed request. The nested arrays take 200000 bytes, which
  // is under the cap, so they really are parsed.
  const std::vector<Case> cases = {
      {"openai answer", AiProvider::OpenAi, json_reply(openai_reply(" Widgets \n")), "Widgets"},
      {"ollama answer", AiProvider::Ollama, json_reply(openai_reply("Local")), "Local"},
      {"anthropic two blocks", AiProvider::Anthropic,
       json_reply(R"({"content":[{"type":"text","text":"A"},{"type":"text","text":"B"}]})"), "AB"},
      {"anthropic without content is an empty answer", AiProvider::Anthropic, json_reply(R"({"type":"message"})"),
       ""},
      {"500 with an error string", AiProvider::OpenAi, json_reply(R"({"error":"overloaded"})", 500),
       "error: 500 Internal Server Error: overloaded"},
      {"401 with an error message", AiProvider::Anthropic,
       json_reply(R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})", 401),
       "error: 401 Unauthorized: invalid x-api-key"},
      {"429 without a message", AiProvider::OpenAi, json_reply(R"({"error":{"code":1}})", 429),
       "error: 429 Too Many Requests: request failed"},
      {"non-object error reply", AiProvider::OpenAi, json_reply("[]", 400), "error: 400 Bad Request: request failed"},
      {"503 with an HTML body", AiProvider::OpenAi, Response::html("<h1>down</h1>", 503),
       "error: AI response was not JSON"},
      {"200 with malformed JSON", AiProvider::Anthropic, json_reply(R"({"content":[{"text":"a"})"),
       "error: AI response was not JSON"},
      {"200 with an empty body", AiProvider::Ollama, json_reply(""), "error: AI response was not JSON"},
      {"body cut off mid-reply", AiProvider::OpenAi,
       Response{.body = openai_reply("whole"), .cut = pagewick_test::Cut::reset, .cut_after_bytes = 10},
       "error: AI response was not JSON"},
      {"huge reply past the cap", AiProvider::OpenAi,
       json_reply(R"({"pad":")" + big_pad + R"(","choices":[{"message":{"content":"late"}}]})"),
       "error: AI response was not JSON"},
      {"slow reply past the time-out", AiProvider::OpenAi,
       Response{.body = openai_reply("late"), .delay_ms = 10000}, "error: AI request"},
      {"deep nesting is not a crash", AiProvider::OpenAi,
       json_reply(std::string(100000, '[') + std::string(100000, ']')), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.on(path_of(c.provider), c.response);
    AiConfig config = config_for(server, c.provider);
    // Two seconds is well under the ten-second delay of the slow case and keeps that test short.
    auto client = make_client(config, Limits{.timeout = std::chrono::milliseconds(2000), .max_reply_bytes = 256 * 1024});
    ASSERT_TRUE(client);
    std::atomic<std::uint64_t> pages{0};
    // The configuration has one prompt, so one row is expected even when the request fails; the
    // failure is stored as the row's value.
    const auto rows = page_rows(*client, pages, 7, page_url(), "Title", "<p>Hello</p>", rt::CancellationToken{});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].extractor, "ai:Summary");
    EXPECT_EQ(rows[0].url_id, 7);
    EXPECT_EQ(rows[0].position, 0u);
    EXPECT_EQ(rows[0].value, c.value);
  }
}

TEST(AiClientTest, ReplyAtTheCapIsRead) {
  const std::uint64_t cap = 4096;
  std::string reply = openai_reply("fits");
  // The padding goes in just after the opening brace. Its fixed parts take 9 bytes, 7 for the name
  // with its quotes and colon and 2 for the closing quote and comma, so the x's fill exactly what
  // is left up to 4096.
  reply.insert(1, R"("pad":")" + std::string(cap - reply.size() - 9, 'x') + R"(",)");
  ASSERT_EQ(reply.size(), cap);
  TestServer server;
  // The two replies are served in turn. The added space keeps the second one valid JSON, so its
  // size is the only reason it can fail.
  server.on("/v1/chat/completions", std::vector<Response>{json_reply(reply), json_reply(reply + " ")});
  auto client = make_client(config_for(server, AiProvider::OpenAi), Limits{.max_reply_bytes = cap});
  ASSERT_TRUE(client);
  const auto body = client->build_body("P", "u", std::nullopt, "");
  // ask gives the bare text; the "error: " prefix seen in stored values is put on by page_rows.
  EXPECT_EQ(client->ask(body, {})->text, "fits");
  EXPECT_EQ(client->ask(body, {})->text, "AI response was not JSON");  // one byte over
}

TEST(AiClientTest, RefusedConnectionIsARequestFailure) {
  int port = 0;
  {
    // The server is closed at the end of this block, which leaves a port number that was just in
    // use and now has nobody listening.
    TestServer gone;
    port = gone.port();
  }
  AiConfig config = make_config(AiProvider::Ollama, std::nullopt);
  config.base_url = "http://127.0.0.1:" + std::to_string(port);
  auto client = make_client(config);
  ASSERT_TRUE(client);
  std::atomic<std::uint64_t> pages{0};
  const auto rows = page_rows(*client, pages, 1, page_url(), std::nullopt, "", rt::CancellationToken{});
  ASSERT_EQ(rows.size(), 1u);
  // The value is the same as for a time-out and leaves out the address and the system's reason.
  EXPECT_EQ(rows[0].value, "error: AI request");
}

TEST(AiClientTest, PromptsAndThePageLimit) {
  TestServer server;
  server.on("/v1/chat/completions", json_reply(openai_reply("yes")));
  AiConfig config = config_for(server, AiProvider::OpenAi);
  // Names are trimmed, so " Kind " becomes ai:Kind. A prompt with a blank name or a blank text is
  // skipped, which leaves two of the four.
  config.prompts = {{" Kind ", "What kind of page?"}, {"  ", "nameless"}, {"Empty", " \n "}, {"Two", "Second?"}};
  // The limit counts pages, not requests: two pages with two prompts each make four requests, and
  // the third page makes none.
  config.max_pages = 2;
  auto client = make_client(config);
  ASSERT_TRUE(client);
  std::atomic<std::uint64_t> pages{0};
  const auto rows = page_rows(*client, pages, 3, page_url(), std::nullopt, "<p>x</p>", rt::CancellationToken{});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].extractor, "ai:Kind");
  EXPECT_EQ(rows[1].extractor, "ai:Two");
  EXPECT_EQ(server.count("/v1/chat/completions"), 2u);  // blank prompts send nothing
  const auto first = nlohmann::json::parse(server.requests()[0].body);
  EXPECT_EQ(first["messages"][1]["content"], "What kind of page?\n\nURL: https://site.test/page\nTitle: \n\nPage text:\nx");

  EXPECT_EQ(page_rows(*client, pages, 4, page_url(), std::nullopt, "", {}).size(), 2u);
  EXPECT_TRUE(page_rows(*client, pages, 5, page_url(), std::nullopt, "", {}).empty());
  // The counter is raised before it is compared with the limit, so it can end above max_pages.
  EXPECT_EQ(pages.load(), 3u);  // the page past the limit still counted

  // Zero allows no page at all; it does not mean unlimited. The request count below stays at 4.
  config.max_pages = 0;
  auto none = make_client(config);
  ASSERT_TRUE(none);
  std::atomic<std::uint64_t> counted{0};
  EXPECT_TRUE(page_rows(*none, counted, 1, page_url(), std::nullopt, "", {}).empty());
  EXPECT_EQ(counted.load(), 1u);
  EXPECT_EQ(server.count("/v1/chat/completions"), 4u);
}

TEST(AiClientTest, AtMostTwoRequestsInFlightAndOneLastSlot) {
  TestServer server;
  std::mutex mu;
  // Both counters are guarded by mu, because requests may be handled on several threads at once.
  int active = 0, most = 0;
  server.on("/v1/chat/completions", [&](const pagewick_test::Request&) {
    {
      std::lock_guard lock(mu);
      most = std::max(most, ++active);
    }
    // The sleep is outside the lock so that requests can overlap. If the lock were held here, the
    // handlers would run one by one and most could never pass 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      std::lock_guard lock(mu);
      --active;
    }
    return json_reply(openai_reply("ok"));
  });
  AiConfig config = config_for(server, AiProvider::OpenAi);
  config.max_pages = 5;
  auto client = make_client(config);
  ASSERT_TRUE(client);
  std::atomic<std::uint64_t> pages{0};
  std::atomic<int> pages_with_rows{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, since the loop changes it while the threads run.
    workers.emplace_back([&, i] {
      if (!page_rows(*client, pages, i, page_url(), std::nullopt, "", {}).empty()) ++pages_with_rows;
    });
  }
  for (auto& w : workers) w.join();
  // Eight pages compete for five slots. Which threads win is open, but exactly five must, so
  // taking a slot has to be a single atomic step.
  EXPECT_EQ(pages_with_rows.load(), 5);
  EXPECT_EQ(server.count("/v1/chat/completions"), 5u);
  // An upper bound only, as scheduling may keep requests from overlapping.
  EXPECT_LE(most, 2);
}

TEST(AiClientTest, CancelledWaitSendsNothing) {
  TestServer server;
  server.on("/v1/chat/completions", json_reply(openai_reply("ok")));
  auto client = make_client(config_for(server, AiProvider::OpenAi));
  ASSERT_TRUE(client);
  rt::CancellationToken cancel;
  cancel.cancel();
  std::atomic<std::uint64_t> pages{0};
  // A cancelled page gives no rows at all, not an error row, so nothing misleading is stored for
  // it.
  EXPECT_TRUE(page_rows(*client, pages, 1, page_url(), std::nullopt, "", cancel).empty());
  EXPECT_EQ(server.count("/v1/chat/completions"), 0u);
}

}  // namespace
}  // namespace pagewick_core::crawler::ai
