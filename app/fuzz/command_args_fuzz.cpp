// The argument readers of every command, called through the dispatcher as
// the transport calls it. Input: a command name, a line feed, the JSON body.
//
// The bodies run for real against a state in a scratch folder (HOME and the
// XDG folders point into it, as does the working folder), with one empty
// crawl file open whose handle the text "@crawl" in a body stands for. So
// that no input can touch anything outside that folder or the machine:
// - every top-level string argument is confined to one name in the scratch
//   folder ("/" becomes "_"), so paths name files there;
// - the schedule commands get an installer that records instead of editing
//   the crontab;
// - the commands that start work outside the process (a crawl run, a login
//   browser, a scheduled run) keep their argument reads but do not start it.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_target.h"
#include "commands/dispatcher.h"
#include "commands/schedule.h"
#include "pagewick_core/schedule.h"
#include "pagewick_service/schedules.h"

namespace fs = std::filesystem;
namespace commands = pagewick_app::commands;
using commands::Answer;
using commands::Args;
using commands::Context;
using commands::Lane;

namespace {

class RecordingInstaller final : public pagewick_core::schedule::AgentInstaller {
 public:
  pagewick_core::Result<std::string> install(const pagewick_core::schedule::AgentSpec& spec) override {
    return "recorded " + spec.id;
  }
  pagewick_core::Status uninstall(std::string_view) override { return {}; }
};

// The stand-ins read what the real bodies read, in the same order.
Answer reads_handle(Context& ctx, const Args& args) {
  PW_ARG(std::string handle, args.string("handle"));
  PW_APP_TRY(auto crawl, ctx.state->crawl(handle));
  (void)crawl;
  return Answer::null();
}

Answer reads_login(Context&, const Args& args) {
  PW_ARG(std::string url, args.string("url"));
  PW_ARG(std::optional<std::string> executable, args.optional_string("browserExecutable"));
  return Answer::null();
}

Answer reads_id(Context&, const Args& args) {
  PW_ARG(std::string id, args.string("id"));
  if (auto valid = pagewick_core::schedule::validate_id(id); !valid.has_value()) {
    return Answer::error(pagewick_service::error::AppError::from(std::move(valid).error()));
  }
  return Answer::null();
}

struct Harness {
  fs::path scratch;
  pagewick_service::state::AppState state = pagewick_service::state::AppState::create();
  std::unique_ptr<commands::Dispatcher> dispatcher;
  std::string fixture_handle;
  std::uint64_t calls = 0;

  Harness() {
    char tmpl[] = "/tmp/pw-fuzz-commands-XXXXXX";
    scratch = ::mkdtemp(tmpl);
    fs::create_directories(scratch / "config");
    ::setenv("HOME", scratch.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    fs::current_path(scratch);
    state->set_config_dir(scratch / "config");

    commands::CommandTable table;  // the first body given a name is the one kept
    table.add("start_crawl", Lane::short_work, reads_handle);
    table.add("begin_browser_login", Lane::long_work, reads_login);
    table.add("run_schedule_now", Lane::short_work, reads_id);
    commands::register_crawl_commands(table);
    commands::register_query_commands(table);
    commands::register_misc_commands(table);
    commands::register_login_commands(table);
    commands::register_schedule_commands(
        table, std::make_shared<pagewick_service::misc::Schedules>(std::make_unique<RecordingInstaller>(),
                                                                    "/nonexistent/pagewick"));
    commands::DispatcherOptions options;
    options.short_threads = 2;
    options.long_threads = 1;
    dispatcher = std::make_unique<commands::Dispatcher>(state, std::move(table), options);
    reopen_fixture();
  }

  ~Harness() {
    dispatcher.reset();
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }

  void reopen_fixture() {
    const fs::path file = scratch / "fixture" / "fixture.crawl";
    std::string body;
    if (!fs::exists(file)) {
      fs::create_directories(file.parent_path());
      body = R"({"path":")" + file.string() + R"(","config":{"start_urls":["http://127.0.0.1:9/"]}})";
      Answer created = dispatcher->call("create_crawl", body);
      if (created.is_value()) {
        fixture_handle = created.json().at("handle").get<std::string>();
        return;
      }
    }
    Answer opened = dispatcher->call("open_crawl", R"({"path":")" + file.string() + R"("})");
    if (!opened.is_value()) {
      // Without the fixture every handle-taking command would stop at its
      // look-up: the harness itself is broken.
      std::fprintf(stderr, "the fixture crawl does not open: %s\n", opened.reply().body.c_str());
      std::abort();
    }
    fixture_handle = opened.json().at("handle").get<std::string>();
  }

  // Every handle but the fixture's is closed after each call, and the
  // scratch folder's other files are dropped now and then, so a long run
  // neither grows the state nor fills the disk.
  void tidy() {
    bool fixture_open = false;
    {
      auto lock = state->crawls.lock();
      if (!lock.poisoned()) {
        for (auto it = lock->begin(); it != lock->end();) {
          if (it->first == fixture_handle) {
            fixture_open = true;
            ++it;
          } else {
            it = lock->erase(it);
          }
        }
      }
    }
    if (++calls % 256 == 0) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(scratch, ec)) {
        const auto name = entry.path().filename();
        if (name != "fixture" && name != "config") fs::remove_all(entry.path(), ec);
      }
    }
    if (!fixture_open) reopen_fixture();
  }
};

// "/" in a top-level string becomes "_": every path argument names a file of
// the scratch folder (the working folder); a name of dots only gets a "_"
// before it.
void confine(nlohmann::json& args, const std::string& handle) {
  if (!args.is_object()) return;
  for (auto& [key, value] : args.items()) {
    if (!value.is_string()) continue;
    std::string s = value.get<std::string>();
    if (s == "@crawl") {
      s = handle;
    } else if (s.find_first_not_of('.') == std::string::npos) {
      s.insert(0, "_");  // ".." would name the folder above
    } else {
      for (char& c : s) {
        if (c == '/') c = '_';
      }
    }
    value = s;
  }
}

}  // namespace

PW_FUZZ_TARGET(command_args) {
  static Harness harness;
  const auto [name, body] = pagewick_fuzz::split_head(pagewick_fuzz::as_text(data, size));
  std::string text(body);
  // The body is confined as a tree, then given to the dispatcher as text so
  // its own reading (size, nesting, JSON) runs too. A body that is not JSON
  // goes as it is: no string of it can be read.
  auto tree = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!tree.is_discarded()) {
    confine(tree, harness.fixture_handle);
    text = tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  Answer answer = harness.dispatcher->call(std::string(name), text);
  PW_FUZZ_CHECK(answer.is_value() || answer.is_error() || answer.is_refusal(), "every call answers");
  (void)answer.reply();
  harness.tidy();
  return 0;
}
