// Emberwick: records the environment, hands the shell its pieces and runs it.
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "app_config.h"
#include "commands/dispatcher.h"
#include "desktop_open/launcher.h"
#include "desktop_open/link_click_script.h"
#include "desktop_open/open_queue.h"
#include "platform/main_loop.h"
#include "shell/gpu_guards.h"
#include "shell/page_requests/navigation_guard.h"
#include "shell/page_requests/page_frames.h"
#include "shell/shell.h"
#include "shell/startup.h"
#include "shell/test_hooks.h"
#include "update/updater.h"

namespace {

// The navigation hook of the `launcher-nav` extension. It never blocks: the
// deferred launcher navigation is a main-loop timer, the browser hand-off waits
// in the desktop opener's queue.
bool guard_navigation(ew::Shell& shell, WebKitWebView* view, const std::string& url,
                      const ew::NavigationSource& source) {
  auto request = ew::parse_navigation_request(url);
  if (!request) return true;
  ew::NavigationDecision decision = ew::decide_page_navigation(*request, source);
  switch (decision.action) {
    case ew::NavigationDecision::Action::ShowLauncher:
      ew::run_on_main_after(std::chrono::milliseconds(25), [handle = ew::WebViewHandle(view), target = decision.target] {
        handle.navigate(target);
      });
      break;
    case ew::NavigationDecision::Action::OpenExternal:
      // Past the page openings' bounds the request is dropped, as silently as a failed open.
      if (const auto& open = shell.open_url()) (void)open(decision.target, nullptr);
      break;
    case ew::NavigationDecision::Action::None:
      break;
  }
  return decision.allow;
}

int run_client(int argc, char** argv, const ew::AppConfig& config) {
  // Before the record is taken: a watcher's descriptor reaches neither children nor restarts.
  ew::ReadyChannel ready = ew::ReadyChannel::take_from_environment();
  ew::Shell shell(ew::EnvironmentRecord::capture(argc, argv));
  if (auto program = shell.environment().restart_program())
    shell.set_on_ready(ew::start_ready_action(std::move(ready), *program));
  // After the record is taken: a restarted program gets the environment the
  // user gave, and probes its own machine again.
  ew::gpu_guards::apply();
  // Desktop programs get the environment the user gave: the guards are for our engine,
  // not for the user's browser.
  ew::set_desktop_environment(shell.environment().variables);
  shell.add_browser_launcher(
      [](std::string url, ew::OpenQueue::Done done) {
        return ew::desktop_open_queue().submit(ew::OpenLane::Page, std::move(url), std::move(done));
      },
      [](std::string url, ew::OpenQueue::Done done) {
        return ew::desktop_open_queue().submit(ew::OpenLane::Own, std::move(url), std::move(done));
      },
      ew::link_click_script());
  shell.add_navigation_hook("launcher-nav", [&shell](WebKitWebView* view, const std::string& url,
                                                     const ew::NavigationSource& source) {
    return guard_navigation(shell, view, url, source);
  });

  ew::AppHandle app;
  app.emit = [&shell](const std::string& event, const nlohmann::json& payload) { shell.emit(event, payload); };
  app.request_restart = [&shell] { shell.request_restart(); };
  app.updated_to = [&shell](const std::string& version) { shell.note_installed_version(version); };
  app.run_after = [](std::chrono::milliseconds delay, std::function<void()> fn) {
    ew::run_on_main_after(delay, std::move(fn));
  };
  // Only the launcher page may call the command: its opening goes in the client's own lane.
  // The command already runs on a thread of its own, so it waits for the answer.
  app.open_url = [](const std::string& url) {
    return ew::desktop_open_queue().open_and_wait(ew::OpenLane::Own, url);
  };
  app.current_version = config.version;
  app.appimage = shell.environment().own_appimage();
  app.updater = config.updater;
  const ew::CommandDispatcher dispatcher(app);
  shell.set_dispatcher([&dispatcher](ew::CommandCall call) { return dispatcher.dispatch(std::move(call)); });
  shell.set_update_running([&dispatcher] { return dispatcher.update_running(); });

  shell.set_setup([](ew::Shell& s) -> std::expected<void, std::string> {
    // The updater section must be readable; a built-in http endpoint is refused here.
    if (auto checked = ew::check_updater_settings(s.config().updater); !checked) {
      return std::unexpected(checked.error());
    }
    auto entry = ew::main_window_entry(s.config());
    if (!entry) return std::unexpected(entry.error());
    auto made = s.create_window(*entry);
    ew::test_hooks::report_display(s);
    return made;
  });
  ew::test_hooks::restart_once(shell);
  return shell.run(config);
}

}  // namespace

int main(int argc, char** argv) {
  // The old process after an update, watching the new one start: no window of its own.
  if (auto watched = ew::run_as_restart_watcher()) std::_Exit(*watched);
  const ew::AppConfig* config = &ew::builtin_config();
  ew::AppConfig without_windows;
  if (ew::test_hooks::no_window_entry()) {
    without_windows = *config;
    without_windows.windows.clear();
    config = &without_windows;
  }
  int status = 1;
  try {
    status = run_client(argc, argv, *config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Lanternfold client: %s\n", e.what());
  }
  // Worker threads (a download in progress) may still run: leave without
  // running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
