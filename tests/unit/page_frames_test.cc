/*
 * Checks how a frame's JSON report is read, how the presses in such reports decide whose request a
 * window or clipboard read is, and how loads that were announced beforehand are matched to
 * navigations. PageFrames gathers reports with their times under the top page last named by
 * committed, and gesture_page turns that record, the time of the request and the official origins
 * into a PageKind. The order of calls matters: committed comes before the reports, because it sets
 * the origin they are compared with and drops what was gathered for the page before. OwnLoads
 * shares no state with this and keeps a short, ordered record of expected addresses.
 */
#include "shell/page_requests/page_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ew {
namespace {

using namespace std::chrono_literals;
using Kind = FrameReport::Kind;

const std::vector<std::string> kOfficial = {"https://gw.example", "https://backup.example"};

// A report is all or nothing: it needs a known kind, a boolean top and a string origin, and a
// fault in one of them yields no value instead of a partly filled report.
TEST(FrameReport, ReadsOnlyWhatTheFrameScriptSends) {
  auto report = read_frame_report(R"({"kind":"input","top":false,"origin":"https://ads.example"})");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->kind, Kind::Input);
  EXPECT_FALSE(report->top);
  EXPECT_EQ(report->origin, "https://ads.example");
  // Browsers write an opaque origin as the string "null", so it is accepted here as an origin like
  // others, while a bare JSON null as the whole message is refused below.
  report = read_frame_report(R"({"kind":"document","top":true,"origin":"null"})");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->kind, Kind::Document);
  // The first four are not JSON objects at all; the others each break one field: an unknown kind,
  // top as a string, origin left out, origin as a number.
  for (const char* bad : {"", "null", "[]", "not json", R"({"kind":"click","top":true,"origin":"x"})",
                          R"({"kind":"input","top":"yes","origin":"x"})", R"({"kind":"input","top":true})",
                          R"({"kind":"input","top":true,"origin":7})"}) {
    EXPECT_FALSE(read_frame_report(bad).has_value()) << bad;
  }
}

// The user's presses, in order, and whose request a window or clipboard read then is.
TEST(PageFrames, PressesWithinTheActivationWindowDecide) {
  struct Press {
    Kind kind;
    bool top;
    const char* origin;
    FrameClock::duration before;  // before the request
  };
  struct Row {
    const char* name;
    const char* top_url;
    std::vector<Press> presses;
    PageKind expected;
  };
  const Kind in = Kind::Input;
  // Focus counts as a press only on the word of the top page, so the row with top false changes
  // nothing. An empty origin marks a frame the page could not see into, and it is treated as
  // foreign.
  const Kind focus = Kind::FrameFocus;
  const auto window = kUserActivationWindow;
  const Row rows[] = {
      {"no press yet", "https://gw.example/chat", {}, PageKind::Other},
      {"the official page", "https://gw.example/chat", {{in, true, "https://gw.example", 10ms}}, PageKind::Official},
      {"the launcher", "ember://localhost/index.html", {{in, true, "ember://localhost", 10ms}}, PageKind::Launcher},
      {"a frame of the page's origin", "https://gw.example/chat", {{in, false, "https://gw.example", 10ms}},
       PageKind::Official},
      {"a frame of another origin", "https://gw.example/chat", {{in, false, "https://ads.example", 10ms}},
       PageKind::Other},
      {"a frame of another official origin", "https://gw.example/chat",
       {{in, false, "https://backup.example", 10ms}}, PageKind::Other},
      {"an opaque frame", "https://gw.example/chat", {{in, false, "null", 10ms}}, PageKind::Other},
      // The frame's timer asks after the user pressed the page.
      {"the page just after a frame", "https://gw.example/chat",
       {{in, false, "https://ads.example", 900ms}, {in, true, "https://gw.example", 10ms}}, PageKind::Other},
      {"the page at the window's edge after a frame", "https://gw.example/chat",
       {{in, false, "https://ads.example", window - 1ms}, {in, true, "https://gw.example", 10ms}}, PageKind::Other},
      {"the page once the frame's activation is over", "https://gw.example/chat",
       {{in, false, "https://ads.example", window}, {in, true, "https://gw.example", 10ms}}, PageKind::Official},
      {"a frame after the page", "https://gw.example/chat",
       {{in, true, "https://gw.example", 10s}, {in, false, "https://ads.example", 6s}}, PageKind::Other},
      {"a press of the frame long ago, then the page", "https://gw.example/chat",
       {{in, false, "https://ads.example", 60s}, {in, true, "https://gw.example", 1s},
        {in, true, "https://gw.example", 10ms}},
       PageKind::Official},
      // A frame where no script runs is seen as the focus moving into it.
      {"focus into a frame the page cannot see into", "https://gw.example/chat",
       {{in, true, "https://gw.example", 2s}, {focus, true, "", 10ms}}, PageKind::Other},
      {"the page after focus into such a frame", "https://gw.example/chat",
       {{focus, true, "", 1s}, {in, true, "https://gw.example", 10ms}}, PageKind::Other},
      {"focus into a frame of the page's origin", "https://gw.example/chat",
       {{focus, true, "https://gw.example", 10ms}}, PageKind::Official},
      {"focus word from a frame is not taken", "https://gw.example/chat",
       {{in, true, "https://gw.example", 1s}, {focus, false, "", 10ms}}, PageKind::Official},
      {"a late word of the page before", "https://evil.example/", {{in, true, "https://gw.example", 10ms}},
       PageKind::Other},
      {"a page of another origin", "https://evil.example/", {{in, true, "https://evil.example", 10ms}},
       PageKind::Other},
  };
  // An hour past the clock's zero leaves room to subtract the oldest press, 60 s, without reaching
  // a time before zero.
  const FrameClock::time_point request = FrameClock::time_point{} + 1h;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PageFrames frames;
    frames.committed(row.top_url);
    // Rows list their presses oldest first, so the times handed in rise: 900ms and then 10ms
    // before the request.
    for (const auto& press : row.presses) frames.report({press.kind, press.top, press.origin}, request - press.before);
    // The page gets its own class only if the latest press was in its own origin and no foreign
    // press is still inside the window. With a page press 10ms ago, a frame press of window - 1ms
    // still gives Other, and one of exactly window gives Official.
    EXPECT_EQ(gesture_page(frames, request, kOfficial), row.expected);
  }
}

TEST(PageFrames, OnePressIsKeptPerOrigin) {
  PageFrames frames;
  frames.committed("https://gw.example/chat");
  const FrameClock::time_point t0 = FrameClock::time_point{} + 1h;
  // This foreign press is the oldest entry, the first that would go if the record were bounded by
  // the number of presses and not by origins.
  frames.report({Kind::Input, false, "https://ads.example"}, t0);
  // A page cannot push the frame's press out of the record with presses of its own.
  for (std::size_t i = 0; i < 2 * PageFrames::kPressOrigins; ++i)
    frames.report({Kind::Input, false, "https://gw.example"}, t0 + std::chrono::milliseconds(i));
  EXPECT_TRUE(frames.foreign_press_within(kUserActivationWindow, t0 + 1s));
  // The page's origin was pressed last, but the frame's press is only one second old at this
  // moment, and that alone keeps the answer at Other.
  EXPECT_EQ(gesture_page(frames, t0 + 1s, kOfficial), PageKind::Other);
  // The new address has the same origin as the old one, which shows that any commit clears the
  // presses, not just a change of origin.
  frames.committed("https://gw.example/other");
  EXPECT_FALSE(frames.foreign_press_within(kUserActivationWindow, t0 + 1s)) << "the presses were in the page before";
}

TEST(PageFrames, FramesOfAnotherOriginAreNotedUntilTheNextPage) {
  PageFrames frames;
  frames.committed("https://gw.example/chat");
  const FrameClock::time_point t0{};
  frames.report({Kind::Document, true, "https://gw.example"}, t0);
  frames.report({Kind::Document, false, "https://gw.example"}, t0);
  // Two documents are known by now, one of them in a frame, but both share the top page's origin,
  // so nothing foreign is noted.
  EXPECT_FALSE(frames.foreign_frames());
  frames.report({Kind::Document, false, "https://ads.example"}, t0);
  EXPECT_TRUE(frames.foreign_frames());
  // Gives input_in_own_frames a press to forget; without it the check after the next commit would
  // pass on an empty record.
  frames.report({Kind::Input, true, "https://gw.example"}, t0);
  frames.committed("https://gw.example/other");
  EXPECT_FALSE(frames.foreign_frames());
  EXPECT_FALSE(frames.input_in_own_frames()) << "the press was in the page before";
  EXPECT_EQ(frames.top_url(), "https://gw.example/other");
}

TEST(OwnLoads, EachExpectedLoadIsTakenOnce) {
  OwnLoads loads;
  const std::string launcher = "ember://localhost/index.html?reconnect=1";
  loads.expect(launcher);
  // The whole address is compared, query included, and a miss uses up nothing: the expected load
  // can still be taken on the next line.
  EXPECT_FALSE(loads.take("ember://localhost/index.html?auto_update=1&force=1"));
  EXPECT_TRUE(loads.take(launcher));
  EXPECT_FALSE(loads.take(launcher)) << "taken already";

  // Equal addresses are kept as two marks. The first take has to match the older one, since taking
  // a mark also drops those before it, and matching the newer would leave nothing for the second.
  loads.expect(launcher);
  loads.expect(launcher);
  EXPECT_TRUE(loads.take(launcher));
  EXPECT_TRUE(loads.take(launcher)) << "two loads, two navigations";

  // A load that began later ends the ones before it: their marks cannot be used afterwards.
  loads.expect("ember://localhost/index.html?auto_update=1&force=1");
  loads.expect(launcher);
  EXPECT_TRUE(loads.take(launcher));
  EXPECT_FALSE(loads.take("ember://localhost/index.html?auto_update=1&force=1"));

  // The loop includes kKept, so it adds kKept + 1 marks: number 0 is pushed out and number 1 is
  // the oldest one left.
  for (std::size_t i = 0; i <= OwnLoads::kKept; ++i) loads.expect("ember://localhost/" + std::to_string(i));
  EXPECT_FALSE(loads.take("ember://localhost/0")) << "only the newest are kept";
  EXPECT_TRUE(loads.take("ember://localhost/1"));
}

}  // namespace
}  // namespace ew
