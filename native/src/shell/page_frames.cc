#include "shell/page_frames.h"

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
}

bool PageFrames::own_origin(const FrameReport& report) const {
  // A report of the top document names the page's own origin too; one that does
  // not is a late word of the document before it.
  return same_page_origin(report.origin, top_url_);
}

void PageFrames::report(const FrameReport& report) {
  const bool own = own_origin(report);
  switch (report.kind) {
    case FrameReport::Kind::Document:
      if (!report.top && !own) foreign_frames_ = true;
      break;
    case FrameReport::Kind::Input:
      last_input_own_ = own;
      break;
  }
}

PageKind gesture_page(const PageFrames& frames, std::span<const std::string> official_origins) {
  if (!frames.input_in_own_frames()) return PageKind::Other;
  return classify_page(frames.top_url(), official_origins);
}

void OwnLoads::expect(std::string url, Clock::time_point now) {
  if (expected_.size() >= kKept) expected_.pop_front();
  expected_.emplace_back(std::move(url), now);
}

bool OwnLoads::take(std::string_view url, Clock::time_point now) {
  std::erase_if(expected_, [&](const auto& entry) { return now - entry.second >= kValidFor; });
  auto it = std::find_if(expected_.begin(), expected_.end(), [&](const auto& entry) { return entry.first == url; });
  if (it == expected_.end()) return false;
  expected_.erase(it);
  return true;
}

namespace {

bool asked_by_the_top_page(const NavigationSource& source) {
  if (source.top != PageKind::Launcher && source.top != PageKind::Official) return false;
  if (source.referrer && !source.referrer->empty()) return same_page_origin(*source.referrer, source.top_url);
  return !source.foreign_frames;
}

}  // namespace

NavigationDecision decide_page_navigation(const NavigationRequest& request, const NavigationSource& source) {
  NavigationDecision decision = decide_navigation(request);
  const bool acts_for_the_page = request.path == kAutoUpdatePath || request.path == kOpenExternalPath;
  if (acts_for_the_page && decision.action != NavigationDecision::Action::None &&
      !asked_by_the_top_page(source))
    return {false, NavigationDecision::Action::None, {}};
  if (decision.allow && request.scheme == kAssetScheme && !source.own_load) {
    return {false, NavigationDecision::Action::None, {}};
  }
  return decision;
}

}  // namespace ew
