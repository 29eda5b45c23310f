#include "desktop_open/link_click_script.h"

#include "desktop_open/scheme_policy.h"

namespace ew {

std::string link_click_script() {
  return R"JS((function () {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers[")JS" +
         std::string(kLinkClickHandler) + R"JS("];
  if (!port) return;
  const schemes = )JS" +
         open_protocols_js_array() + R"JS(;
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const path = event.composedPath ? event.composedPath() : [];
    let anchor = null;
    for (const node of path) {
      if (node && node.tagName === "A") { anchor = node; break; }
    }
    if (!anchor || !anchor.href) return;
    let target = anchor.getAttribute("target");
    if (target === null) {
      const base = document.querySelector("base[target]");
      target = base ? base.getAttribute("target") : null;
    }
    if (target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(anchor.href); } catch (e) { return; }
    if (!schemes.includes(url.protocol)) return;
    event.preventDefault();
    // Only the user's own click opens a link; one a script made stays cancelled.
    if (!event.isTrusted) return;
    port.postMessage({ url: url.href, page: window.location.href });
  });
})();
)JS";
}

}  // namespace ew
