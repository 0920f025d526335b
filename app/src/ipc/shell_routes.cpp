/*
 * Turns one shell request, a route name and a JSON body, into a call on the dialogs or the link
 * opener and packs the outcome as a reply. The body is parsed before the route is looked at, so a
 * malformed body answers 400 even on an unknown route. Successes are JSON, with null where there
 * is nothing to return, and failures are plain text with a 4xx or 5xx status. The code keeps no
 * state between requests apart from its logger.
 */
#include "ipc/shell_routes.h"

#include <nlohmann/json.hpp>

#include "pagewick_core/log.h"
#include "pagewick_core/url/url.h"

namespace pagewick_app::ipc {

using nlohmann::json;
using pagewick_core::Error;
using pagewick_core::Result;

namespace {

IpcReply text_reply(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text)};
}

// Paths the file system gives may not be UTF-8; they are shown, not trusted.
IpcReply json_reply(const json& value) {
  // By default dump() throws on invalid UTF-8; with replace, bad bytes become U+FFFD, so such a
  // path in the reply no longer matches the name on disk.
  return {200, "application/json", value.dump(-1, ' ', false, json::error_handler_t::replace)};
}

// The body as an object; an empty body is an empty object.
Result<json> parse_body(const std::string& body) {
  if (body.empty()) return json::object();
  // The false turns parse exceptions off: a syntax error comes back as a discarded value, tested
  // below.
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return Error::invalid("the body is not a JSON object");
  return value;
}

// A missing key and a value of another type both read as an empty string, so {"title": 5} acts
// like no title.
std::string string_field(const json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_field(const json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Strict about the outer shape, lenient inside: {"name": "Text", "extensions": ["txt", 7]} gives a
// filter with just "txt", while a filter that is not an object fails the whole list.
Result<std::vector<platform::FileFilter>> filters_field(const json& args) {
  std::vector<platform::FileFilter> filters;
  const auto it = args.find("filters");
  if (it == args.end() || it->is_null()) return filters;
  if (!it->is_array()) return Error::invalid("filters must be an array");
  for (const auto& f : *it) {
    if (!f.is_object()) return Error::invalid("each filter must be an object");
    platform::FileFilter filter{string_field(f, "name"), {}};
    const auto exts = f.find("extensions");
    if (exts != f.end() && exts->is_array()) {
      for (const auto& e : *exts) {
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      }
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

}  // namespace

Result<std::string> openable_url(std::string_view text) {
  auto url = pagewick_core::url::parse(text);
  if (!url.has_value()) return Error::invalid("not a URL: " + std::string(text.substr(0, 200)));
  if (url->scheme() != "http" && url->scheme() != "https") {
    return Error::invalid("only http and https links can be opened");
  }
  // The serialised form starts with the scheme, so the opener can never read
  // it as one of its own options.
  return url->href();
}

IpcReply shell_request(std::string_view route, const std::string& body, platform::Dialogs* dialogs,
                       platform::UrlOpener* opener) {
  static const auto logger = pagewick_core::log::get("pagewick_app::ipc::shell");
  auto parsed = parse_body(body);
  if (!parsed.has_value()) return text_reply(400, parsed.error().chain());
  const json& args = *parsed;

  if (route == "open-url") {
    // Checked before the opener, so a bad link answers 400 even when there is no display.
    auto url = openable_url(string_field(args, "url"));
    if (!url.has_value()) return text_reply(400, url.error().chain());
    if (opener == nullptr) return text_reply(501, std::string(kNoDisplay));
    auto opened = opener->open(*url);
    if (!opened.has_value()) {
      logger->warn("opening a link failed: {}", opened.error().chain());
      return text_reply(500, "opening the link failed: " + opened.error().chain());
    }
    return json_reply(nullptr);
  }

  const bool is_save = route == "dialog/save";
  const bool is_open = route == "dialog/open";
  const bool is_message = route == "dialog/message";
  // Must precede the null check, or an unknown route would answer 501 without a display.
  if (!is_save && !is_open && !is_message) return text_reply(404, "no such shell route");
  if (dialogs == nullptr) return text_reply(501, std::string(kNoDisplay));

  if (is_message) {
    const std::string kind = string_field(args, "kind");
    // An absent or unknown kind falls back to info.
    const auto k = kind == "warning" ? platform::MessageKind::warning
                   : kind == "error" ? platform::MessageKind::error
                                     : platform::MessageKind::info;
    dialogs->show_message(string_field(args, "title"), string_field(args, "message"), k);
    return json_reply(nullptr);
  }

  auto filters = filters_field(args);
  if (!filters.has_value()) return text_reply(400, filters.error().chain());
  platform::FileDialog dialog;
  dialog.mode = is_save ? platform::FileDialog::Mode::save : platform::FileDialog::Mode::open;
  dialog.title = string_field(args, "title");
  dialog.default_path = string_field(args, "defaultPath");
  // Save ignores both flags, so its reply is a single path or null.
  dialog.multiple = is_open && bool_field(args, "multiple");
  dialog.directory = is_open && bool_field(args, "directory");
  dialog.filters = std::move(*filters);
  const auto paths = dialogs->choose_files(dialog);
  // No path chosen answers null, also when multiple was asked for; front() below needs a non-empty
  // list.
  if (paths.empty()) return json_reply(nullptr);
  // The request decides the shape, not the count: one file picked with multiple set is still an
  // array of one.
  if (dialog.multiple) return json_reply(paths);
  return json_reply(paths.front());
}

}  // namespace pagewick_app::ipc
