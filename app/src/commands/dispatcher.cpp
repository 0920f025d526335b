/*
 * Turns a command name and a JSON body into an answer by running the matching table entry on a
 * worker pool. The calling thread looks up the name, checks the body's size and nesting and parses
 * it, then blocks until the pool's task has finished. Inside the task, Args gives the command
 * typed access to the parsed arguments, and exceptions become internal errors. Refusals,
 * application errors and values stay distinct in Answer until reply() maps them to HTTP statuses.
 * Commands share one Context, whose destructor stops the running crawl and settles the run
 * threads.
 */
#include "commands/dispatcher.h"

#include <exception>
#include <future>

#include "commands/schedule.h"
#include "pagewick_core/log.h"

namespace pagewick_app::commands {
namespace {

namespace jr = pagewick_core::config::json_read;
using pagewick_core::Error;
using pagewick_core::Result;

// Nesting deeper than any argument of the table is refused before parsing,
// so hostile bodies cannot make any reader recurse far.
constexpr int kMaxNesting = 128;

// Scans the raw text without parsing it or recursing. With the limit at 128, the 129th bracket
// open at once returns true. Brackets inside strings don't count. Malformed JSON is left for the
// parser to refuse.
bool nests_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the \" in "a\"[" does not end the string and expose its
        // bracket to the count.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

int status_of(std::string_view code) {
  if (code == AppError::kNotFound) return 404;
  if (code == AppError::kBusy) return 409;
  if (code == AppError::kInvalid) return 422;
  return 500;
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw. Page
// text or a path in odd bytes therefore still gives a reply.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// Status 400 with plain text means the call itself was refused; a command's own failure carries a
// JSON error with 404, 409, 422 or 500.
ipc::IpcReply Answer::reply() const {
  if (is_value()) return {200, "application/json", dump(json())};
  if (is_error()) return {status_of(app_error().code), "application/json", dump(app_error().to_json())};
  return {400, "text/plain; charset=utf-8", refusal()};
}

// Keeps a pointer, not a copy, so the arguments must outlive this object. JSON that is not an
// object, such as [1], leaves the pointer null: required keys then read as missing and optional
// ones as absent.
Args::Args(std::string command, const nlohmann::json& arguments)
    : command_(std::move(command)), object_(arguments.is_object() ? &arguments : nullptr) {}

const nlohmann::json* Args::find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

Error Args::refuse(std::string_view key, std::string_view reason) const {
  return Error::invalid("invalid args `" + std::string(key) + "` for command `" + command_ +
                        "`: " + std::string(reason));
}

Error Args::missing(std::string_view key) const {
  return refuse(key, "command " + command_ + " missing required key " + std::string(key));
}

// The pointer leads into the caller's JSON and lives no longer than it. A key present with null
// counts as found here.
Result<const nlohmann::json*> Args::raw(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (v == nullptr) return missing(key);
  return v;
}

Result<std::string> Args::string(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (v == nullptr) return missing(key);
  auto s = jr::Reader::tree().string(jr::View(*v));
  if (!s.has_value()) return refuse(key, s.error().chain());
  return s;
}

// An absent key and an explicit null both give an empty optional; a value of the wrong type is
// still refused, through string().
Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  PW_TRY(std::string s, string(key), "");
  return std::optional<std::string>(std::move(s));
}

Result<std::filesystem::path> Args::path(std::string_view key) const {
  PW_TRY(std::string s, string(key), "");
  return std::filesystem::path(std::move(s));
}

Result<std::int64_t> Args::integer(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (v == nullptr) return missing(key);
  auto n = jr::Reader::tree().signed_int(jr::View(*v));
  if (!n.has_value()) return refuse(key, n.error().chain());
  return n;
}

Result<std::optional<std::int64_t>> Args::optional_integer(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::int64_t>{};
  PW_TRY(std::int64_t n, integer(key), "");
  return std::optional<std::int64_t>(n);
}

// Absent or null reads as false, so callers may leave a flag out.
Result<bool> Args::flag(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return false;
  auto b = jr::Reader::tree().boolean(jr::View(*v));
  if (!b.has_value()) return refuse(key, b.error().chain());
  return b;
}

void CommandTable::add(std::string name, Lane lane, Body body) {
  entries_.emplace(std::move(name), Entry{lane, std::move(body)});
}

// The pointer refers into the table, so the table must outlive its use; null means the name is
// unknown.
const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

Context::~Context() {
  // A run still going would write on after its state is gone: stop it and
  // wait (bounded); one that will not end is left to the process's exit.
  const bool idle = state->stop_and_wait(std::chrono::seconds(30));
  std::lock_guard lock(threads_mu);
  for (RunThread& t : threads) {
    if (!t.thread.joinable()) continue;
    // A run thread sets done as its last step, so joining a done thread does not wait for crawl
    // work, even when another run missed the deadline. The rest are detached, since destroying a
    // joinable std::thread terminates the process.
    if (idle || t.done->load(std::memory_order_acquire)) {
      t.thread.join();
    } else {
      pagewick_core::log::get("pagewick_app::commands")->warn("a crawl run did not end within 30 s of stopping");
      t.thread.detach();
    }
  }
}

CommandTable full_table() {
  CommandTable table;
  register_crawl_commands(table);
  register_query_commands(table);
  register_misc_commands(table);
  register_login_commands(table);
  register_schedule_commands(table);
  return table;
}

Dispatcher::Dispatcher(AppState state, CommandTable table, DispatcherOptions options)
    : context_(std::move(state)),
      table_(std::move(table)),
      max_body_bytes_(options.max_body_bytes),
      short_pool_(options.short_threads, options.short_queue),
      long_pool_(options.long_threads, options.long_queue) {}

// Queued tasks hold this and a pointer into table_, and use context_. Joining in the destructor's
// body comes before any member is destroyed.
Dispatcher::~Dispatcher() {
  short_pool_.join();
  long_pool_.join();
}

Answer Dispatcher::call(const std::string& name, const std::string& body) {
  const CommandTable::Entry* entry = table_.find(name);
  if (entry == nullptr) return Answer::refused("Command " + name + " not found");

  // Size comes first, so an oversized body is neither scanned nor parsed.
  if (body.size() > max_body_bytes_) {
    return Answer::refused("invalid args for command `" + name + "`: the arguments exceed " +
                           std::to_string(max_body_bytes_) + " bytes");
  }
  // An empty body is a call without arguments.
  auto arguments = std::make_shared<nlohmann::json>(nlohmann::json::object());
  // A body of whitespace alone counts as empty too, and the arguments stay {}.
  if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
    if (nests_too_deep(body)) {
      return Answer::refused("invalid args for command `" + name + "`: the arguments nest deeper than " +
                             std::to_string(kMaxNesting) + " levels");
    }
    *arguments = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (arguments->is_discarded()) {
      return Answer::refused("invalid args for command `" + name + "`: the body is not JSON");
    }
  }

  // Captures name and arguments by value, so the task does not depend on this call's locals. The
  // shared arguments also keep alive the JSON that Args points into.
  auto run = [this, entry, name, arguments]() -> Answer {
    try {
      Args args(name, *arguments);
      return entry->body(context_, args);
    } catch (const std::exception& e) {
      return Answer::error(AppError::internal("command " + name + " failed: " + e.what()));
    } catch (...) {
      return Answer::error(AppError::internal("command " + name + " failed"));
    }
  };
  // Long work has its own pool, so a slow re-analysis does not take up a thread that short
  // commands need.
  auto& pool = entry->lane == Lane::long_work ? long_pool_ : short_pool_;
  std::future<Answer> answer = pool.spawn(std::move(run));
  try {
    return answer.get();
  } catch (const std::exception& e) {
    // Only a pool that is shutting down drops a task.
    return Answer::error(AppError::internal("command " + name + " was not run: " + e.what()));
  }
}

// The returned handler shares ownership of the dispatcher, so its pools and context last until the
// last copy of the handler is gone.
ipc::CommandHandler make_handler(AppState state, DispatcherOptions options) {
  auto dispatcher = std::make_shared<Dispatcher>(std::move(state), full_table(), options);
  return [dispatcher](const std::string& name, const std::string& body) {
    return dispatcher->handle(name, body);
  };
}

}  // namespace pagewick_app::commands
