#include "shell/bridge_script.h"

namespace ew {

std::string bridge_script(const std::string& token) {
  std::string js = R"JS((function () {
  "use strict";
  if (!window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.ewk) return;
  const port = window.webkit.messageHandlers.ewk;
  const token = "@TOKEN@";
  const handlers = new Map();
  function invoke(command, args) {
    const message = { cmd: String(command), args: args === undefined ? {} : args, token: token };
    return port.postMessage(message).then(function (answer) {
      if (answer && answer.ok === true) return answer.value;
      throw (answer && typeof answer.error === "string") ? answer.error : "bridge failure";
    }, function (e) { throw String(e && e.message ? e.message : e); });
  }
  function listen(eventName, handler) {
    const name = String(eventName);
    return invoke("event|listen", { event: name }).then(function (id) {
      handlers.set(id, { name: name, handler: handler });
      return function unlisten() {
        handlers.delete(id);
        return invoke("event|unlisten", { event: name, eventId: id });
      };
    });
  }
  function openUrl(url) {
    return invoke("browser|open_url", { url: String(url) });
  }
  function deliver(eventName, payload) {
    // Events are the client's own: a page without the token never gets them, even
    // when a delivery lands in it while the window is between documents.
    if (!token) return;
    handlers.forEach(function (entry) {
      if (entry.name !== eventName) return;
      try { entry.handler({ event: eventName, payload: payload }); } catch (e) { /* a page handler's fault is its own */ }
    });
  }
  const api = Object.freeze({ invoke: invoke, listen: listen, openUrl: openUrl });
  Object.defineProperty(window, "__EMBERWICK__", { value: api, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__EMBERWICK_DELIVER__", { value: deliver, writable: false, configurable: false, enumerable: false });
})();
)JS";
  js.replace(js.find("@TOKEN@"), 7, token);
  return js;
}

}  // namespace ew
