/*
 * Exercises the record of which frame the user last pressed in, which decides whose gesture a
 * later request is, and the list of loads the client started itself. JSON from the frame script is
 * parsed into reports in one test; the others feed reports straight into a PageFrames after
 * committed() has set the top address. gesture_page() then weighs the last press against that
 * address and the official origins. OwnLoads gets its time as an argument, so expiry is tested
 * without sleeping.
 */
#include "shell/page_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ew {
namespace {

using namespace std::chrono_literals;
using Kind = FrameReport::Kind;

// Two origins are needed: with one, a frame of the page's own origin could not be told from a
// frame of some other official origin.
const std::vector<std::string> kOfficial = {"https://gw.example", "https://backup.example"};

TEST(FrameReport, ReadsOnlyWhatTheFrameScriptSends) {
  auto report = read_frame_report(R"({"kind":"input","top":false,"origin":"https://ads.example"})");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->kind, Kind::Input);
  EXPECT_FALSE(report->top);
  EXPECT_EQ(report->origin, "https://ads.example");
  report = read_frame_report(R"({"kind":"document","top":true,"origin":"null"})");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->kind, Kind::Document);
  // Besides text that does not parse, these are valid JSON of the wrong shape: null and an array
  // instead of an object, an unknown kind, a string for the boolean, a missing origin and a number
  // as origin. Each must give no report rather than one with default fields.
  for (const char* bad : {"", "null", "[]", "not json", R"({"kind":"click","top":true,"origin":"x"})",
                          R"({"kind":"input","top":"yes","origin":"x"})", R"({"kind":"input","top":true})",
                          R"({"kind":"input","top":true,"origin":7})"}) {
    EXPECT_FALSE(read_frame_report(bad).has_value()) << bad;
  }
}

// The user's presses, in order, and whose gesture a window or clipboard request then is.
TEST(PageFrames, TheFrameOfTheLastPressDecides) {
  struct Press {
    bool top;
    const char* origin;
  };
  struct Row {
    const char* name;
    const char* top_url;
    std::vector<Press> presses;
    PageKind expected;
  };
  // Being official is not enough for a subframe: with the page on gw.example, a press in a
  // backup.example frame gives Other, though both are in kOfficial. A top-level press must match
  // the committed address too, so one from gw.example arriving after evil.example has committed
  // gives Other.
  const Row rows[] = {
      {"no press yet", "https://gw.example/chat", {}, PageKind::Other},
      {"the official page", "https://gw.example/chat", {{true, "https://gw.example"}}, PageKind::Official},
      {"the launcher", "ember://localhost/index.html", {{true, "ember://localhost"}}, PageKind::Launcher},
      {"a frame of the page's origin", "https://gw.example/chat", {{false, "https://gw.example"}},
       PageKind::Official},
      {"a frame of another origin", "https://gw.example/chat", {{false, "https://ads.example"}}, PageKind::Other},
      {"a frame of another official origin", "https://gw.example/chat", {{false, "https://backup.example"}},
       PageKind::Other},
      {"an opaque frame", "https://gw.example/chat", {{false, "null"}}, PageKind::Other},
      {"the page after a frame", "https://gw.example/chat",
       {{false, "https://ads.example"}, {true, "https://gw.example"}}, PageKind::Official},
      {"a frame after the page", "https://gw.example/chat",
       {{true, "https://gw.example"}, {false, "https://ads.example"}}, PageKind::Other},
      {"a late word of the page before", "https://evil.example/", {{true, "https://gw.example"}}, PageKind::Other},
      {"a page of another origin", "https://evil.example/", {{true, "https://evil.example"}}, PageKind::Other},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PageFrames frames;
    // The commit has to come before the presses, since a commit drops whatever press was noted
    // earlier.
    frames.committed(row.top_url);
    for (const auto& press : row.presses) frames.report({Kind::Input, press.top, press.origin});
    EXPECT_EQ(gesture_page(frames, kOfficial), row.expected);
  }
}

TEST(PageFrames, FramesOfAnotherOriginAreNotedUntilTheNextPage) {
  PageFrames frames;
  frames.committed("https://gw.example/chat");
  frames.report({Kind::Document, true, "https://gw.example"});
  frames.report({Kind::Document, false, "https://gw.example"});
  EXPECT_FALSE(frames.foreign_frames());
  frames.report({Kind::Document, false, "https://ads.example"});
  EXPECT_TRUE(frames.foreign_frames());
  frames.report({Kind::Input, true, "https://gw.example"});
  // Even a commit within the same origin clears both notes: the foreign frame and the press
  // belonged to a document that is gone.
  frames.committed("https://gw.example/other");
  EXPECT_FALSE(frames.foreign_frames());
  EXPECT_FALSE(frames.input_in_own_frames()) << "the press was in the page before";
  EXPECT_EQ(frames.top_url(), "https://gw.example/other");
}

TEST(OwnLoads, EachExpectedLoadIsTakenOnceWhileFresh) {
  OwnLoads loads;
  const OwnLoads::Clock::time_point t0{};
  const std::string launcher = "ember://localhost/index.html?reconnect=1";
  loads.expect(launcher, t0);
  // A miss must leave the expected entry in place; the matching take on the next line still finds
  // it. The whole address counts, query included.
  EXPECT_FALSE(loads.take("ember://localhost/index.html?auto_update=1&force=1", t0 + 1ms));
  EXPECT_TRUE(loads.take(launcher, t0 + 1ms));
  EXPECT_FALSE(loads.take(launcher, t0 + 2ms)) << "taken already";

  // Equal addresses are not merged: expecting twice allows two takes.
  loads.expect(launcher, t0);
  loads.expect(launcher, t0);
  EXPECT_TRUE(loads.take(launcher, t0 + 1s));
  EXPECT_TRUE(loads.take(launcher, t0 + 1s)) << "two loads, two navigations";

  // The limit is exclusive: a load whose age equals kValidFor has already expired.
  loads.expect(launcher, t0);
  EXPECT_FALSE(loads.take(launcher, t0 + OwnLoads::kValidFor)) << "a load the engine dropped is forgotten";

  // The loop runs kKept + 1 times, so number 0 is pushed out and number 1 is the oldest left. All
  // share the time t0, so it is the count and not their age that drops the first.
  for (std::size_t i = 0; i <= OwnLoads::kKept; ++i) loads.expect("ember://localhost/" + std::to_string(i), t0);
  EXPECT_FALSE(loads.take("ember://localhost/0", t0)) << "only the newest are kept";
  EXPECT_TRUE(loads.take("ember://localhost/1", t0));
}

}  // namespace
}  // namespace ew
