#pragma once
// The page-native bridge: the token that marks the client's own pages, the
// admission, dispatch and answer of each page call, and events to the launcher pages.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "commands/command.h"

namespace ew {

using Dispatcher = std::function<bool(CommandCall call)>;
// Queues an address for the desktop; `done` (may be empty) gets the answer on the
// opener's worker. False when the request is dropped past the opener's bounds.
using OpenUrl =
    std::function<bool(std::string url, std::function<void(std::expected<void, std::string>)> done)>;

class Bridge {
 public:
  Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void set_dispatcher(Dispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }
  // The launcher page's own openings.
  void set_own_open(OpenUrl own_open) { own_open_url_ = std::move(own_open); }

  // Main thread, before the view of `content` exists. Puts the page side into every
  // document (the copy with the token only into the client's own pages) and opens its channel.
  void install(WebKitUserContentManager* content) const;
  // Main thread. Answers the calls of `view`, made in window `label`, until detach().
  void attach(WebKitWebView* view, WebKitUserContentManager* content, std::string label);
  void detach(WebKitWebView* view);

  // Safe from any thread.
  void emit(const std::string& event, const nlohmann::json& payload);

 private:
  struct Attached {
    WebKitWebView* view;
    std::string label;
  };
  void handle_message(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply);

  std::string token_;
  Dispatcher dispatcher_;
  OpenUrl own_open_url_;
  std::vector<Attached> views_;  // main thread only
};

}  // namespace ew
