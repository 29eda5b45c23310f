#include "commands/running_update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ew {
namespace {

// A page's promise: what it was settled with.
struct Page {
  std::vector<std::string> answers;
  Responder responder() {
    return Responder([this](nlohmann::json v) { answers.push_back("ok " + v.dump()); },
                     [this](std::string e) { answers.push_back("error " + e); });
  }
};

using Kind = RunningUpdate::Turn::Kind;
const std::string kServer = "https://gw.example/downloads/api/updater/latest.json";

TEST(RunningUpdate, ALaterCallForTheSameServerJoinsTheRunningUpdateAndGetsItsAnswer) {
  // (how the run ends, still running afterwards)
  struct Case {
    nlohmann::json value;  // null: the run fails
    bool running_after;
  };
  const Case cases[] = {
      {nlohmann::json{{"reason", "up_to_date"}, {"updated", false}}, false},
      {nullptr, false},
      // Installed: the restart is coming; no second run may start before it.
      {nlohmann::json{{"installKind", "desktop-installer"}, {"updated", true}, {"version", "1.2.0"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // The pages outlive the update, which may still hold their promises when it goes.
    Page first, reloaded, other, next;
    RunningUpdate update;
    auto turn = update.start_or_join(kServer, first.responder());
    ASSERT_EQ(turn.kind, Kind::Start);
    auto& own = turn.responder;
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(update.running());
    EXPECT_EQ(update.start_or_join(kServer, reloaded.responder()).kind, Kind::Joined);
    EXPECT_TRUE(reloaded.answers.empty());
    // Another server's call is turned away; it is no caller of this run.
    EXPECT_EQ(update.start_or_join("https://other.example/downloads/api/updater/latest.json", other.responder()).kind,
              Kind::Busy);

    if (c.value.is_null()) {
      own->reject("Cài đặt tự động thất bại: x");
    } else {
      own->resolve(c.value);
    }
    std::string expected =
        c.value.is_null() ? "error Cài đặt tự động thất bại: x" : "ok " + c.value.dump();
    EXPECT_EQ(first.answers, std::vector<std::string>{expected});
    EXPECT_EQ(reloaded.answers, std::vector<std::string>{expected});
    EXPECT_EQ(other.answers, std::vector<std::string>{"error command ended without an answer"});
    EXPECT_EQ(update.running(), c.running_after);

    EXPECT_EQ(update.start_or_join(kServer, next.responder()).kind, c.running_after ? Kind::Joined : Kind::Start);
  }
}

TEST(RunningUpdate, ARunThatEndsWithoutAnAnswerFreesTheNextOne) {
  Page first;
  RunningUpdate update;
  { auto own = update.start_or_join(kServer, first.responder()); }
  EXPECT_EQ(first.answers, std::vector<std::string>{"error command ended without an answer"});
  EXPECT_FALSE(update.running());
}

}  // namespace
}  // namespace ew
