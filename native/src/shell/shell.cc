/*
 * Builds the GTK window and WebKit view of the client, runs the main loop and ends or restarts the
 * process. run() sets up GTK, the web context, the asset scheme and downloads, creates the
 * configured windows, then enters the loop; hooks, scripts and callbacks must be registered
 * earlier, since create_window() wires them into each view as it is made. Navigations pass from
 * the view's policy signal through decide_navigation() to the registered hooks. Exit and restart
 * requests from other threads go through the main loop, and a restart starts the program again
 * from the environment recorded at start.
 */
#include "shell/shell.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include <libsoup/soup.h>

#include "desktop_open/launcher.h"
#include "desktop_open/link_click_script.h"
#include "platform/appimage_identity.h"
#include "platform/environment.h"
#include "platform/executable_path.h"
#include "platform/gobject_ptr.h"
#include "platform/main_loop.h"
#include "schemes.h"
#include "shell/asset_server.h"
#include "shell/desktop/attention.h"
#include "shell/desktop/clipboard_paste.h"
#include "shell/desktop/download_name.h"
#include "shell/desktop/downloads.h"
#include "shell/desktop/file_drop.h"
#include "shell/desktop/page_media.h"
#include "shell/page_requests/frame_watch.h"
#include "shell/page_requests/official_origins.h"
#include "shell/page_requests/page_clicks.h"
#include "shell/page_requests/view_requests.h"
#include "shell/session.h"
#include "shell/start_ready.h"
#include "shell/startup.h"
#include "shell/test_hooks.h"
#include "shell/window/window_actions.h"

namespace ew {

// ---- environment ----

EnvironmentRecord EnvironmentRecord::capture(int argc, char** argv) {
  // A snapshot of the moment of the call, so it belongs before the program opens files or changes
  // its environment; otherwise a restart would hand on those changes.
  EnvironmentRecord env;
  for (int i = 0; i < argc; ++i) env.args.emplace_back(argv[i]);
  env.appimage = environment_variable("APPIMAGE");
  env.appdir = environment_variable("APPDIR");
  env.variables = current_environment();
  env.descriptors = inherited_descriptors();
  // Taken now, while the file is still ours: an update may replace it later.
  if (const auto& exe = running_executable_path()) env.executable = exe->string();
  return env;
}

std::optional<std::string> EnvironmentRecord::own_appimage() const {
  // The `ew::` is needed: inside the class the member of the same name hides the free function.
  return ew::own_appimage(appimage, appdir,
                          executable ? std::optional<std::filesystem::path>(*executable) : std::nullopt);
}

std::optional<std::string> EnvironmentRecord::restart_program() const {
  // The AppImage comes first because the executable running inside one lies on a mount that goes
  // away with the process, so its path could not be started again.
  if (auto own = own_appimage()) return own;
  return executable;
}

// ---- web view handle ----

WebViewHandle::WebViewHandle(WebKitWebView* view)
    : ref_(new GWeakRef, [](GWeakRef* ref) {
        // GObject remembers the address of the GWeakRef, so it stays in one heap place and is
        // cleared before its memory is freed. The last copy of the handle, on whichever thread,
        // does this.
        g_weak_ref_clear(ref);
        delete ref;
      }) {
  g_weak_ref_init(ref_.get(), view);
}
void WebViewHandle::navigate(std::string url) const {
  // The lambda holds its own share of the weak reference and its own URL, so the handle may be
  // gone by the time the main loop runs it.
  run_on_main([ref = ref_, url = std::move(url)] {
    // g_weak_ref_get() gives a new strong reference or null. The smart pointer drops it at the end
    // of the lambda, still on the main thread.
    GObjectPtr<WebKitWebView> view(static_cast<WebKitWebView*>(g_weak_ref_get(ref.get())));
    if (view) load_own_page(view.get(), url);
  });
}

// ---- windows ----

struct Shell::Window {
  // Allocated in create_window() and deleted by the window's "destroy" handler, which also takes
  // it out of windows_.
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK's toplevel list
  // Not owned: the view belongs to the window's widget tree, so this pointer must not be used
  // after the window's destruction.
  WebKitWebView* view = nullptr;
};

namespace {

// The status a restart hands the main loop; run() never returns it.
constexpr int kRestartExitCode = std::numeric_limits<int>::max();

void serve_asset_request(WebKitURISchemeRequest* request, const AppConfig* config) {
  AssetResponse answer = serve_asset(webkit_uri_scheme_request_get_uri(request), *config->assets, config->csp);
  // g_bytes_new() copies the body, so the stream can go on reading after `answer` has left scope.
  GBytesPtr bytes(g_bytes_new(answer.body.data(), answer.body.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    // Header names ignore case. The response object keeps its content type apart from the header
    // list, so the value is given to both.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // With a null reason phrase the engine uses the usual one for the status.
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void decide_download_destination(WebKitDownload* download, const gchar* suggested) {
  // Null when the user has no download directory configured; then Downloads under the home
  // directory is used.
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::filesystem::path base = dir ? dir : std::filesystem::path(g_get_home_dir()) / "Downloads";
  std::error_code ec;
  // The error_code overload doesn't throw, which matters inside a signal handler called from C. A
  // directory that already exists is no error.
  std::filesystem::create_directories(base, ec);
  auto path = choose_download_path(base, suggested ? suggested : "", [](const std::filesystem::path& p) {
    std::error_code e;
    // symlink_status() looks at the link itself, so a dangling link counts as a taken name;
    // following it would report the name as free.
    return std::filesystem::exists(std::filesystem::symlink_status(p, e));
  });
  // Covers the gap between choosing a free name and creating the file: one that appears meanwhile
  // is not overwritten.
  webkit_download_set_allow_overwrite(download, FALSE);
  // This API generation takes the destination as a file URI.
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (uri) webkit_download_set_destination(download, uri.get());
}

}  // namespace

Shell::Shell(EnvironmentRecord env) : env_(std::move(env)) {}

void Shell::add_browser_launcher(OpenUrl page_open, OpenUrl own_open, std::string page_script) {
  // The two openers part here: the pages' one stays in the shell for create_window() and
  // open_url(), the launcher's own goes to the bridge. The script reaches only windows created
  // after this call.
  open_url_ = std::move(page_open);
  bridge_.set_own_open(std::move(own_open));
  page_scripts_.push_back(std::move(page_script));
}
void Shell::add_navigation_hook(std::string extension, NavigationHook hook) {
  // Hooks are asked in the order they were added, and the first to refuse decides.
  nav_hooks_.emplace_back(std::move(extension), std::move(hook));
}
void Shell::set_dispatcher(Dispatcher dispatcher) { bridge_.set_dispatcher(std::move(dispatcher)); }
void Shell::set_setup(Setup setup) { setup_ = std::move(setup); }

int Shell::run(const AppConfig& config) {
  // Only the address is kept, here and in the asset scheme handler, so the caller's config must
  // outlive the run.
  config_ = &config;
  // request_restart() compares against this to tell whether it may restart at once.
  main_thread_ = std::this_thread::get_id();

  // GTK gets no program arguments: the client reads no command line.
  int argc = 1;
  // A writable array, not a literal, since GTK takes a mutable argv; the null after it ends the
  // list as argv requires.
  char name[] = "emberwick";
  char* argv_storage[] = {name, nullptr};
  char** argv = argv_storage;
  GError* raw = nullptr;
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &raw)) {
    // Takes over the error so that it is freed. It may be null, in which case the message is
    // printed without a detail.
    GErrorPtr error(raw);
    std::fprintf(stderr, "Failed to initialize gtk backend!%s%s\n", error ? " " : "",
                 error ? error->message : "");
    return 1;
  }
  g_set_prgname("emberwick");
  g_set_application_name(config.product_name.c_str());

  // No data directory set: site data and cache go to the engine's default places for
  // the program, made the user's only (or kept in memory); the cookie store too.
  context_ = webkit_web_context_new_with_website_data_manager(private_website_data_manager().get());
  // Without it cookies live in memory only; the client still runs, signed out at each start.
  (void)keep_cookies(context_);
  // Scheme registrations come before any window is created, as create_window() already starts
  // loading a page from this scheme.
  auto* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAssetScheme).c_str());
  webkit_web_context_register_uri_scheme(
      context_, std::string(kAssetScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        // An exception must not unwind through the engine's C frames, so it stops here and is
        // logged.
        try {
          serve_asset_request(request, static_cast<const AppConfig*>(data));
        } catch (...) {
          log_exception("asset request", std::current_exception());
        }
      },
      const_cast<AppConfig*>(&config), nullptr);
  // Connected on the context, so one handler serves the views of all windows.
  connect_signal<std::function<void(WebKitWebContext*, WebKitDownload*)>, WebKitWebContext*,
                 WebKitDownload*>(
      context_, "download-started", [](WebKitWebContext*, WebKitDownload* download) {
        // A download turned down here gets neither an end announcement nor a destination from the
        // shell.
        if (!admit_download(download)) return;
        announce_download_end(download);
        connect_signal<std::function<gboolean(WebKitDownload*, gchar*)>, WebKitDownload*, gchar*>(
            download, "decide-destination", [](WebKitDownload* d, gchar* suggested) -> gboolean {
              decide_download_destination(d, suggested);
              return TRUE;
            });
      });
  setup_page_media(context_);

  // The view is looked up at each call, because no window exists yet. It is the oldest window
  // still open, as closed ones are erased from the list.
  test_hooks::allow_automation(context_, config_->product_name, [this]() -> WebKitWebView* {
    return windows_.empty() ? nullptr : windows_.front()->view;
  });

  loop_ = g_main_loop_new(nullptr, FALSE);

  for (const auto& entry : config.windows) {
    // Such an entry is passed over here; the setup step can still create it through
    // create_window().
    if (!entry.create) continue;
    if (auto made = create_window(entry); !made) {
      std::fprintf(stderr, "%s%s\n", kSetupFailedLead, made.error().c_str());
      return 1;
    }
  }

  // The callable below refers to this local, so run() must stay in this frame until the loop has
  // ended.
  bool setup_failed = false;
  run_on_main([this, &setup_failed] {
    if (!setup_) return;
    if (auto done = setup_(*this); !done) {
      std::fprintf(stderr, "%s%s%s\n", kSetupFailedLead, kSetupHookLead, done.error().c_str());
      setup_failed = true;
      exit_code_ = 1;
      g_main_loop_quit(loop_);
    }
  });

  loop_running_ = true;
  g_main_loop_run(loop_);
  loop_running_ = false;
  // Comes after the loop has ended and does not return, so the exit statuses below apply only when
  // no restart was asked for.
  if (restart_on_exit_) restart_now();
  // A failed setup outranks exit_code_: a later request_exit(0) cannot turn it into success.
  if (setup_failed) return 1;
  // request_restart() raises its flag before posting this status, so the branch above normally
  // takes it; the mapping keeps the marker from ever becoming a process status.
  return exit_code_ == kRestartExitCode ? 0 : exit_code_;
}

std::expected<void, std::string> Shell::create_window(const WindowEntry& entry) {
  // Held by raw pointer until the "destroy" handler deletes it.
  auto* win = new Window;
  win->label = entry.label;

  GObjectPtr<WebKitUserContentManager> owned_content(webkit_user_content_manager_new());
  WebKitUserContentManager* content = owned_content.get();
  // The bridge goes in first: document-start scripts run in the order added, and the readiness
  // script added further down looks for the bridge object at once.
  bridge_.install(content);
  // The browser launcher's script runs in a world of its own, out of the page's reach.
  for (const auto& source : page_scripts_) {
    // User scripts are boxed, not GObjects: the manager keeps its own reference.
    WebKitUserScript* script = webkit_user_script_new_for_world(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        std::string(kLinkClickWorld).c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // These three properties can be set only at construction, hence g_object_new(). The view takes
  // its own reference to the content manager.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content, "is-controlled-by-automation",
                                            test_hooks::views_controlled_by_automation() ? TRUE : FALSE, nullptr));
  win->view = view;
  // decide_navigation() reads the frames recorded here, so watching must begin before the first
  // load.
  watch_frames(view, content);
  connect_clipboard_paste(view, content);
  connect_file_drop(view, content);
  // Passes a copy of the callback: a later set_update_running() does not reach this view.
  watch_page(view, update_running_);

  // Paired with the detach() in the "destroy" handler, which uses the same view pointer.
  bridge_.attach(view, content, win->label);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, !entry.javascript_disabled);
  // Unset leaves the engine's default, which is different from an explicit false.
  if (entry.devtools) webkit_settings_set_enable_developer_extras(settings, *entry.devtools);
  // No user-agent override, no proxy, no zoom hot-keys, not private: the engine's defaults.

  if (entry.background_color) {
    // Maps channels of 0 to 255 onto GDK's 0 to 1: 51 becomes 0.2, 255 becomes 1.
    GdkRGBA rgba{entry.background_color->r / 255.0, entry.background_color->g / 255.0,
                 entry.background_color->b / 255.0, entry.background_color->a / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
  }

  // Bounded like the guard's openings: past the bounds a request is dropped.
  OpenInBrowser open_in_browser = [this](std::string url) {
    // open_url_ is read at the time of the click; with no launcher registered the request is
    // dropped.
    if (open_url_) (void)open_url_(std::move(url), nullptr);
  };
  connect_new_window_requests(view, open_in_browser);
  connect_posted_links(content, view, open_in_browser);
  connect_context_menu(view, open_in_browser);

  connect_signal<std::function<gboolean(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType)>,
                 WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType>(
      view, "decide-policy",
      [this, open_in_browser](WebKitWebView* v, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type) -> gboolean {
        try {
          if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return decide_new_window_action(v, decision, open_in_browser);
          }
          // FALSE leaves other kinds, such as response decisions, to the engine.
          if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
          auto* action =
              webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          // The hooks are asked first, so a click that is to become a new window has to pass them
          // too. Only what remains after both gets the site policies and loads in this view.
          if (decide_navigation(v, action)) {
            if (take_new_window_click(v, decision, open_in_browser)) return TRUE;
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            return use_with_site_policies(decision, uri);
          }
        } catch (...) {
          // Left to the engine, the navigation would go ahead, a reserved one included.
          log_exception("navigation decision", std::current_exception());
        }
        // Reached when a hook refuses and when an exception was caught; both end with the
        // navigation ignored.
        webkit_policy_decision_ignore(decision);
        return TRUE;
      });

  // Maximisable, minimisable and closable are a toplevel's defaults; nothing to set.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  win->window = window;
  gtk_window_set_title(GTK_WINDOW(window), entry.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(entry.width), static_cast<int>(entry.height));
  // One limit may be given alone: a minimum width of 400 without a height yields 400 by 0, and the
  // 0 adds no limit of its own.
  if (entry.min_width || entry.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(entry.min_width.value_or(0));
    hints.min_height = static_cast<int>(entry.min_height.value_or(0));
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (entry.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), entry.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), entry.decorations);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), entry.skip_taskbar);
  gtk_window_set_keep_above(GTK_WINDOW(window), entry.always_on_top);
  if (entry.background_color) {
    // The window itself paints the same colour until the page does.
    GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
    std::string css = window_background_css(*entry.background_color);
    gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
    // Added to this window's style context only, so the rule does not spread to its child widgets.
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  if (config_->window_icon_rgba) {
    int size = config_->window_icon_size;
    // Wraps the pixels without copying and with no free function, so the config's buffer must
    // outlive the icon. Rows are 4 bytes per pixel: a size of 32 gives a stride of 128.
    GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(config_->window_icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8,
                                                        size, size, size * 4, nullptr, nullptr));
    gtk_window_set_icon(GTK_WINDOW(window), icon.get());
  }
  // The engine handles drags; dropped files reach the page (file_drop only watches).
  add_view_with_window_keys(GTK_WINDOW(window), view);
  if (entry.label == "main") {
    watch_attention(GTK_WINDOW(window), view);
    attach_page_media(view, GTK_WINDOW(window));
  }
  watch_download_presses(view);
  connect_history_keys(window, view);
  // Must precede the load and the showing below, or the script would miss the first document and
  // the map event could pass unseen. The exchange empties on_ready_, so the callback is handed
  // over once.
  if (entry.label == "main" && on_ready_) watch_start_ready(window, view, std::exchange(on_ready_, {}));

  // A page that asks to close (or a WebDriver session ending) closes the window.
  connect_signal<std::function<void(WebKitWebView*)>, WebKitWebView*>(
      view, "close", [window](WebKitWebView*) { gtk_widget_destroy(window); });
  // The order matters: the bridge lets go of the view while `win` still names it, the list loses
  // the entry before the memory is freed, and window_destroyed() then sees the shortened list.
  connect_signal<std::function<void(GtkWidget*)>, GtkWidget*>(window, "destroy", [this, win](GtkWidget*) {
    bridge_.detach(win->view);
    std::erase(windows_, win);
    delete win;
    window_destroyed();
  });
  windows_.push_back(win);

  // Requested before the window is shown: the web process starts while the
  // window maps.
  load_own_page(view, std::string(kAssetOrigin) + "/" + entry.url);

  gtk_widget_show_all(window);
  if (entry.focus) gtk_window_present(GTK_WINDOW(window));
  if (entry.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (entry.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  return {};
}

void Shell::window_destroyed() {
  // Ends the program with the last window; while another is open the loop goes on. loop_ is null
  // until run() has created it.
  if (windows_.empty() && loop_) g_main_loop_quit(loop_);
}

bool Shell::decide_navigation(WebKitWebView* view, WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw = webkit_uri_request_get_uri(request);
  // A missing URI becomes an empty string, and the hooks are still asked about it.
  const std::string url = raw ? raw : "";
  const PageFrames& frames = page_frames(view);
  NavigationSource source;
  // Classifies the page in the top frame, not the frame that asks, so a navigation inside an
  // embedded frame is judged with the page around it.
  source.top = classify_page(frames.top_url(), official_server_origins());
  source.top_url = frames.top_url();
  // Requests that are not HTTP may have no headers; the referrer then keeps its default.
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    if (const char* referrer = soup_message_headers_get_one(headers, "Referer")) source.referrer = referrer;
  }
  source.foreign_frames = frames.foreign_frames();
  // Asked once, ahead of the loop, so that all hooks get the same answer.
  source.own_load = take_own_load(view, url);
  source.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  source.last_press_own = frames.input_in_own_frames();
  for (const auto& [name, hook] : nav_hooks_) {
    // The first refusal ends the round and later hooks are not asked. With no hooks registered,
    // the navigation is allowed.
    if (!hook(view, url, source)) return false;
  }
  return true;
}

// ---- events, exit, restart ----

void Shell::emit(const std::string& event, const nlohmann::json& payload) { bridge_.emit(event, payload); }

void Shell::request_exit(int code) {
  // exit_code_ is a plain int, so the write is moved to the main thread, where run() reads it. Of
  // several requests, the last to run before the loop ends sets the status.
  run_on_main([this, code] {
    exit_code_ = code;
    if (loop_) g_main_loop_quit(loop_);
  });
}

void Shell::request_restart() {
  // restart_now() never returns, so the lines below are reached only on another thread.
  if (std::this_thread::get_id() == main_thread_) restart_now();
  // Without a running loop nobody would act on the flag, so this thread restarts by itself.
  if (!loop_running_) restart_now();
  // The main loop ends and run() restarts; this thread is free to go on.
  restart_on_exit_ = true;
  // Posted after the flag is set, so run() is certain to find it once the loop ends.
  request_exit(kRestartExitCode);
}

void Shell::note_installed_version(std::string version) {
  // The version may be noted on one thread while restart_now() reads it on another.
  std::lock_guard lock(installed_mutex_);
  installed_version_ = std::move(version);
}

void Shell::restart_now() {
  // _Exit() does not flush stdio, so buffered output would be lost without this.
  std::fflush(nullptr);
  auto program = env_.restart_program();
  // Neither an AppImage nor an executable path is known, so the program just ends, without running
  // destructors.
  if (!program) std::_Exit(0);
  RestartRecord record;
  record.program = *program;
  record.args = env_.args;
  // Makes sure there is a first argument to replace when the program was started with an empty
  // list.
  if (record.args.empty()) record.args.emplace_back();
  // The recorded name gives way to the path being started, the other arguments stay: {"emberwick",
  // "x"} becomes {program, "x"}.
  record.args[0] = *program;
  record.environment = env_.variables;
  record.descriptors = env_.descriptors;
  {
    // The inner scope releases the lock before the restart. Without an installed update the
    // version stays empty.
    std::lock_guard lock(installed_mutex_);
    record.new_version = installed_version_;
  }
  // config_ is null if a restart is asked for before run().
  if (config_) record.old_version = config_->version;
  if (const auto limit = test_hooks::ready_limit()) record.ready_limit = *limit;
  // Must not return, since this function is declared [[noreturn]].
  restart_into(record);
}

}  // namespace ew
