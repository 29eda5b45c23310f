#pragma once
// The application shell: GTK, WebKit, the main loop, the asset scheme and the
// window, with the page-native bridge wired in. Client logic is handed in as callables.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <webkit2/webkit2.h>

#include "app_config.h"
#include "commands/command.h"
#include "shell/bridge.h"
#include "shell/page_requests/page_frames.h"
#include "update/install/restart_watch.h"

namespace ew {

// Read once at start; a restart uses it.
struct EnvironmentRecord {
  std::vector<std::string> args;  // including the program name
  std::optional<std::string> appimage;
  std::optional<std::string> appdir;
  std::optional<std::string> executable;  // the running executable, links resolved, at start
  // The process environment as it was at start. Libraries may change the live one
  // (from any thread) later; the restarted program gets this copy.
  std::vector<std::string> variables;
  // What the program was given open at start; a watcher after an update keeps it.
  std::vector<InheritedDescriptor> descriptors;

  static EnvironmentRecord capture(int argc, char** argv);
  // APPIMAGE when it is the client's own (own_appimage), else none.
  std::optional<std::string> own_appimage() const;
  // The client's own APPIMAGE, otherwise the executable recorded at start.
  std::optional<std::string> restart_program() const;
};

// Handle to a web view that may be used from any thread. Copies share one weak
// reference, so no thread but the main one ever holds the view itself: a strong
// reference dropped elsewhere could finalise the widget off the main thread.
class WebViewHandle {
 public:
  explicit WebViewHandle(WebKitWebView* view);
  // Asks the main loop to navigate the view; ignored if it is gone.
  void navigate(std::string url) const;

 private:
  std::shared_ptr<GWeakRef> ref_;
};

// Asked for every navigation of a view, with what the shell knows of its source.
using NavigationHook =
    std::function<bool(WebKitWebView* view, const std::string& url, const NavigationSource& source)>;

class Shell {
 public:
  using Setup = std::function<std::expected<void, std::string>(Shell&)>;

  explicit Shell(EnvironmentRecord env);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Registered before run(): the browser launcher, the navigation hook, the dispatcher.
  // `page_open` takes the openings pages cause (bounded), `own_open` the launcher
  // page's own (never held back by the pages').
  void add_browser_launcher(OpenUrl page_open, OpenUrl own_open, std::string page_script);
  void add_navigation_hook(std::string extension, NavigationHook hook);
  void set_dispatcher(Dispatcher dispatcher);
  void set_setup(Setup setup);
  // Whether a desktop update runs in this process (main thread); a reloaded page keeps showing it.
  void set_update_running(std::function<bool()> running) { update_running_ = std::move(running); }
  // Called once the main window is shown and the launcher page has had a bridge call answered.
  void set_on_ready(std::function<void()> ready) { on_ready_ = std::move(ready); }

  // Builds and runs; returns the process exit status.
  int run(const AppConfig& config);

  // Setup-step operations (main thread).
  // Every download a page starts is allowed: the context-wide rule installed in run().
  std::expected<void, std::string> create_window(const WindowEntry& entry);
  const AppConfig& config() const { return *config_; }
  const EnvironmentRecord& environment() const { return env_; }

  // Safe from any thread.
  void emit(const std::string& event, const nlohmann::json& payload);
  // On the main thread it does not return; elsewhere it returns once the main
  // loop has been asked to end for the restart.
  void request_restart();
  // An update installed `version`: the restart that follows watches its start.
  void note_installed_version(std::string version);
  void request_exit(int code);
  // For openings a page causes.
  const OpenUrl& open_url() const { return open_url_; }

 private:
  struct Window;
  bool decide_navigation(WebKitWebView* view, WebKitNavigationAction* action);
  [[noreturn]] void restart_now();
  void window_destroyed();

  EnvironmentRecord env_;
  const AppConfig* config_ = nullptr;
  OpenUrl open_url_;
  std::vector<std::string> page_scripts_;
  std::vector<std::pair<std::string, NavigationHook>> nav_hooks_;
  Setup setup_;
  std::function<bool()> update_running_;
  std::function<void()> on_ready_;
  std::mutex installed_mutex_;
  std::optional<std::string> installed_version_;
  Bridge bridge_;
  WebKitWebContext* context_ = nullptr;  // owned by the shell, lives for the process
  std::vector<Window*> windows_;
  GMainLoop* loop_ = nullptr;
  std::thread::id main_thread_;
  std::atomic<bool> restart_on_exit_{false};
  std::atomic<bool> loop_running_{false};
  int exit_code_ = 0;
};

}  // namespace ew
