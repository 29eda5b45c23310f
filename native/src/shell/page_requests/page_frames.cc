#include "shell/page_requests/page_frames.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "schemes.h"

namespace ew {

std::optional<FrameReport> read_frame_report(std::string_view json) {
  const auto value = nlohmann::json::parse(json, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto kind = value.find("kind");
  const auto top = value.find("top");
  const auto origin = value.find("origin");
  if (kind == value.end() || !kind->is_string() || top == value.end() || !top->is_boolean() ||
      origin == value.end() || !origin->is_string())
    return std::nullopt;
  FrameReport report;
  if (*kind == "document") {
    report.kind = FrameReport::Kind::Document;
  } else if (*kind == "input") {
    report.kind = FrameReport::Kind::Input;
  } else if (*kind == "frame-focus") {
    report.kind = FrameReport::Kind::FrameFocus;
  } else {
    return std::nullopt;
  }
  report.top = top->get<bool>();
  report.origin = origin->get<std::string>();
  return report;
}

void PageFrames::committed(std::string url) {
  top_url_ = std::move(url);
  foreign_frames_ = false;
  last_input_own_.reset();
  presses_.clear();
}

bool PageFrames::own_origin(const FrameReport& report) const {
  // A report of the top document names the page's own origin too; one that does
  // not is a late word of the document before it.
  return same_page_origin(report.origin, top_url_);
}

void PageFrames::pressed(std::string origin, bool own, FrameClock::time_point now) {
  last_input_own_ = own;
  auto same = std::find_if(presses_.begin(), presses_.end(), [&](const Press& p) { return p.origin == origin; });
  if (same != presses_.end()) {
    same->own = own;
    same->at = now;
    return;
  }
  if (presses_.size() >= kPressOrigins) {
    presses_.erase(std::min_element(presses_.begin(), presses_.end(),
                                    [](const Press& a, const Press& b) { return a.at < b.at; }));
  }
  presses_.push_back({std::move(origin), own, now});
}

void PageFrames::report(const FrameReport& report, FrameClock::time_point now) {
  switch (report.kind) {
    case FrameReport::Kind::Document:
      if (!report.top && !own_origin(report)) foreign_frames_ = true;
      break;
    case FrameReport::Kind::Input:
      pressed(report.origin, own_origin(report), now);
      break;
    case FrameReport::Kind::FrameFocus:
      // Only the top document says where its focus went; a frame's word is not taken.
      if (!report.top) break;
      // The focus moves into a frame on the press that the frame itself may not
      // report; a frame the top document cannot look into counts as another origin.
      pressed(report.origin, !report.origin.empty() && same_page_origin(report.origin, top_url_), now);
      break;
  }
}

bool PageFrames::foreign_press_within(FrameClock::duration window, FrameClock::time_point now) const {
  return std::any_of(presses_.begin(), presses_.end(),
                     [&](const Press& p) { return !p.own && now - p.at < window; });
}

PageKind gesture_page(const PageFrames& frames, FrameClock::time_point now,
                      std::span<const std::string> official_origins) {
  if (!frames.input_in_own_frames()) return PageKind::Other;
  if (frames.foreign_press_within(kUserActivationWindow, now)) return PageKind::Other;
  return classify_page(frames.top_url(), official_origins);
}

void OwnLoads::expect(std::string url) {
  if (expected_.size() >= kKept) expected_.pop_front();
  expected_.push_back(std::move(url));
}

bool OwnLoads::take(std::string_view url) {
  auto it = std::find(expected_.begin(), expected_.end(), url);
  if (it == expected_.end()) return false;
  // A load started before this one was given up by the engine when this one began.
  expected_.erase(expected_.begin(), it + 1);
  return true;
}

namespace {

bool asked_by_the_top_page(const NavigationSource& source) {
  if (source.top != PageKind::Launcher && source.top != PageKind::Official) return false;
  // The Referer names the asking document where its policy lets one go.
  if (source.referrer && !source.referrer->empty()) return same_page_origin(*source.referrer, source.top_url);
  // A navigation of the press being handled comes of the frame that was pressed.
  if (source.user_gesture) return source.last_press_own;
  return !source.foreign_frames;
}

bool is_download_area(const NavigationRequest& request) {
  return request.path == "/downloads" || request.path.starts_with("/downloads/");
}

}  // namespace

NavigationDecision decide_page_navigation(const NavigationRequest& request, const NavigationSource& source) {
  NavigationDecision decision = decide_navigation(request);
  const bool acts_for_the_page = request.path == kAutoUpdatePath || request.path == kOpenExternalPath;
  if (acts_for_the_page && decision.action != NavigationDecision::Action::None &&
      !asked_by_the_top_page(source))
    return {false, NavigationDecision::Action::None, {}};
  // A frame or a script of any page could otherwise open the browser unasked.
  if (decision.action == NavigationDecision::Action::OpenExternal && is_download_area(request) &&
      !source.user_gesture && !asked_by_the_top_page(source))
    return {false, NavigationDecision::Action::None, {}};
  if (decision.allow && request.scheme == kAssetScheme && !source.own_load) {
    return {false, NavigationDecision::Action::None, {}};
  }
  return decision;
}

}  // namespace ew
