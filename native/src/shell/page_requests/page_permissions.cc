#include "shell/page_requests/page_permissions.h"

#include <algorithm>
#include <tuple>

namespace ew {
namespace {

bool granted_answer(const CaptureAnswers& answers, const std::string& origin, CaptureKind kind) {
  return answers.find(origin, kind).value_or(false);
}

}  // namespace

PermissionVerdict decide_permission(PageRequest request, PageKind page) {
  if (page != PageKind::Official) return PermissionVerdict::Deny;
  switch (request) {
    case PageRequest::Notifications:
    case PageRequest::ClipboardRead:
      return PermissionVerdict::Grant;
    case PageRequest::UserMedia:
    case PageRequest::DeviceInfo:
      return PermissionVerdict::Ask;
    default:
      return PermissionVerdict::Deny;
  }
}

std::optional<bool> CaptureAnswers::find(const std::string& origin, CaptureKind kind) const {
  auto it = answers_.find({origin, kind});
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

void CaptureAnswers::keep(const std::string& origin, CaptureKind kind, bool allowed) {
  answers_[{origin, kind}] = allowed;
}

CaptureStep decide_capture(PageKind page, const std::string& origin, CaptureWanted wanted,
                           const CaptureAnswers& answers) {
  if (decide_permission(PageRequest::UserMedia, page) == PermissionVerdict::Deny ||
      (!wanted.microphone && !wanted.camera)) {
    return {PermissionVerdict::Deny, {}};
  }
  CaptureWanted ask;
  for (auto [want, kind, flag] : {std::tuple{wanted.microphone, CaptureKind::Microphone, &ask.microphone},
                                  std::tuple{wanted.camera, CaptureKind::Camera, &ask.camera}}) {
    if (!want) continue;
    auto answer = answers.find(origin, kind);
    // The request is all or nothing: one kind refused before refuses it whole.
    if (answer == false) return {PermissionVerdict::Deny, {}};
    if (!answer) *flag = true;
  }
  if (ask.microphone || ask.camera) return {PermissionVerdict::Ask, ask};
  return {PermissionVerdict::Grant, {}};
}

PermissionVerdict decide_device_info(PageKind page, const std::string& origin,
                                     const CaptureAnswers& answers) {
  if (decide_permission(PageRequest::DeviceInfo, page) == PermissionVerdict::Deny) {
    return PermissionVerdict::Deny;
  }
  // No dialog of its own: the labels come with a device the user allowed.
  return granted_answer(answers, origin, CaptureKind::Microphone) ||
                 granted_answer(answers, origin, CaptureKind::Camera)
             ? PermissionVerdict::Grant
             : PermissionVerdict::Deny;
}

QueryAnswer answer_permission_query(std::string_view name, PageKind page, const std::string& origin,
                                    const CaptureAnswers& answers) {
  auto of_capture = [&](CaptureKind kind) {
    if (page != PageKind::Official) return QueryAnswer::Denied;
    auto answer = answers.find(origin, kind);
    if (!answer) return QueryAnswer::Prompt;
    return *answer ? QueryAnswer::Granted : QueryAnswer::Denied;
  };
  if (name == "microphone") return of_capture(CaptureKind::Microphone);
  if (name == "camera") return of_capture(CaptureKind::Camera);
  PageRequest request = name == "notifications"    ? PageRequest::Notifications
                        : name == "clipboard-read" ? PageRequest::ClipboardRead
                                                   : PageRequest::Other;
  return decide_permission(request, page) == PermissionVerdict::Grant ? QueryAnswer::Granted : QueryAnswer::Denied;
}

std::string capture_prompt(std::string_view origin, CaptureWanted ask) {
  std::string text(origin);
  if (ask.microphone && ask.camera) return text + " muốn dùng micrô và máy ảnh";
  if (ask.camera) return text + " muốn dùng máy ảnh";
  return text + " muốn dùng micrô";
}

std::vector<std::string> spelling_languages(std::span<const std::string> language_names) {
  std::vector<std::string> out;
  auto add = [&out](std::string code) {
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(std::move(code));
  };
  for (const auto& name : language_names) {
    std::string code = name.substr(0, name.find_first_of(".@"));
    auto bar = code.find('_');
    // Dictionaries are named language_TERRITORY; a bare language or "C" names none.
    if (bar == std::string::npos || bar == 0 || bar + 1 == code.size()) continue;
    add(std::move(code));
  }
  add("vi_VN");
  add("en_US");
  return out;
}

}  // namespace ew
