#pragma once
// The command dispatcher: the table of named commands the UI calls over the
// transport, how each call's arguments are read, and where its body runs.
//
// A call is refused with plain text before its body runs when its name is not
// in the table ("Command {name} not found") or when an argument cannot be read
// ("invalid args `{key}` for command `{command}`: {reason}"), so a refused call
// has no side effect. A body answers a JSON value or an AppError.
//
// Bodies run on one of two bounded pools: long work (exports, sitemaps,
// comparisons, re-analysis) has a small pool of its own so it can never take
// every worker from the short commands the UI polls.
//
// Thread-safe: the handler is called concurrently from transport threads.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/command_handler.h"
#include "pagewick_core/config.h"
#include "pagewick_core/config/json_read.h"
#include "pagewick_core/error.h"
#include "pagewick_core/rt/thread_pool.h"
#include "pagewick_service/error.h"
#include "pagewick_service/state.h"

namespace pagewick_app::commands {

using Json = nlohmann::ordered_json;
using pagewick_service::error::AppError;
using pagewick_service::state::AppState;

// What one call answers: a JSON value, an AppError, or a plain-text refusal.
class Answer {
 public:
  static Answer value(Json v) { return Answer(std::move(v)); }
  static Answer null() { return Answer(Json(nullptr)); }
  static Answer error(AppError e) { return Answer(std::move(e)); }
  static Answer refused(std::string text) { return Answer(Refusal{std::move(text)}); }
  template <typename T>
  static Answer from(pagewick_service::error::AppResult<T> r) {
    if (!r.has_value()) return error(std::move(r).error());
    return value(Json(std::move(r).value()));
  }

  bool is_value() const { return v_.index() == 0; }
  bool is_error() const { return v_.index() == 1; }
  bool is_refusal() const { return v_.index() == 2; }
  const Json& json() const { return std::get<0>(v_); }
  const AppError& app_error() const { return std::get<1>(v_); }
  const std::string& refusal() const { return std::get<2>(v_).text; }

  // The transport's reply: 200 JSON, the AppError object with its status
  // (not_found 404, busy 409, invalid 422, others 500), or 400 plain text.
  ipc::IpcReply reply() const;

 private:
  struct Refusal {
    std::string text;
  };
  explicit Answer(Json v) : v_(std::in_place_index<0>, std::move(v)) {}
  explicit Answer(AppError e) : v_(std::in_place_index<1>, std::move(e)) {}
  explicit Answer(Refusal r) : v_(std::in_place_index<2>, std::move(r)) {}
  std::variant<Json, AppError, Refusal> v_;
};

// A call's arguments, read key by key in the command's order. Every reader
// fails with the whole refusal text as the error's message. A value that is
// not an object is read as an object without keys; keys nobody reads are
// ignored.
class Args {
 public:
  using Reader = pagewick_core::config::json_read::Reader;
  using View = pagewick_core::config::json_read::View;

  Args(std::string command, const nlohmann::json& arguments);

  const std::string& command() const { return command_; }

  pagewick_core::Result<std::string> string(std::string_view key) const;
  pagewick_core::Result<std::optional<std::string>> optional_string(std::string_view key) const;
  // A string taken as a file-system path.
  pagewick_core::Result<std::filesystem::path> path(std::string_view key) const;
  // A JSON number without fraction or exponent within signed 64 bits.
  pagewick_core::Result<std::int64_t> integer(std::string_view key) const;
  pagewick_core::Result<std::optional<std::int64_t>> optional_integer(std::string_view key) const;
  // A JSON boolean; missing or null reads false.
  pagewick_core::Result<bool> flag(std::string_view key) const;
  // A value read by one of the engine's readers (a record or an id).
  template <typename T>
  pagewick_core::Result<T> read(std::string_view key,
                                pagewick_core::Result<T> (*reader)(const Reader&, View)) const {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return missing(key);
    auto value = reader(Reader::tree(), View(*v));
    if (!value.has_value()) return refuse(key, value.error().chain());
    return value;
  }
  // As read, with a missing key or null read as none.
  template <typename T>
  pagewick_core::Result<std::optional<T>> optional_read(
      std::string_view key, pagewick_core::Result<T> (*reader)(const Reader&, View)) const {
    const nlohmann::json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto value = reader(Reader::tree(), View(*v));
    if (!value.has_value()) return refuse(key, value.error().chain());
    return std::optional<T>(std::move(value).value());
  }
  // The raw value, for readers that take a tree (the crawl configuration).
  pagewick_core::Result<const nlohmann::json*> raw(std::string_view key) const;

  pagewick_core::Error refuse(std::string_view key, std::string_view reason) const;
  pagewick_core::Error missing(std::string_view key) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::string command_;
  const nlohmann::json* object_;  // null when the arguments are not an object
};

// Evaluates expr (a Result of an Args reader); a failure ends the body with
// the refusal.
#define PW_ARG(decl, expr) PW_ARG_IMPL(PW_CONCAT(pw_arg_, __LINE__), decl, expr)
#define PW_ARG_IMPL(tmp, decl, expr)                                             \
  auto tmp = (expr);                                                             \
  if (!tmp.has_value()) return ::pagewick_app::commands::Answer::refused(tmp.error().root_message()); \
  decl = std::move(tmp).value()

// Evaluates expr (an AppResult); an error ends the body with it.
#define PW_APP_TRY(decl, expr) PW_APP_TRY_IMPL(PW_CONCAT(pw_app_, __LINE__), decl, expr)
#define PW_APP_TRY_IMPL(tmp, decl, expr)                                              \
  auto tmp = (expr);                                                                  \
  if (!tmp.has_value()) return ::pagewick_app::commands::Answer::error(std::move(tmp).error()); \
  decl = std::move(tmp).value()

// Which pool a command's body runs on.
enum class Lane : std::uint8_t { short_work, long_work };

// What every body is given: the state, and what the command layer itself
// keeps across calls. Thread-safe: each field behind its mutex, taken alone.
struct Context {
  explicit Context(AppState s) : state(std::move(s)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  // Stops a running crawl and joins the run threads.
  ~Context();

  AppState state;

  // The configuration of each crawl file created in this process, as the
  // user gave it, by the file's absolute path: the file keeps only the
  // redacted copy, so a run needs this one to send the credentials again.
  std::mutex live_mu;
  std::map<std::string, pagewick_core::config::CrawlConfig, std::less<>> live_configs;

  // The one comparison kept open (the comparison screen shows one at a time)
  // and the files it reads; older ones are released when a new one opens or
  // when one of its files is closed.
  struct OpenComparison {
    std::string handle;
    std::filesystem::path before;
    std::filesystem::path after;
  };
  std::mutex cmp_mu;
  std::optional<OpenComparison> comparison;

  // Threads of crawl runs; each sets its flag when done and is joined by a
  // later start or at the end.
  struct RunThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threads_mu;
  std::vector<RunThread> threads;
};

using Body = std::function<Answer(Context&, const Args&)>;

// The commands by exact name. Filled once before the dispatcher starts;
// other files add their commands through a register_*_commands function.
class CommandTable {
 public:
  struct Entry {
    Lane lane;
    Body body;
  };
  // A name added twice keeps its first body.
  void add(std::string name, Lane lane, Body body);
  const Entry* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// The commands of each module.
void register_crawl_commands(CommandTable& table);
void register_query_commands(CommandTable& table);
void register_misc_commands(CommandTable& table);
void register_login_commands(CommandTable& table);
// Every command above and the schedule commands.
CommandTable full_table();

struct DispatcherOptions {
  std::size_t short_threads = 16;  // commands waiting on a busy crawl's connection hold one each
  std::size_t long_threads = 2;
  std::size_t short_queue = 256;
  std::size_t long_queue = 64;
  // Bodies above this size are refused unread.
  std::size_t max_body_bytes = 16u << 20;
};

// Thread-safe. Owns the two pools; destroying it waits for queued bodies.
class Dispatcher {
 public:
  // Bodies see context() through their Context&.
  Dispatcher(AppState state, CommandTable table, DispatcherOptions options = {});
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  ~Dispatcher();

  // Runs one call and waits for its answer. Never throws.
  Answer call(const std::string& name, const std::string& body);
  ipc::IpcReply handle(const std::string& name, const std::string& body) { return call(name, body).reply(); }

 private:
  Context context_;
  const CommandTable table_;
  const std::size_t max_body_bytes_;
  pagewick_core::rt::ThreadPool short_pool_;
  pagewick_core::rt::ThreadPool long_pool_;
};

// The transport's handler over a dispatcher with the full table; the
// dispatcher lives as long as any copy of the handler.
ipc::CommandHandler make_handler(AppState state, DispatcherOptions options = {});

}  // namespace pagewick_app::commands
