#pragma once
// Page notifications shown by the desktop's notification service over the
// session bus. Without a bus or a service nothing is shown. Until the service
// says whether it reads markup, a notification waits (5 s at most after start).
#include <functional>
#include <string>

#include <webkit2/webkit2.h>

namespace ew {

// Connects to the session bus in the background; call once, on the main thread.
void start_desktop_notifications();

// Shows a page's notification; `activate` runs when the user clicks it. Main thread.
void show_desktop_notification(WebKitNotification* notification, std::function<void()> activate);

// Shows one of the client's own notifications (a download that ended); `activate`
// (may be empty) runs when the user clicks it. Main thread.
void show_client_notification(const std::string& title, const std::string& body, std::function<void()> activate);

}  // namespace ew
