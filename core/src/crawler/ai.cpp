/*
 * Puts configured prompts about a crawled page to a language model provider and turns the answers
 * into extraction rows. The client is created once, after its settings are checked, with the
 * endpoint and credentials fixed for later requests. For each page, page_rows claims a place under
 * the page limit, extracts the text, then builds and sends one request per usable prompt. Request
 * and provider failures travel as ordinary answers marked failed and end up as error rows; only a
 * cancelled wait for a request permit gives no answer and stops the page.
 */
#include "pagewick_core/crawler/ai.h"

#include <algorithm>
#include <utility>

#include "pagewick_core/log.h"
#include "pagewick_core/parser/html.h"
#include "pagewick_core/text/chars.h"

namespace pagewick_core::crawler::ai {
namespace {

using config::AiProvider;

std::string_view trim(std::string_view s) { return text::chars::trim_whitespace(s); }

// A value of nothing but whitespace counts as missing.
bool has_text(const std::optional<std::string>& s) { return s.has_value() && !trim(*s).empty(); }

// Must be read together with endpoint_path: the OpenAI base already ends in /v1 and its path does
// not repeat it, while the other two carry /v1 in the path. A configured base URL has to follow
// the same split.
std::string_view default_base(AiProvider provider) {
  switch (provider) {
    case AiProvider::OpenAi:
      return "https://api.openai.com/v1";
    case AiProvider::Anthropic:
      return "https://api.anthropic.com";
    case AiProvider::Ollama:
      break;
  }
  return "http://localhost:11434";
}

// Ollama is addressed through its OpenAI-compatible route, which is why build_body and
// extract_text treat these two providers alike.
std::string_view endpoint_path(AiProvider provider) {
  switch (provider) {
    case AiProvider::OpenAi:
      return "/chat/completions";
    case AiProvider::Anthropic:
      return "/v1/messages";
    case AiProvider::Ollama:
      break;
  }
  return "/v1/chat/completions";
}

// Values nested deeper than this are dropped while parsing: the answer sits
// a few levels down, and a hostile reply gains nothing from depth.
constexpr int kMaxReplyDepth = 32;

// A syntax error gives nullopt instead of an exception. A valid reply that is nested too deeply
// still parses, with the deep values missing, so readers must check for each field they want.
std::optional<nlohmann::json> parse_reply(std::string_view body) {
  const nlohmann::json::parser_callback_t shallow = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    return depth <= kMaxReplyDepth;
  };
  nlohmann::json reply = nlohmann::json::parse(body, shallow, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return std::nullopt;
  return reply;
}

// The message of a provider's error reply.
std::string error_message(const nlohmann::json& reply) {
  // Accepts both {"error": {"message": "..."}} and {"error": "..."}. Any other shape, including a
  // reply that is not an object, falls through to the general text.
  if (reply.is_object()) {
    const auto error = reply.find("error");
    if (error != reply.end()) {
      if (error->is_object()) {
        const auto message = error->find("message");
        if (message != error->end() && message->is_string()) return message->get<std::string>();
      }
      if (error->is_string()) return error->get<std::string>();
    }
  }
  return "request failed";
}

}  // namespace

// An unlisted status gives an empty view, which ask tests for so that it can leave out the phrase
// and its space.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Every step down into the reply checks presence and type first, so an unexpected shape gives an
// empty string. The caller cannot tell that from a model that answered with nothing.
std::string extract_text(AiProvider provider, const nlohmann::json& reply) {
  std::string answer;
  if (!reply.is_object()) return answer;
  if (provider == AiProvider::Anthropic) {
    const auto content = reply.find("content");
    if (content != reply.end() && content->is_array()) {
      // Blocks without a string "text" are skipped and the others are joined with no separator:
      // "Red " and "car" become "Red car".
      for (const auto& block : *content) {
        if (!block.is_object()) continue;
        const auto text = block.find("text");
        if (text != block.end() && text->is_string()) answer += text->get_ref<const std::string&>();
      }
    }
  } else {
    const auto choices = reply.find("choices");
    // The order of these tests matters: indexing a const JSON array past its end is undefined, so
    // emptiness is ruled out before element 0 is touched. Later choices are ignored.
    if (choices != reply.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
      const auto& choice = (*choices)[0];
      const auto message = choice.find("message");
      if (message != choice.end() && message->is_object()) {
        const auto content = message->find("content");
        if (content != message->end() && content->is_string()) answer = content->get<std::string>();
      }
    }
  }
  // trim returns a view into answer, so the result is copied into its own string before answer
  // goes away.
  return std::string(trim(answer));
}

// Settings that would fail for every page are refused here, before any request is made.
Result<std::shared_ptr<AiClient>> AiClient::create(config::AiConfig config, Limits limits) {
  if (trim(config.model).empty()) return Error::invalid("AI: a model name is required");
  const bool keyed = has_text(config.api_key);
  // Ollama may run without a key; the other providers may not.
  if (config.provider != AiProvider::Ollama && !keyed) {
    return Error::invalid("AI: an API key is required for this provider");
  }

  std::string endpoint;
  if (config.base_url.has_value()) {
    // Trailing slashes are dropped because the path begins with one: a base ending in "/v1//"
    // becomes "/v1" and then "/v1/chat/completions".
    std::string_view base = *config.base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    endpoint = base;
  } else {
    endpoint = default_base(config.provider);
  }
  endpoint += endpoint_path(config.provider);
  // A base URL that is no web address would fail every page's request alike:
  // the run is refused with one clear error instead.
  auto endpoint_url = url::parse(endpoint);
  if (!endpoint_url.has_value() || (endpoint_url->scheme() != "http" && endpoint_url->scheme() != "https")) {
    return Error::invalid("AI: the base URL is not an http or https URL");
  }

  // The key goes in as configured (untrimmed); the client refuses a value
  // that would break the header line, naming only the header.
  const std::string key = config.api_key.value_or("");
  http_client::ClientOptions options;
  options.timeout = limits.timeout;
  // Connecting may not take longer than the whole request: a limit of 5 seconds lowers a longer
  // connect timeout to 5, while a shorter one is kept.
  options.connect_timeout = std::min(options.connect_timeout, limits.timeout);
  // The credentials become headers of the client itself, so ask does not handle the key.
  switch (config.provider) {
    case AiProvider::OpenAi:
      options.headers.emplace_back("Authorization", "Bearer " + key);
      break;
    case AiProvider::Anthropic:
      options.headers.emplace_back("x-api-key", key);
      options.headers.emplace_back("anthropic-version", "2023-06-01");
      break;
    case AiProvider::Ollama:
      // A blank key sends no header at all, instead of a "Bearer" with nothing after it.
      if (keyed) options.headers.emplace_back("Authorization", "Bearer " + key);
      break;
  }
  PW_TRY(auto http, http_client::Client::create(std::move(options)), "AI");
  // config is moved only now, after the key has been copied out and the provider read for the last
  // time.
  return std::shared_ptr<AiClient>(new AiClient(std::move(config), std::move(endpoint),
                                                std::move(endpoint_url).value(), std::move(http), limits));
}

// Does no checking of its own and relies on create having validated the settings and the URL.
AiClient::AiClient(config::AiConfig config, std::string endpoint, url::Url endpoint_url,
                   std::shared_ptr<http_client::Client> http, Limits limits)
    : config_(std::move(config)),
      endpoint_(std::move(endpoint)),
      endpoint_url_(std::move(endpoint_url)),
      http_(std::move(http)),
      limits_(limits) {}

// Builds the request for one prompt without sending it. The ordered JSON type keeps the fields in
// the order they are added here.
nlohmann::ordered_json AiClient::build_body(std::string_view prompt, std::string_view page_url,
                                            const std::optional<std::string>& title,
                                            std::string_view page_text) const {
  // A missing title leaves its line empty, so the message has the same layout for every page.
  std::string user(prompt);
  user += "\n\nURL: ";
  user += page_url;
  user += "\nTitle: ";
  user += title.value_or("");
  user += "\n\nPage text:\n";
  // The limit applies to the page text alone; prompt, URL and title come on top of it.
  user += text::chars::prefix_chars(page_text, config_.max_chars);

  nlohmann::ordered_json body;
  body["model"] = config_.model;
  if (config_.provider == AiProvider::Anthropic) {
    body["max_tokens"] = kMaxTokens;
    // Anthropic takes the system text as a field of its own, whereas the other branch sends it as
    // the first message.
    body["system"] = kSystemText;
    // The inner lists of key and value pairs become objects, and array() keeps the outer level a
    // list even with a single message.
    body["messages"] = nlohmann::ordered_json::array({{{"role", "user"}, {"content", std::move(user)}}});
  } else {
    body["temperature"] = 0.2;
    body["max_tokens"] = kMaxTokens;
    body["messages"] = nlohmann::ordered_json::array(
        {{{"role", "system"}, {"content", kSystemText}}, {{"role", "user"}, {"content", std::move(user)}}});
  }
  return body;
}

// Returns nullopt only when no permit was obtained; every other outcome is an Answer, with failed
// telling the two kinds apart. Invalid UTF-8 in the body is replaced while dumping, where the
// default handler would throw.
std::optional<Answer> AiClient::ask(const nlohmann::ordered_json& body, const rt::CancellationToken& cancel) {
  // Page text is repaired UTF-8, but a title or prompt is not trusted to be.
  const std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Permits bound how many requests this client has in flight at once. The wait can be ended
  // through cancel, and nothing has been sent by then.
  std::optional<rt::Semaphore::Permit> permit = requests_.acquire_permit(cancel);
  if (!permit) return std::nullopt;

  const std::uint64_t cap = limits_.max_reply_bytes;
  // One byte more than the cap is kept so that an overlong reply can be recognised: with a cap of
  // 100, a reply of exactly 100 bytes is parsed, while a longer one shows up as 101 and is
  // rejected below.
  const http_client::BodyPlan keep_up_to_cap = [cap](const http_client::ResponseHead&) { return cap + 1; };
  http_client::Response response =
      http_->send(http_client::Method::post, endpoint_url_, keep_up_to_cap, http_client::Auth::none,
                  {.content_type = "application/json", .data = text});
  // Released before the reply is decoded, so a waiting request can start in the meantime.
  permit.reset();

  static const auto logger = log::get("pagewick_core::crawler::ai");
  if (!response.head.has_value()) {
    // The cause stays out of the row; the log has it for whoever debugs.
    logger->debug("AI request failed: {}", response.error ? response.error->message : "no response");
    return Answer{"AI request", true};
  }
  // A reply past the cap, or one whose reading failed, is not a whole JSON text.
  std::optional<nlohmann::json> reply;
  if (!response.error && response.body.size() <= cap) reply = parse_reply(response.body);
  // This comes before the status is looked at, so a 502 with an HTML body is reported as not JSON
  // and its status does not appear in the answer.
  if (!reply) return Answer{"AI response was not JSON", true};

  const int status = response.head->status;
  // Any 2xx status counts as success, even when no text was found; the answer is then empty but
  // not failed.
  if (status >= 200 && status <= 299) return Answer{extract_text(config_.provider, *reply), false};
  // A 429 whose error message is "slow down" becomes "429 Too Many Requests: slow down"; an
  // unlisted 599 without a message becomes "599: request failed".
  std::string failure = std::to_string(status);
  if (const std::string_view reason = reason_phrase(status); !reason.empty()) {
    failure += ' ';
    failure += reason;
  }
  failure += ": ";
  failure += error_message(*reply);
  return Answer{std::move(failure), true};
}

// The page counter is shared between calls and fetch_add returns the value before the increment:
// with max_pages at 2, the callers that see 0 and 1 go on and the one that sees 2 gets no rows. A
// slot stays used even if every request for the page fails.
std::vector<models::ExtractionRow> page_rows(AiClient& client, std::atomic<std::uint64_t>& pages,
                                             std::int64_t url_id, const url::Url& final_url,
                                             const std::optional<std::string>& title, std::string_view html,
                                             const rt::CancellationToken& cancel) {
  std::vector<models::ExtractionRow> rows;
  // Every page that gets here takes a slot, so the first max_pages pages are the ones asked.
  if (pages.fetch_add(1) >= client.config().max_pages) return rows;
  // Extracted once for all prompts, and only after the limit check, so pages over the limit cost
  // no parsing.
  const std::string page_text = parser::main_text(html);
  for (const auto& prompt : client.config().prompts) {
    const std::string_view name = trim(prompt.name);
    // A prompt with a blank name or blank text is skipped without a row or an error.
    if (name.empty() || trim(prompt.prompt).empty()) continue;
    // Prompts run one after another, each waiting for its own permit. If one is cancelled, the
    // rows already collected are still returned.
    auto answer = client.ask(client.build_body(prompt.prompt, final_url.href(), title, page_text), cancel);
    if (!answer) break;  // the run is being abandoned
    models::ExtractionRow row;
    row.url_id = url_id;
    row.extractor = "ai:" + std::string(name);
    // The prefix is the only sign of failure in the row, as in "error: AI request".
    row.value = answer->failed ? "error: " + answer->text : std::move(answer->text);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace pagewick_core::crawler::ai
