#include "shell/window/find_bar.h"

#include <string>

#include "platform/main_loop.h"
#include "shell/page_requests/frame_watch.h"
#include "shell/page_requests/official_origins.h"
#include "shell/page_requests/view_requests.h"
#include "shell/window/find_matches.h"

namespace ew {
namespace {

constexpr const char* kBarKey = "ew-find-bar";
constexpr auto kFindOptions = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

struct FindBar {
  WebKitWebView* view = nullptr;
  GtkWidget* overlay = nullptr;  // owned by the window
  // Made when the bar first opens, then owned by the overlay.
  GtkWidget* box = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* count = nullptr;
  WindowActionRun run;
  FindMatches matches;
  // What the engine's next report answers: a new search, or a step.
  enum class Asked { Search, Next, Previous } asked = Asked::Search;
};

FindBar* bar_of(WebKitWebView* view) { return static_cast<FindBar*>(g_object_get_data(G_OBJECT(view), kBarKey)); }

std::string entry_text(const FindBar* bar) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(bar->entry));
  return text ? text : "";
}

void show_count(FindBar* bar) {
  if (bar->count) gtk_label_set_text(GTK_LABEL(bar->count), bar->matches.label().c_str());
}

void search(FindBar* bar) {
  WebKitFindController* finder = webkit_web_view_get_find_controller(bar->view);
  const std::string text = entry_text(bar);
  if (text.empty()) {
    webkit_find_controller_search_finish(finder);
    bar->matches.cleared();
    show_count(bar);
    return;
  }
  bar->asked = FindBar::Asked::Search;
  webkit_find_controller_search(finder, text.c_str(), kFindOptions, kFindMatchLimit);
}

bool bar_showing(const FindBar* bar) { return bar->box && gtk_widget_get_visible(bar->box); }

void close_bar(FindBar* bar) {
  webkit_find_controller_search_finish(webkit_web_view_get_find_controller(bar->view));
  gtk_widget_hide(bar->box);
  gtk_widget_grab_focus(GTK_WIDGET(bar->view));
}

void step(FindBar* bar, bool forward) {
  if (!bar_showing(bar) || entry_text(bar).empty()) {
    open_find_bar(bar->view);
    return;
  }
  WebKitFindController* finder = webkit_web_view_get_find_controller(bar->view);
  // The controller steps from its last search; a text typed since is searched first.
  const char* searched = webkit_find_controller_get_search_text(finder);
  if (!searched || entry_text(bar) != searched) {
    search(bar);
    return;
  }
  bar->asked = forward ? FindBar::Asked::Next : FindBar::Asked::Previous;
  if (forward) {
    webkit_find_controller_search_next(finder);
  } else {
    webkit_find_controller_search_previous(finder);
  }
}

void make_bar_widgets(FindBar* bar) {
  bar->box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_style_context_add_class(gtk_widget_get_style_context(bar->box), "background");
  gtk_widget_set_halign(bar->box, GTK_ALIGN_END);
  gtk_widget_set_valign(bar->box, GTK_ALIGN_START);
  gtk_widget_set_margin_end(bar->box, 12);
  gtk_container_set_border_width(GTK_CONTAINER(bar->box), 6);
  bar->entry = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(bar->entry), std::string(kFindPlaceholder).c_str());
  gtk_entry_set_width_chars(GTK_ENTRY(bar->entry), 24);
  // A screen reader names the entry by what it is for, not the toolkit's English "Search".
  atk_object_set_name(gtk_widget_get_accessible(bar->entry), std::string(kFindPlaceholder).c_str());
  bar->count = gtk_label_new("");
  gtk_label_set_width_chars(GTK_LABEL(bar->count), 9);
  gtk_box_pack_start(GTK_BOX(bar->box), bar->entry, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(bar->box), bar->count, FALSE, FALSE, 0);
  gtk_widget_show_all(bar->box);
  gtk_widget_hide(bar->box);
  // The window's show_all must not show it.
  gtk_widget_set_no_show_all(bar->box, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(bar->overlay), bar->box);

  connect_signal<std::function<void(GtkEditable*)>, GtkEditable*>(bar->entry, "changed",
                                                                    [bar](GtkEditable*) { search(bar); });
  connect_signal<std::function<gboolean(GtkWidget*, GdkEventKey*)>, GtkWidget*, GdkEventKey*>(
      bar->entry, "key-press-event", [bar](GtkWidget*, GdkEventKey* event) -> gboolean {
        if (event->keyval == kKeyEscape) {
          close_bar(bar);
          return TRUE;
        }
        const PageKind page = classify_page(committed_page_uri(bar->view), official_server_origins());
        const WindowAction action = find_entry_key_action(key_press_of(event), page);
        if (action == WindowAction::None) return FALSE;
        if (action == WindowAction::FindNext || action == WindowAction::FindPrevious) {
          step(bar, action == WindowAction::FindNext);
        } else if (bar->run) {
          bar->run(action);
        }
        return TRUE;
      });
  // The search entry's own stop key would only clear the text; Esc closes the bar above.
}

}  // namespace

GtkWidget* make_find_bar(WebKitWebView* view, WindowActionRun run) {
  auto* bar = new FindBar;
  bar->view = view;
  bar->run = std::move(run);
  g_object_set_data_full(G_OBJECT(view), kBarKey, bar, [](gpointer p) { delete static_cast<FindBar*>(p); });

  bar->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(bar->overlay), GTK_WIDGET(view));
  // The bar's widgets wait for its first opening: a text entry waits for the
  // font setup, which would hold back the first page's web process.
  WebKitFindController* finder = webkit_web_view_get_find_controller(view);
  connect_signal<std::function<void(WebKitFindController*, guint)>, WebKitFindController*, guint>(
      finder, "found-text", [bar](WebKitFindController*, guint count) {
        switch (bar->asked) {
          case FindBar::Asked::Search:
            bar->matches.searched(count == G_MAXUINT ? kFindMatchLimit + 1 : count);
            break;
          case FindBar::Asked::Next:
            bar->matches.stepped_forward();
            break;
          case FindBar::Asked::Previous:
            bar->matches.stepped_back();
            break;
        }
        show_count(bar);
      });
  connect_signal<std::function<void(WebKitFindController*)>, WebKitFindController*>(
      finder, "failed-to-find-text", [bar](WebKitFindController*) {
        bar->matches.searched(std::nullopt);
        show_count(bar);
      });
  // A new page has other matches, or none.
  connect_signal<std::function<void(WebKitWebView*, WebKitLoadEvent)>, WebKitWebView*, WebKitLoadEvent>(
      view, "load-changed", [bar](WebKitWebView*, WebKitLoadEvent event) {
        if (event == WEBKIT_LOAD_COMMITTED && bar_showing(bar)) close_bar(bar);
      });
  return bar->overlay;
}

void open_find_bar(WebKitWebView* view) {
  FindBar* bar = bar_of(view);
  if (!bar) return;
  if (!bar->box) make_bar_widgets(bar);
  gtk_widget_show(bar->box);
  gtk_widget_grab_focus(bar->entry);  // selects the text, so typing replaces it
  if (!entry_text(bar).empty()) search(bar);
}

void step_find(WebKitWebView* view, bool forward) {
  if (FindBar* bar = bar_of(view)) step(bar, forward);
}

}  // namespace ew
