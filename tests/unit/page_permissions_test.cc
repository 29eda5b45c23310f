/*
 * Checks what a page may use, decided from its class and, for microphone and camera, from the
 * answers stored for its origin. Class outweighs the answers: launcher and other pages are denied
 * in each case here, even where a yes is stored. For official pages decide_capture,
 * decide_device_info and answer_permission_query read the same CaptureAnswers, so one kept answer
 * shows in all three. The prompt text and the list of spelling languages are separate functions
 * that work on strings.
 */
#include "shell/page_requests/page_permissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ew {
namespace {

constexpr auto O = PageKind::Official;
constexpr auto L = PageKind::Launcher;
constexpr auto X = PageKind::Other;
constexpr auto G = PermissionVerdict::Grant;
constexpr auto D = PermissionVerdict::Deny;
constexpr auto A = PermissionVerdict::Ask;

// decide_permission knows neither origin nor stored answers, so for microphone, camera and device
// details it can say no more than Ask on an official page; the per-origin decisions are tested
// below.
TEST(DecidePermission, Table) {
  struct Row {
    PageRequest request;
    PermissionVerdict official, launcher, other;
  };
  const Row rows[] = {
      {PageRequest::Notifications, G, D, D},  {PageRequest::UserMedia, A, D, D},
      {PageRequest::DeviceInfo, A, D, D},     {PageRequest::ClipboardRead, G, D, D},
      {PageRequest::DisplayCapture, D, D, D}, {PageRequest::Geolocation, D, D, D},
      {PageRequest::PointerLock, D, D, D},    {PageRequest::MediaKeys, D, D, D},
      {PageRequest::StorageAccess, D, D, D},  {PageRequest::Other, D, D, D},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.request));
    EXPECT_EQ(decide_permission(r.request, O), r.official);
    EXPECT_EQ(decide_permission(r.request, L), r.launcher);
    EXPECT_EQ(decide_permission(r.request, X), r.other);
  }
}

TEST(DecideCapture, AsksOncePerOriginAndKind) {
  const std::string gw = "https://gateway.emberwick.example";
  const std::string other = "http://127.0.0.1:27802";
  CaptureAnswers answers;
  // One yes for gw and one no for other leave the second kind open on each. Wanting both therefore
  // asks only for the camera on gw, but is denied outright on other, though its microphone was
  // never answered.
  answers.keep(gw, CaptureKind::Microphone, true);
  answers.keep(other, CaptureKind::Camera, false);
  // Wanting no kind at all must be denied explicitly: "each wanted kind is allowed" is true of an
  // empty request and would otherwise grant it.
  const CaptureWanted mic{true, false}, cam{false, true}, both{true, true}, none{};
  struct Case {
    PageKind cls;
    std::string origin;
    CaptureWanted wanted;
    // The verdict with the kinds still to be asked about; that second part is empty unless the
    // verdict is Ask.
    CaptureStep expected;
  };
  const Case cases[] = {
      {O, gw, mic, {G, {}}},      // answered before
      {O, gw, cam, {A, cam}},     // the other kind is still open
      {O, gw, both, {A, cam}},    // only the open kind is asked
      {O, other, mic, {A, mic}},  // answers are per origin
      {O, other, both, {D, {}}},  // one kind refused refuses the whole request
      {O, other, cam, {D, {}}},  {O, "https://new.example", both, {A, both}},
      {O, gw, none, {D, {}}},    {L, gw, mic, {D, {}}},  // a stored answer never widens another class
      {X, gw, mic, {D, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_capture(c.cls, c.origin, c.wanted, answers), c.expected)
        << c.origin << " mic=" << c.wanted.microphone << " cam=" << c.wanted.camera;
  }
}

TEST(CaptureAnswers, KeepsTheLatestAnswerPerOriginAndKind) {
  CaptureAnswers answers;
  // No answer yet is nullopt, distinct from a stored false: the first leads to a question, the
  // second to a refusal.
  EXPECT_EQ(answers.find("https://a.example", CaptureKind::Camera), std::nullopt);
  answers.keep("https://a.example", CaptureKind::Camera, false);
  answers.keep("https://a.example", CaptureKind::Camera, true);
  EXPECT_EQ(answers.find("https://a.example", CaptureKind::Camera), true);
  EXPECT_EQ(answers.find("https://a.example", CaptureKind::Microphone), std::nullopt);
  EXPECT_EQ(answers.find("https://b.example", CaptureKind::Camera), std::nullopt);
}

TEST(DeviceInfoAndQueries, FollowTheCaptureAnswers) {
  const std::string gw = "https://gateway.emberwick.example";
  CaptureAnswers answers;
  // With nothing stored, device details are held back without a question, while a query about the
  // microphone reports that a question would follow.
  EXPECT_EQ(decide_device_info(O, gw, answers), D);
  EXPECT_EQ(answer_permission_query("microphone", O, gw, answers), QueryAnswer::Prompt);
  answers.keep(gw, CaptureKind::Microphone, true);
  answers.keep(gw, CaptureKind::Camera, false);
  // One allowed kind is enough: the microphone's yes grants the device details although the camera
  // was refused.
  EXPECT_EQ(decide_device_info(O, gw, answers), G);
  EXPECT_EQ(decide_device_info(X, gw, answers), D);
  EXPECT_EQ(decide_device_info(L, gw, answers), D);

  struct Case {
    const char* name;
    PageKind cls;
    QueryAnswer expected;
  };
  // Names such as "push" that no rule grants are answered Denied and not Prompt, so a page is not
  // led to expect a question.
  const Case cases[] = {
      {"microphone", O, QueryAnswer::Granted},      {"camera", O, QueryAnswer::Denied},
      {"microphone", X, QueryAnswer::Denied},       {"camera", L, QueryAnswer::Denied},
      {"notifications", O, QueryAnswer::Granted},   {"notifications", L, QueryAnswer::Denied},
      {"notifications", X, QueryAnswer::Denied},    {"clipboard-read", O, QueryAnswer::Granted},
      {"clipboard-read", X, QueryAnswer::Denied},   {"geolocation", O, QueryAnswer::Denied},
      {"screen-wake-lock", O, QueryAnswer::Denied}, {"push", O, QueryAnswer::Denied},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_permission_query(c.name, c.cls, gw, answers), c.expected)
        << c.name << " " << static_cast<int>(c.cls);
  }
}

TEST(CapturePrompt, NamesTheOriginAndTheDevices) {
  EXPECT_EQ(capture_prompt("https://gw.example", {true, false}), "https://gw.example muốn dùng micrô");
  EXPECT_EQ(capture_prompt("https://gw.example", {false, true}), "https://gw.example muốn dùng máy ảnh");
  EXPECT_EQ(capture_prompt("https://gw.example", {true, true}), "https://gw.example muốn dùng micrô và máy ảnh");
}

// A name is cut at its encoding or modifier and kept only if it has both a language and a region;
// repeats are dropped, then vi_VN and en_US are added where missing. So "de_DE.UTF-8@euro" and
// "de_DE@euro" give a single de_DE, and "de", "C" and "x_" give nothing.
TEST(SpellingLanguages, LocaleFirstThenVietnameseAndEnglish) {
  using V = std::vector<std::string>;
  struct Case {
    V names;
    V expected;
  };
  const Case cases[] = {
      {{"vi_VN.UTF-8", "vi_VN", "vi.UTF-8", "vi", "C"}, {"vi_VN", "en_US"}},
      {{"de_DE.UTF-8@euro", "de_DE@euro", "de_DE", "de", "C"}, {"de_DE", "vi_VN", "en_US"}},
      {{"en_GB.UTF-8", "en_GB", "en", "fr_FR", "C"}, {"en_GB", "fr_FR", "vi_VN", "en_US"}},
      {{"C.UTF-8", "C"}, {"vi_VN", "en_US"}},
      {{"POSIX"}, {"vi_VN", "en_US"}},
      {{}, {"vi_VN", "en_US"}},
      {{"_", "x_", "_y"}, {"vi_VN", "en_US"}},
  };
  for (const auto& c : cases) EXPECT_EQ(spelling_languages(c.names), c.expected) << c.names.size();
}

}  // namespace
}  // namespace ew
