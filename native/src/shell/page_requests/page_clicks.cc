/*
 * Connects WebKit's signals to the decisions about where a click leads. A message from the
 * link-click script is checked against the committed page, and an accepted address goes to the
 * browser callback. For a context menu the engine's items are described in plain values,
 * plan_context_menu chooses from them, and the menu is refilled in the order of that plan. The
 * callback may be empty, so it is tested before each call.
 */
#include "shell/page_requests/page_clicks.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop_open/link_click_script.h"
#include "platform/gobject_ptr.h"
#include "platform/main_loop.h"
#include "shell/page_requests/context_menu.h"
#include "shell/page_requests/frame_watch.h"
#include "shell/page_requests/history_keys.h"
#include "shell/page_requests/new_window.h"
#include "shell/page_requests/official_origins.h"
#include "shell/test_hooks.h"

namespace ew {
namespace {

// A missing or non-string member reads as empty text instead of being converted. An empty page
// address is then classed as Other, which makes decide_posted_link drop the message.
std::string string_member(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> member(jsc_value_object_get_property(object, name));
  if (!member || !jsc_value_is_string(member.get())) return {};
  GCharPtr text(jsc_value_to_string(member.get()));
  return text ? text.get() : "";
}

// One row ties an engine action to the planner's kind. The target also selects which hit-test
// address describe() reads; None leaves the address empty.
struct StockItem {
  WebKitContextMenuAction action;
  MenuItemKind kind;
  MenuTarget target = MenuTarget::None;
};

// Every stock action of this engine generation; anything else is Unknown.
constexpr StockItem kStockItems[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, MenuItemKind::OpenHere, MenuTarget::Link},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, MenuItemKind::NewWindow, MenuTarget::Link},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, MenuItemKind::Download, MenuTarget::Link},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, MenuItemKind::NewWindow, MenuTarget::Image},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, MenuItemKind::Download, MenuTarget::Image},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, MenuItemKind::OpenFrame},
    {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, MenuItemKind::Back},
    {WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, MenuItemKind::Forward},
    {WEBKIT_CONTEXT_MENU_ACTION_STOP, MenuItemKind::Stop},
    {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, MenuItemKind::Reload},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_UNICODE, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_BOLD, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_ITALIC, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_OUTLINE, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, MenuItemKind::Inspect},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW, MenuItemKind::NewWindow, MenuTarget::Video},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW, MenuItemKind::NewWindow, MenuTarget::Audio},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS, MenuItemKind::Media},
    {WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP, MenuItemKind::Media},
    {WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN, MenuItemKind::Media},
    {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY, MenuItemKind::Media},
    {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE, MenuItemKind::Media},
    {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE, MenuItemKind::Media},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK, MenuItemKind::Download, MenuTarget::Video},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK, MenuItemKind::Download, MenuTarget::Audio},
    {WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, MenuItemKind::Edit},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, MenuItemKind::Edit},
};

// Turns an engine item into plain values for the planner by a scan of the table. For example, the
// stock "open image in new window" item becomes NewWindow, Image and the image's address; an
// address the hit test lacks becomes empty text.
MenuItemIn describe(WebKitContextMenuItem* item, WebKitHitTestResult* hit) {
  // No table row stands for a separator, so without this test it would come out as Unknown.
  if (webkit_context_menu_item_is_separator(item)) return {MenuItemKind::Separator, MenuTarget::None, {}};
  const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
  for (const auto& stock : kStockItems) {
    if (stock.action != action) continue;
    const char* address = nullptr;
    if (stock.target == MenuTarget::Link) {
      address = webkit_hit_test_result_get_link_uri(hit);
    } else if (stock.target == MenuTarget::Image) {
      address = webkit_hit_test_result_get_image_uri(hit);
    } else if (stock.target != MenuTarget::None) {
      // Video and audio rows both land here, as the hit test has a single media address for them.
      address = webkit_hit_test_result_get_media_uri(hit);
    }
    return {stock.kind, stock.target, address ? address : ""};
  }
  return {MenuItemKind::Unknown, MenuTarget::None, {}};
}

using ViewRef = std::shared_ptr<GWeakRef>;

// A GWeakRef must stay at one address between init and clear, so it lives on the heap and copies
// of a callback share it. The deleter clears it before freeing the memory; otherwise GObject would
// still hold a pointer to it.
ViewRef weak_view(WebKitWebView* view) {
  ViewRef ref(new GWeakRef, [](GWeakRef* r) {
    g_weak_ref_clear(r);
    delete r;
  });
  g_weak_ref_init(ref.get(), view);
  return ref;
}

// Builds a menu item that calls `run` when picked, by way of an action made for this item alone.
// The returned item has a floating reference, which the menu takes over on append.
WebKitContextMenuItem* own_item(const std::string& label, std::function<void()> run) {
  GObjectPtr<GSimpleAction> action(g_simple_action_new("ew-menu-item", nullptr));
  connect_signal<std::function<void(GSimpleAction*, GVariant*)>, GSimpleAction*, GVariant*>(
      action.get(), "activate", [run = std::move(run)](GSimpleAction*, GVariant*) { run(); });
  // The item keeps its own reference to the action.
  return webkit_context_menu_item_new_from_gaction(G_ACTION(action.get()), label.c_str(), nullptr);
}

// Works in three passes: describe the engine's items, plan, refill the same menu object. The
// result is the signal's answer: FALSE lets WebKit show the refilled menu, TRUE suppresses it.
gboolean show_context_menu(WebKitWebView* view, WebKitContextMenu* menu, WebKitHitTestResult* hit,
                           const OpenInBrowser& open) {
  std::vector<GObjectPtr<WebKitContextMenuItem>> engine_items;
  std::vector<MenuItemIn> described;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    // The extra reference keeps each item alive through remove_all below, so that it can be
    // appended again. Both vectors grow in step, which lets an index into the descriptions pick
    // the matching engine item.
    engine_items.emplace_back(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item)));
    described.push_back(describe(item, hit));
  }
  // The menu belongs to the document on screen, so the committed address decides; the view's own
  // uri may already name a page still loading.
  const PageKind page = classify_page(committed_page_uri(view), official_server_origins());
  // Whatever is not None counts as possible, so a step that would load the launcher enables the
  // entry just as a plain Go does.
  const MenuViewState state{plan_view_history(view, HistoryDirection::Back).kind != HistoryStep::Kind::None,
                        plan_view_history(view, HistoryDirection::Forward).kind != HistoryStep::Kind::None,
                        webkit_web_view_is_loading(view) != FALSE};
  const std::vector<MenuItemOut> plan = plan_context_menu(page, described, state);

  webkit_context_menu_remove_all(menu);
  for (const auto& out : plan) {
    switch (out.use) {
      case MenuItemOut::Use::Keep:
        webkit_context_menu_append(menu, engine_items[out.index].get());
        break;
      case MenuItemOut::Use::OpenInBrowser:
        // The item is picked after this function has returned and the plan is gone, so the
        // callback and the address are copied into it.
        webkit_context_menu_append(menu, own_item(out.label, [open, address = out.address] {
                                     if (open) open(address);
                                   }));
        break;
      case MenuItemOut::Use::Back:
      case MenuItemOut::Use::Forward: {
        const auto direction = out.use == MenuItemOut::Use::Back ? HistoryDirection::Back : HistoryDirection::Forward;
        // The weak reference lets the item outlast the view without keeping it alive.
        webkit_context_menu_append(menu, own_item(out.label, [ref = weak_view(view), direction] {
                                     // g_weak_ref_get returns a strong reference or null. `held`
                                     // takes it over, so the view cannot go away during
                                     // step_history, and releases it afterwards.
                                     auto* v = static_cast<WebKitWebView*>(g_weak_ref_get(ref.get()));
                                     GObjectPtr<WebKitWebView> held(v);
                                     if (v) step_history(v, direction);
                                   }));
        break;
      }
    }
  }
  // Comes after the refill, so the hook gets the final menu, even when it is empty.
  test_hooks::report_menu(menu);
  // Nothing left: no menu at all rather than an empty one.
  return plan.empty() ? TRUE : FALSE;
}

}  // namespace

// `view` is captured as a bare pointer, so it must stay alive as long as `content` can deliver
// messages.
void connect_posted_links(WebKitUserContentManager* content, WebKitWebView* view, OpenInBrowser open) {
  // The same name serves as the signal's detail and in the registration below; if they differed,
  // no message would reach the callback.
  const std::string handler(kLinkClickHandler);
  const std::string world(kLinkClickWorld);
  connect_signal<std::function<void(WebKitUserContentManager*, WebKitJavascriptResult*)>, WebKitUserContentManager*,
                 WebKitJavascriptResult*>(
      content, ("script-message-received::" + handler).c_str(),
      [view, open = std::move(open)](WebKitUserContentManager*, WebKitJavascriptResult* result) {
        // Borrowed from the result, hence no owning pointer here.
        JSCValue* message = webkit_javascript_result_get_js_value(result);
        if (!message || !jsc_value_is_object(message)) return;
        // The committed address is read anew for each message, because the page may have changed
        // since the click was posted.
        auto url = decide_posted_link(committed_page_uri(view), string_member(message, "page"),
                                      string_member(message, "url"), official_server_origins());
        if (url && open) open(std::move(*url));
      });
  // Registered after the signal is connected, so no message can arrive unheard. Scripts outside
  // this world, the page's own included, do not see the handler.
  webkit_user_content_manager_register_script_message_handler_in_world(content, handler.c_str(), world.c_str());
}

// The handler keeps `open` for the life of the connection and lends it to each menu; items that
// need it take their own copy.
void connect_context_menu(WebKitWebView* view, OpenInBrowser open) {
  connect_signal<std::function<gboolean(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*)>,
                 WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*>(
      view, "context-menu",
      [open = std::move(open)](WebKitWebView* v, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit) {
        return show_context_menu(v, menu, hit, open);
      });
}

}  // namespace ew
