#include "lib.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <thread>

#include "bridge.h"
#include "commands/dispatcher.h"
#include "headless.h"
#include "ipc/auth.h"
#include "ipc/event_hub.h"
#include "ipc/server.h"
#include "pagewick_core/log.h"
#include "pagewick_core/platform/memory.h"
#include "platform/paths.h"
#include "session.h"

namespace pagewick_app {

using pagewick_core::Error;
using pagewick_core::Result;
using pagewick_service::state::AppState;

namespace {

constexpr std::size_t kContextStackBytes = 8u << 20;  // 8 MiB

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = pagewick_core::log::get("pagewick_app");
  return l;
}

Result<AppContext> make_context() {
  AppContext context;
  PW_TRY(context.token, ipc::make_token(), "drawing the IPC token");
  context.assets = &assets::embedded();
  if (assets::find(*context.assets, "/index.html") == nullptr) {
    logger()->warn("this executable was built without the user interface");
  }
  return context;
}

ipc::CommandHandler make_command_handler(AppState state) { return commands::make_handler(std::move(state)); }

// The one descriptor a signal handler may write to; set before the handlers
// are installed and never changed while they are.
int g_signal_write_fd = -1;

extern "C" void on_stop_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(g_signal_write_fd, &byte, 1);
}

// Headless mode: SIGINT and SIGTERM are taken from here on, so one sent as
// soon as the ready line is read still shuts down cleanly. Returns the
// descriptor wait_for_stop_signal reads, or -1.
int watch_stop_signals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    logger()->error("cannot wait for signals: {}", std::strerror(errno));
    return -1;
  }
  g_signal_write_fd = fds[1];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return fds[0];
}

// Blocks until one of those signals came.
void wait_for_stop_signal(int fd) {
  if (fd < 0) return;
  char byte = 0;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  // A second signal during shutdown is taken the same way and ignored.
}

}  // namespace

EntryChoice scan_arguments(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != kScheduleRunFlag) continue;
    if (i + 1 < args.size()) return {EntryChoice::Kind::scheduled, args[i + 1]};
    return {EntryChoice::Kind::missing_job_file, {}};
  }
  return {};
}

int main(const std::vector<std::string>& args) {
  // Before any thread starts, while the process has only its first heap.
  pagewick_core::platform::share_heaps();
  const EntryChoice choice = scan_arguments(args);
  switch (choice.kind) {
    case EntryChoice::Kind::scheduled:
      return run_scheduled(choice.job_file);
    case EntryChoice::Kind::missing_job_file:
      std::fprintf(stderr, "%s\n", std::string(kMissingJobFile).c_str());
      return kExitUsage;
    case EntryChoice::Kind::desktop:
      break;
  }
  return run();
}

Result<AppContext> build_context() {
  struct Job {
    std::optional<Result<AppContext>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->result = make_context();
        } catch (const std::exception& e) {
          j->result = Error::internal(e.what());
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error::io(std::string("could not start the context thread: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

void load_configuration(const AppContext& context, AppState& state) {
  const auto folder = platform::config_dir(context.bundle_id);
  if (!folder) return;  // no home: defaults for the whole run, never written
  state->set_config_dir(*folder);
  state->load_settings();
}

int run() {
  namespace log = pagewick_core::log;
  log::install(log::filter_from_env());
  // Request text reaches the log: a logging thread must never wait on an
  // output nobody reads.
  log::write_async();
  std::signal(SIGPIPE, SIG_IGN);

  auto context = build_context();
  if (!context.has_value()) {
    std::fprintf(stderr, "building the application context failed: %s\n", context.error().chain().c_str());
    return kExitStartFailed;
  }

  const bool windowed = platform::has_display_env();
  std::unique_ptr<platform::GtkShell> gtk;
  if (windowed) {
    auto opened = platform::GtkShell::open();
    if (!opened.has_value()) {
      std::fprintf(stderr, "failed to start Pagewick: %s\n", opened.error().chain().c_str());
      return kExitStartFailed;
    }
    gtk = std::move(*opened);
  }

  AppState state = AppState::create();
  ipc::EventHub hub;
  platform::ProgramOpener opener;
  DesktopSession session(state, hub);

  // The start-up hook runs before the server accepts anything, so no command
  // can run before the settings are loaded and the bridge listens.
  load_configuration(*context, state);
  session.start_bridge();

  ipc::ServerOptions options;
  options.token = context->token;
  options.commands = make_command_handler(state);
  options.assets = context->assets;
  options.dialogs = gtk ? &gtk->dialogs() : nullptr;
  // Without a display there is no browser to open a link in.
  options.opener = gtk ? &opener : nullptr;
  auto server = ipc::IpcServer::start(std::move(options), hub);
  if (!server.has_value()) {
    std::fprintf(stderr, "failed to start Pagewick: %s\n", server.error().chain().c_str());
    return kExitStartFailed;
  }
  session.keep_server(std::move(*server));

  if (gtk) {
    gtk->set_quit_guard([state]() -> std::optional<platform::QuitWarning> {
      if (!state->running_handle()) return std::nullopt;
      return platform::QuitWarning{
          "A crawl is running",
          "Quitting stops it: the pages being fetched are finished and saved, and the URLs still queued stay in "
          "its file. Open the crawl again and choose Resume crawl to go on."};
    });
    auto shown = gtk->create_window(context->window, session.server().ready_url(), session.server().origin_url());
    if (!shown.has_value()) {
      std::fprintf(stderr, "failed to start Pagewick: %s\n", shown.error().chain().c_str());
      return kExitStartFailed;
    }
    logger()->info("window open on {}", session.server().origin_url());
    gtk->run();
  } else {
    const int stop = watch_stop_signals();
    std::printf("Pagewick is ready at %s\n", session.server().ready_url().c_str());
    std::fflush(stdout);
    wait_for_stop_signal(stop);
  }
  logger()->info("Pagewick is shutting down");
  log::flush_async(std::chrono::seconds(2));
  return kExitOk;
}

}  // namespace pagewick_app
