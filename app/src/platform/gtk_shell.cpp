/*
 * Shows the window and its dialogs on one GTK loop and lets other threads reach that loop. open()
 * initialises GTK, create_window() builds the window around a web view, and run() blocks until a
 * close, a signal or quit() gets to on_quit(). A dialog call queues a request and waits on its
 * future; run() finishes with close(), which answers leftovers with an empty list. The callbacks
 * hold a raw pointer to the heap-held Impl, so the shell has to outlive the window and any queued
 * quit().
 */
#include "platform/gtk_shell.h"

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <future>
#include <mutex>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "pagewick_core/log.h"

namespace pagewick_app::platform {

using pagewick_core::Error;
using pagewick_core::Result;
using pagewick_core::Status;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = pagewick_core::log::get("pagewick_app::platform::gtk");
  return l;
}

// Strings that GLib allocates go back through g_free, not delete.
struct GFreeChars {
  void operator()(gchar* p) const { g_free(p); }
};
using GChars = std::unique_ptr<gchar, GFreeChars>;

struct LoopUnref {
  void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};

}  // namespace

bool has_display_env() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

// The dialogs run on the GTK loop; a transport thread posts a request and
// waits for its answer. Requests posted once the loop has ended are answered
// as cancelled, so no transport thread waits for a loop that is gone.
class GtkDialogs final : public Dialogs {
 public:
  // Lives on the heap because it crosses a C callback as a bare pointer; the destroy notify given
  // in post() deletes it after it has run.
  struct Request {
    std::function<std::vector<std::string>()> run;
    std::promise<std::vector<std::string>> answer;
  };

  // Keeps the address of the window pointer, not its value: dialogs can be built before the window
  // exists and still get it as parent later.
  explicit GtkDialogs(GtkWindow** parent) : parent_(parent) {}

  std::vector<std::string> choose_files(const FileDialog& dialog) override {
    return post([this, dialog] { return run_file_dialog(dialog); });
  }

  void show_message(const std::string& title, const std::string& message, MessageKind kind) override {
    // A message has no result, so an empty list stands in for one; the caller still blocks until
    // the user dismisses the box.
    post([this, title, message, kind] {
      run_message(title, message, kind);
      return std::vector<std::string>{};
    });
  }

  // Main thread, after the loop: answers what is still queued, refuses the rest.
  void close() {
    {
      // The flag goes up before the queue is drained, so requests run by the loop below see
      // closing() and return empty instead of opening a dialog.
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  }

  // Main thread: asks whether to quit after all; true for "Stop and quit".
  bool confirm_quit(const std::string& message, const std::string& detail) {
    // Once closed nobody can be asked, so the answer is to quit.
    if (closing()) return true;
    // The text goes through "%s" so that a percent sign in it is shown as it is and not read as a
    // format.
    GtkWidget* widget = gtk_message_dialog_new(*parent_, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                               "%s", message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", detail.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(widget), "_Keep crawling", GTK_RESPONSE_CANCEL, "_Stop and quit",
                           GTK_RESPONSE_ACCEPT, nullptr);
    // Enter keeps the crawl going. Escape or closing the dialog gives another response than
    // ACCEPT, so that counts as "keep" too.
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
    const bool quit = run_dialog(GTK_DIALOG(widget)) == GTK_RESPONSE_ACCEPT;
    gtk_widget_destroy(widget);
    return quit;
  }

  // Main thread: ends the dialog on screen (its answer is "cancelled").
  void cancel_active() {
    // The response ends the nested loop inside gtk_dialog_run(), which then returns CANCEL to
    // whoever opened the dialog.
    if (active_ != nullptr) gtk_dialog_response(active_, GTK_RESPONSE_CANCEL);
  }

 private:
  // Hands `run` to the loop and blocks for its result. The caller must not be the thread that runs
  // the loop, which would have to serve the request it is waiting for.
  std::vector<std::string> post(std::function<std::vector<std::string>()> run) {
    auto* request = new Request{std::move(run), {}};
    // The future is taken before the request is handed over: the loop may have run and deleted the
    // request by the time the call below returns.
    auto future = request->answer.get_future();
    {
      // Held across both the check and the queuing, so a request is either queued before close()
      // sets the flag, and drained by it, or refused here. Without that, one could slip in after
      // the drain and its caller would wait for ever.
      std::lock_guard lock(mu_);
      if (closed_) {
        delete request;
        return {};
      }
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* r = static_cast<Request*>(data);
            r->answer.set_value(r->run());
            return G_SOURCE_REMOVE;
          },
          request, [](gpointer data) { delete static_cast<Request*>(data); });
    }
    return future.get();
  }

  std::vector<std::string> run_file_dialog(const FileDialog& d) {
    if (closing()) return {};
    // Saving wins over `directory`, and `multiple` is not looked at for it.
    const bool save = d.mode == FileDialog::Mode::save;
    const GtkFileChooserAction action = save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* widget = gtk_file_chooser_dialog_new(d.title.empty() ? nullptr : d.title.c_str(), *parent_, action,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open",
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(widget);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!d.default_path.empty()) {
        const std::filesystem::path p(d.default_path);
        // For "/data/site.crawl" the dialog opens in /data with "site.crawl" filled in. If /data
        // is not a folder, the name alone is suggested and GTK picks the folder.
        if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path())) {
          gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        }
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      }
    } else {
      gtk_file_chooser_set_select_multiple(chooser, d.multiple ? TRUE : FALSE);
    }
    for (const auto& f : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();  // floating: the chooser takes it
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Extensions come without the dot: "csv" becomes the pattern "*.csv".
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    std::vector<std::string> chosen;
    if (run_dialog(GTK_DIALOG(widget)) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* it = files; it != nullptr; it = it->next) {
        // The list and its strings are ours to free: each name is released here at the end of its
        // turn, the list nodes by g_slist_free() below.
        GChars name(static_cast<gchar*>(it->data));
        chosen.emplace_back(name.get());
      }
      g_slist_free(files);
    }
    gtk_widget_destroy(widget);
    return chosen;
  }

  void run_message(const std::string& title, const std::string& message, MessageKind kind) {
    if (closing()) return;
    const GtkMessageType type = kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                                : kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
    GtkWidget* widget = gtk_message_dialog_new(*parent_, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                               message.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(widget), title.c_str());
    run_dialog(GTK_DIALOG(widget));
    gtk_widget_destroy(widget);
  }

  // Runs a nested main loop, so signals, quit() and window events are still handled while the
  // dialog is up. active_ is set for that time so that cancel_active() can end it; the caller
  // destroys the widget.
  gint run_dialog(GtkDialog* dialog) {
    active_ = dialog;
    const gint response = gtk_dialog_run(dialog);
    active_ = nullptr;
    return response;
  }

  // Takes mu_, which is not recursive, so it must not be called with the lock held.
  bool closing() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  GtkWindow** parent_;         // the main window, or null before it exists
  GtkDialog* active_ = nullptr;  // main thread only
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

// The state shared by the GTK callbacks, which receive it as their data pointer.
struct GtkShell::Impl {
  std::unique_ptr<GMainLoop, LoopUnref> loop{g_main_loop_new(nullptr, FALSE)};
  GtkWindow* window = nullptr;
  std::string origin;
  GtkDialogs dialogs{&window};
  bool quitting = false;  // main thread only
  QuitGuard quit_guard;   // main thread only
  bool asking = false;    // main thread only: the quit question is on screen

  // Closing the window: a quit the guard has something to say about is
  // confirmed first.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The question runs a nested loop, so a second click on the close button can arrive here; it
    // is swallowed so that questions do not stack.
    if (self->asking) return TRUE;
    if (self->quit_guard) {
      if (auto warning = self->quit_guard()) {
        self->asking = true;
        const bool quit = self->dialogs.confirm_quit(warning->message, warning->detail);
        self->asking = false;
        // A signal or quit() during the question cancels the dialog, which reads as "keep
        // crawling"; `quitting` tells that apart from the user's own choice and lets the exit go
        // on.
        if (!quit && !self->quitting) return TRUE;
      }
    }
    on_quit(data);
    // TRUE stops GTK from destroying the window, so impl_->window stays valid for run() and the
    // destructor.
    return TRUE;
  }

  // A signal source stays installed: run() removes it.
  static gboolean on_signal(gpointer data) {
    on_quit(data);
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_quit(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->quitting = true;
    // An open dialog has its own nested loop inside the main one; it must end first, or
    // g_main_loop_quit() would not let run() return until the user answered.
    self->dialogs.cancel_active();
    g_main_loop_quit(self->loop.get());
    // Ends the one-off source made by quit(); on_signal() returns its own value instead.
    return G_SOURCE_REMOVE;
  }

  // Only our own pages load in the window; anything else is refused, so a
  // link in crawled data can never take over the view that holds the token.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Response decisions are of another class than navigation ones, so they leave before the cast
    // below. FALSE hands the choice to WebKit's default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri != nullptr ? uri : "";
    // A request for a new window is another type, so it is refused even for a page of our own
    // origin.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.rfind(self->origin, 0) == 0) return FALSE;
    logger()->info("refused to load {} in the window", target.substr(0, 200));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
};

Result<std::unique_ptr<GtkShell>> GtkShell::open() {
  // gtk_init_check() reports a missing display, where gtk_init() would end the process and leave
  // no chance to fall back.
  if (!gtk_init_check(nullptr, nullptr)) return Error::io("cannot open the display");
  return std::unique_ptr<GtkShell>(new GtkShell(std::make_unique<Impl>()));
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  // Destroying the widget sends no delete-event, so the quit guard is not asked again; impl_ is
  // still alive here for the handlers.
  if (impl_->window != nullptr) gtk_widget_destroy(GTK_WIDGET(impl_->window));
}

Status GtkShell::create_window(const WindowSettings& s, const std::string& url, const std::string& origin) {
  // Set before the first load, since on_decide_policy() compares that very request with it.
  impl_->origin = origin;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return Error::internal("the window was not created");
  gtk_window_set_title(GTK_WINDOW(window), s.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), s.width, s.height);
  GdkGeometry hints{};
  hints.min_width = s.min_width;
  hints.min_height = s.min_height;
  // The mask says which fields of `hints` count; the others stay zero and are ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  GtkWidget* view = webkit_web_view_new();
  if (view == nullptr) {
    gtk_widget_destroy(window);
    return Error::internal("the web view was not created");
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), impl_.get());
  gtk_container_add(GTK_CONTAINER(window), view);
  // Closing the window ends the loop; the window itself is destroyed then.
  g_signal_connect(window, "delete-event", G_CALLBACK(Impl::on_delete), impl_.get());
  // From here on dialogs get this window as their parent.
  impl_->window = GTK_WINDOW(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(window);
  return pagewick_core::ok();
}

void GtkShell::run() {
  // GLib delivers these signals as loop events, so on_signal() runs as ordinary code and may call
  // GTK.
  const guint term = g_unix_signal_add(SIGTERM, Impl::on_signal, impl_.get());
  const guint intr = g_unix_signal_add(SIGINT, Impl::on_signal, impl_.get());
  g_main_loop_run(impl_->loop.get());
  g_source_remove(term);
  g_source_remove(intr);
  // Hidden first, so no dead window stays on screen while close() works through the queue.
  if (impl_->window != nullptr) gtk_widget_hide(GTK_WIDGET(impl_->window));
  impl_->dialogs.close();
}

void GtkShell::set_quit_guard(QuitGuard guard) { impl_->quit_guard = std::move(guard); }

// On the loop's own thread this runs at once, otherwise it is queued for the loop.
void GtkShell::quit() { g_main_context_invoke(nullptr, Impl::on_quit, impl_.get()); }

Dialogs& GtkShell::dialogs() { return impl_->dialogs; }

}  // namespace pagewick_app::platform
