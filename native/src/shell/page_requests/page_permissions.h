#pragma once
// What a page may use of the desktop (notifications, microphone, camera, ...),
// decided by the origin of the document in the main window, never by anything
// the page says. Pure; the WebKit glue asks and carries out.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/page_requests/official_origins.h"

namespace ew {

enum class PageRequest {
  Notifications,
  UserMedia,   // microphone and/or camera; see decide_capture
  DeviceInfo,  // device enumeration with labels, which goes with user media
  ClipboardRead,
  DisplayCapture,
  Geolocation,
  PointerLock,
  MediaKeys,
  StorageAccess,
  Other,
};

enum class PermissionVerdict { Grant, Deny, Ask };

PermissionVerdict decide_permission(PageRequest request, PageKind page);

// Answers the user gave in the capture dialog, per origin and device kind,
// kept for the life of the process.
enum class CaptureKind { Microphone, Camera };
class CaptureAnswers {
 public:
  std::optional<bool> find(const std::string& origin, CaptureKind kind) const;
  void keep(const std::string& origin, CaptureKind kind, bool allowed);

 private:
  std::map<std::pair<std::string, CaptureKind>, bool> answers_;
};

struct CaptureWanted {
  bool microphone = false;
  bool camera = false;
  bool operator==(const CaptureWanted&) const = default;
};

// One user-media request: granted, denied, or the kinds still to ask about.
struct CaptureStep {
  PermissionVerdict verdict;
  CaptureWanted ask;  // only for Ask
  bool operator==(const CaptureStep&) const = default;
};
CaptureStep decide_capture(PageKind page, const std::string& origin, CaptureWanted wanted,
                           const CaptureAnswers& answers);

// Enumeration with labels follows the capture answers: allowed once either kind was allowed.
PermissionVerdict decide_device_info(PageKind page, const std::string& origin,
                                     const CaptureAnswers& answers);

// What navigator.permissions.query answers, by permission name.
enum class QueryAnswer { Granted, Denied, Prompt };
QueryAnswer answer_permission_query(std::string_view name, PageKind page, const std::string& origin,
                                    const CaptureAnswers& answers);

// The dialog's texts.
inline constexpr std::string_view kAllowLabel = "Cho phép";
inline constexpr std::string_view kDenyLabel = "Từ chối";
std::string capture_prompt(std::string_view origin, CaptureWanted ask);

// Spell-checking languages from the locale's language names (most preferred
// first, as g_get_language_names gives them): "ll_CC" codes, the C locale and
// duplicates left out, Vietnamese and English appended as the fallback.
std::vector<std::string> spelling_languages(std::span<const std::string> language_names);

}  // namespace ew
