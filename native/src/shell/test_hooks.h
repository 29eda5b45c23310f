#pragma once
// What only the WebDriver-drivable build does: let WebKitWebDriver drive the main
// window, and the hooks the end-to-end tests set through EMBERWICK_TEST_* variables.
// In any other build each of these does nothing and answers "no hook"; callers call
// them unguarded.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ew {
class Shell;
}

namespace ew::test_hooks {

// Automation on the context: a session gets `application_name` (the driver matches
// it against its browserName) and drives the view `main_view` returns.
void allow_automation(WebKitWebContext* context, std::string application_name,
                      std::function<WebKitWebView*()> main_view);
// Whether web views are made with is-controlled-by-automation.
bool views_controlled_by_automation();
// Capture from the engine's stand-in devices rather than real hardware.
void use_mock_capture_devices(WebKitSettings* settings);

// EMBERWICK_TEST_NO_WINDOW_ENTRY set: start with no window entry.
bool no_window_entry();

// EMBERWICK_TEST_READY_LIMIT_MS=<positive whole milliseconds>: how long a restarted
// program gets to report ready, in place of the usual limit.
std::optional<std::chrono::milliseconds> ready_limit();

// EMBERWICK_TEST_RESTART_ONCE=<file>: the first start records its arguments there and
// asks for a restart from a worker thread; the restarted process only records its own.
void restart_once(Shell& shell);

// EMBERWICK_TEST_DISPLAY_REPORT=<file>: writes there which GDK display the window got,
// the program name docks group it by, and the WebKit rendering variables as the
// process was started and as they are now.
void report_display(const Shell& shell);

// EMBERWICK_TEST_DIALOG_DIR=<dir>: the capture dialog's text is appended to <dir>/shown,
// and a word in <dir>/answer ("allow", "close", anything else denies) answers it.
void answer_dialog_from_files(GtkDialog* dialog, const std::string& text);

// EMBERWICK_TEST_MENU_LOG=<file>: the context menu shown is appended there, one label
// a line ("-" for a separator), a blank line after it, so a test can pick an item
// with the keyboard.
void report_menu(WebKitContextMenu* menu);

}  // namespace ew::test_hooks
