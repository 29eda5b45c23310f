#include "shell/test_hooks.h"

#include <unistd.h>

#include <glib/gstdio.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "build_inputs.h"
#include "platform/environment.h"
#include "platform/gobject_ptr.h"
#include "platform/main_loop.h"
#include "shell/gpu_guards.h"
#include "shell/shell.h"

namespace ew::test_hooks {

void allow_automation(WebKitWebContext* context, std::string application_name,
                      std::function<WebKitWebView*()> main_view) {
  if constexpr (build::kWebDriver) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    connect_signal<std::function<void(WebKitWebContext*, WebKitAutomationSession*)>, WebKitWebContext*,
                   WebKitAutomationSession*>(
        context, "automation-started",
        [name = std::move(application_name), main_view = std::move(main_view)](WebKitWebContext*,
                                                                              WebKitAutomationSession* session) {
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, name.c_str());
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          connect_signal<std::function<WebKitWebView*(WebKitAutomationSession*)>, WebKitAutomationSession*>(
              session, "create-web-view", [main_view](WebKitAutomationSession*) { return main_view(); });
        });
  } else {
    (void)context;
    (void)application_name;
    (void)main_view;
  }
}

bool views_controlled_by_automation() { return build::kWebDriver; }

void use_mock_capture_devices(WebKitSettings* settings) {
  if constexpr (build::kWebDriver) {
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  } else {
    (void)settings;
  }
}

bool no_window_entry() {
  if constexpr (build::kWebDriver) {
    return environment_variable("EMBERWICK_TEST_NO_WINDOW_ENTRY").has_value();
  } else {
    return false;
  }
}

std::optional<std::chrono::milliseconds> ready_limit() {
  if constexpr (build::kWebDriver) {
    const auto text = environment_variable("EMBERWICK_TEST_READY_LIMIT_MS");
    if (!text) return std::nullopt;
    long long ms = 0;
    auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec == std::errc() && p == text->data() + text->size() && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::nullopt;
}

void restart_once(Shell& shell) {
  if constexpr (build::kWebDriver) {
    const auto file = environment_variable("EMBERWICK_TEST_RESTART_ONCE");
    if (!file) return;
    bool first = !std::filesystem::exists(*file);
    if (FILE* out = std::fopen(file->c_str(), "a")) {
      std::fprintf(out, "%s pid=%d", first ? "start" : "restarted", static_cast<int>(getpid()));
      const auto& args = shell.environment().args;
      for (std::size_t i = 1; i < args.size(); ++i) std::fprintf(out, " %s", args[i].c_str());
      std::fprintf(out, "\n");
      std::fclose(out);
    }
    if (!first) return;
    // The request itself comes from a worker thread, the road an update takes.
    run_on_main_after(std::chrono::milliseconds(1500), [&shell] {
      std::thread([&shell] { shell.request_restart(); }).detach();
    });
  } else {
    (void)shell;
  }
}

void report_display(const Shell& shell) {
  if constexpr (build::kWebDriver) {
    const auto file = environment_variable("EMBERWICK_TEST_DISPLAY_REPORT");
    if (!file) return;
    FILE* out = std::fopen(file->c_str(), "w");
    if (!out) return;
    GdkDisplay* display = gdk_display_get_default();
    std::fprintf(out, "pid=%d\ndisplay=%s\nprgname=%s\n", static_cast<int>(getpid()),
                 display ? G_OBJECT_TYPE_NAME(display) : "none", g_get_prgname() ? g_get_prgname() : "");
    std::vector<std::string> names = gpu_guards::rendering_variables();
    names.emplace_back(gpu_guards::kToolkitGlVariable);
    for (const auto& name : names) {
      if (const auto value = environment_variable(name)) {
        std::fprintf(out, "live:%s=%s\n", name.c_str(), value->c_str());
      }
      for (const auto& entry : shell.environment().variables) {
        if (entry.starts_with(name + "=")) std::fprintf(out, "start:%s\n", entry.c_str());
      }
    }
    std::fclose(out);
  } else {
    (void)shell;
  }
}

void answer_dialog_from_files(GtkDialog* dialog, const std::string& text) {
  if constexpr (build::kWebDriver) {
    const auto dir = environment_variable("EMBERWICK_TEST_DIALOG_DIR");
    if (!dir || dir->empty()) return;
    std::string shown = *dir + "/shown";
    if (FILE* f = std::fopen(shown.c_str(), "a")) {
      std::fprintf(f, "%s\n", text.c_str());
      std::fclose(f);
    }
    auto* answer_path = new std::string(*dir + "/answer");
    guint source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
          auto* path = static_cast<std::string*>(g_object_get_data(G_OBJECT(data), "ew-answer-path"));
          gchar* contents = nullptr;
          if (!path || !g_file_get_contents(path->c_str(), &contents, nullptr, nullptr)) return G_SOURCE_CONTINUE;
          GCharPtr owned(contents);
          g_unlink(path->c_str());
          std::string word = g_strstrip(contents);
          gtk_dialog_response(GTK_DIALOG(data), word == "allow"   ? GTK_RESPONSE_ACCEPT
                                                : word == "close" ? GTK_RESPONSE_DELETE_EVENT
                                                                  : GTK_RESPONSE_REJECT);
          return G_SOURCE_CONTINUE;
        },
        dialog, nullptr);
    g_object_set_data_full(G_OBJECT(dialog), "ew-answer-path", answer_path,
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    connect_signal<std::function<void(GtkWidget*)>, GtkWidget*>(
        dialog, "destroy", [source](GtkWidget*) { g_source_remove(source); });
  } else {
    (void)dialog;
    (void)text;
  }
}

void report_menu(WebKitContextMenu* menu) {
  if constexpr (build::kWebDriver) {
    const auto file = environment_variable("EMBERWICK_TEST_MENU_LOG");
    if (!file || file->empty()) return;
    FILE* out = std::fopen(file->c_str(), "a");
    if (!out) return;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
      if (webkit_context_menu_item_is_separator(item)) {
        std::fprintf(out, "-\n");
        continue;
      }
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      GtkAction* action = webkit_context_menu_item_get_action(item);
      const char* label = action ? gtk_action_get_label(action) : nullptr;
      G_GNUC_END_IGNORE_DEPRECATIONS
      std::fprintf(out, "%s\n", label ? label : "");
    }
    std::fprintf(out, "\n");
    std::fclose(out);
  } else {
    (void)menu;
  }
}

}  // namespace ew::test_hooks
