#include "shell/page_requests/view_requests.h"

#include <optional>
#include <string_view>

#include "platform/gobject_ptr.h"
#include "platform/main_loop.h"
#include "shell/page_requests/frame_watch.h"
#include "shell/page_requests/history_keys.h"
#include "shell/page_requests/new_window.h"
#include "shell/page_requests/official_origins.h"
#include "shell/page_requests/site_policies.h"

namespace ew {

static_assert(kKeyLeft == GDK_KEY_Left && kKeyRight == GDK_KEY_Right && kKeyPadLeft == GDK_KEY_KP_Left &&
              kKeyPadRight == GDK_KEY_KP_Right && kKeyBack == GDK_KEY_Back && kKeyForward == GDK_KEY_Forward);

namespace {

void handle_new_window(WebKitWebView* view, WebKitNavigationAction* action, const OpenInBrowser& open) {
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The engine does not say which frame asks; a window needs the user's activation,
  // so the frames pressed within it decide, and only the page's own frames count.
  PageKind opener = gesture_page(page_frames(view), FrameClock::now(), official_server_origins());
  auto url = decide_new_window(opener, target ? target : "");
  if (url && open) open(std::move(*url));
}

}  // namespace

HistoryStep plan_view_history(WebKitWebView* view, HistoryDirection direction) {
  WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view);
  WebKitBackForwardListItem* item = direction == HistoryDirection::Back
                                        ? webkit_back_forward_list_get_back_item(list)
                                        : webkit_back_forward_list_get_forward_item(list);
  std::optional<std::string_view> item_url;
  if (item) {
    const char* uri = webkit_back_forward_list_item_get_uri(item);
    item_url = uri ? uri : "";
  }
  const char* current = webkit_web_view_get_uri(view);
  return plan_history_step(direction, item_url, current ? current : "");
}

void step_history(WebKitWebView* view, HistoryDirection direction) {
  HistoryStep step = plan_view_history(view, direction);
  switch (step.kind) {
    case HistoryStep::Kind::Go:
      if (direction == HistoryDirection::Back) {
        webkit_web_view_go_back(view);
      } else {
        webkit_web_view_go_forward(view);
      }
      break;
    case HistoryStep::Kind::LoadLauncher:
      load_own_page(view, step.url);
      break;
    case HistoryStep::Kind::None:
      break;
  }
}

void connect_new_window_requests(WebKitWebView* view, OpenInBrowser open) {
  connect_signal<std::function<GtkWidget*(WebKitWebView*, WebKitNavigationAction*)>, WebKitWebView*,
                 WebKitNavigationAction*>(
      view, "create", [open = std::move(open)](WebKitWebView* v, WebKitNavigationAction* action) -> GtkWidget* {
        handle_new_window(v, action, open);
        return nullptr;
      });
}

gboolean decide_new_window_action(WebKitWebView* view, WebKitPolicyDecision* decision, const OpenInBrowser& open) {
  handle_new_window(
      view, webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)),
      open);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean take_new_window_click(WebKitWebView* view, WebKitPolicyDecision* decision, const OpenInBrowser& open) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (!is_new_window_click(link, webkit_navigation_action_get_mouse_button(action))) return FALSE;
  handle_new_window(view, action, open);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

KeyPress key_press_of(const GdkEventKey* event) {
  return {event->keyval, (event->state & GDK_MOD1_MASK) != 0, (event->state & GDK_CONTROL_MASK) != 0,
          (event->state & GDK_SHIFT_MASK) != 0, (event->state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0};
}

void connect_history_keys(GtkWidget* window, WebKitWebView* view) {
  // Connected before the window's own handler, which hands keys to the page:
  // these keys mean the window's history even while a text field has the focus.
  connect_signal<std::function<gboolean(GtkWidget*, GdkEventKey*)>, GtkWidget*, GdkEventKey*>(
      window, "key-press-event", [view](GtkWidget*, GdkEventKey* event) -> gboolean {
        auto direction = history_key(key_press_of(event));
        if (!direction) return FALSE;
        step_history(view, *direction);
        return TRUE;
      });
  connect_signal<std::function<gboolean(GtkWidget*, GdkEventButton*)>, GtkWidget*, GdkEventButton*>(
      GTK_WIDGET(view), "button-press-event", [view](GtkWidget*, GdkEventButton* event) -> gboolean {
        if (event->type != GDK_BUTTON_PRESS) return FALSE;
        auto direction = history_button(event->button);
        if (!direction) return FALSE;
        step_history(view, *direction);
        return TRUE;
      });
  // The release of a side button is the engine's no more than its press.
  connect_signal<std::function<gboolean(GtkWidget*, GdkEventButton*)>, GtkWidget*, GdkEventButton*>(
      GTK_WIDGET(view), "button-release-event",
      [](GtkWidget*, GdkEventButton* event) -> gboolean { return history_button(event->button).has_value(); });
}

gboolean use_with_site_policies(WebKitPolicyDecision* decision, const char* uri) {
  if (autoplay_rule(uri ? uri : "", official_server_origins()) != AutoplayRule::AllowWithSound) return FALSE;
  // The engine keeps these for the loads of the origin this navigation commits;
  // the next navigation elsewhere starts from its defaults again.
  GObjectPtr<WebKitWebsitePolicies> policies(
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
  webkit_policy_decision_use_with_policies(decision, policies.get());
  return TRUE;
}

}  // namespace ew
