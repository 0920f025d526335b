#pragma once
// AI extraction: each crawled page's main text goes with each configured
// prompt to a language-model provider (an OpenAI-compatible chat API, the
// Anthropic messages API, or an Ollama server through its OpenAI-compatible
// path), and the answer becomes an extraction row "ai:<prompt name>".
//
// A failed request never fails the page: its row holds "error: " and what
// went wrong. Replies are read streaming and kept only up to a size cap; a
// reply cut at the cap is not JSON. The API key goes only into the request
// header; no log line, error text or row carries it.
//
// Thread-safe: the fetch workers of a run share one client; at most two
// requests are in flight at once, and a page's prompts run one after another.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pagewick_core/config.h"
#include "pagewick_core/crawler/http_client.h"
#include "pagewick_core/error.h"
#include "pagewick_core/models.h"
#include "pagewick_core/rt/cancellation.h"
#include "pagewick_core/rt/semaphore.h"
#include "pagewick_core/url/url.h"

namespace pagewick_core::crawler::ai {

// Sent with every request.
inline constexpr std::string_view kSystemText =
    "You are assisting a technical SEO audit. Answer concisely and only with the requested output; no preamble.";
inline constexpr int kMaxTokens = 400;
inline constexpr std::size_t kRequestLimit = 2;  // requests in flight in a run

struct Limits {
  std::chrono::milliseconds timeout{90000};  // the whole request, reply included
  // Replies are a few hundred tokens; anything past this is not a reply.
  std::uint64_t max_reply_bytes = 1024 * 1024;
};

// The outcome of one prompt: the answer, or the failure text stored after "error: ".
struct Answer {
  std::string text;
  bool failed = false;
};

class AiClient {
 public:
  // Fails with "AI: a model name is required", "AI: an API key is required
  // for this provider", "AI: the base URL is not an http or https URL", or
  // the HTTP client's construction error (a key that cannot go in a header).
  static Result<std::shared_ptr<AiClient>> create(config::AiConfig config, Limits limits = {});

  AiClient(const AiClient&) = delete;
  AiClient& operator=(const AiClient&) = delete;

  const config::AiConfig& config() const { return config_; }
  // The request URL: the configured base URL without trailing "/" or the
  // provider's default, then the provider's path.
  const std::string& endpoint() const { return endpoint_; }
  nlohmann::ordered_json build_body(std::string_view prompt, std::string_view page_url,
                                    const std::optional<std::string>& title, std::string_view page_text) const;

  // POSTs one body and reads the answer. Waits for a request permit first;
  // nullopt when `cancel` ends that wait.
  std::optional<Answer> ask(const nlohmann::ordered_json& body, const rt::CancellationToken& cancel);

 private:
  AiClient(config::AiConfig config, std::string endpoint, url::Url endpoint_url,
           std::shared_ptr<http_client::Client> http, Limits limits);

  const config::AiConfig config_;
  const std::string endpoint_;
  const url::Url endpoint_url_;
  const std::shared_ptr<http_client::Client> http_;  // its own, not the crawl's
  const Limits limits_;
  rt::Semaphore requests_{kRequestLimit};
};

// The answer text of a provider's JSON reply, trimmed; empty when the reply
// has none where the provider puts it.
std::string extract_text(config::AiProvider provider, const nlohmann::json& reply);

// The canonical reason phrase of an HTTP status ("Too Many Requests"); empty
// for a code without one.
std::string_view reason_phrase(int status);

// The AI rows of one page: takes a slot of the run's page counter (none past
// max_pages), then asks each prompt whose name and text are not blank, in
// order. The rows are returned, not sent, so that they join the page's
// other extraction rows in one replacement.
std::vector<models::ExtractionRow> page_rows(AiClient& client, std::atomic<std::uint64_t>& pages,
                                             std::int64_t url_id, const url::Url& final_url,
                                             const std::optional<std::string>& title, std::string_view html,
                                             const rt::CancellationToken& cancel);

}  // namespace pagewick_core::crawler::ai
