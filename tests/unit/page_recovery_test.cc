/*
 * Covers what the client loads after a page's web process ends or a page fails to load. Each
 * decision is a plain function: it takes the state and the time and returns a step with the
 * address, a delay and the next state, which the caller must pass into the following call. Ends
 * within a minute are counted, and the third holds the Gateway page back in favour of the
 * launcher. after_commit lifts that hold when a Gateway page commits.
 */
#include "shell/page_recovery.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ew {
namespace {

using namespace std::chrono_literals;

const std::string kReconnect = "ember://localhost/index.html?reconnect=1";
const std::string kUpdate = "ember://localhost/index.html?auto_update=1";
const std::string kChat = "https://gw.example/?app_client=1&app_ver=1.1.3";

TEST(PageRecovery, OneProcessEndBringsThePageBack) {
  const auto now = RecoveryClock::time_point{} + 1000s;
  struct Case {
    const char* name;
    ProcessEnd why;
    PageKind page;
    std::string uri;
    bool update_running;
    std::optional<std::string> load;
  };
  // A running update outranks the page: with kChat on an official page the answer is kUpdate, not
  // kChat. Otherwise the launcher and Gateway pages get their own address back, query included,
  // and whatever else was shown gives way to the launcher. An empty load means nothing is loaded.
  const Case cases[] = {
      {"launcher reloads as it was", ProcessEnd::Crashed, PageKind::Launcher, "ember://localhost/index.html", false,
       "ember://localhost/index.html"},
      {"launcher keeps its query", ProcessEnd::ExceededMemoryLimit, PageKind::Launcher,
       "ember://localhost/index.html?logged_out=1", false, "ember://localhost/index.html?logged_out=1"},
      {"Gateway page reloads the same address", ProcessEnd::Crashed, PageKind::Official, kChat, false, kChat},
      {"any other page: the launcher", ProcessEnd::Crashed, PageKind::Other, "https://other.example/", false,
       kReconnect},
      {"a blank view: the launcher", ProcessEnd::Crashed, PageKind::Other, "", false, kReconnect},
      {"while updating, the update screen", ProcessEnd::Crashed, PageKind::Launcher, "ember://localhost/index.html",
       true, kUpdate},
      {"while updating, even from the Gateway page", ProcessEnd::Crashed, PageKind::Official, kChat, true,
       kUpdate},
      {"the client closing: nothing", ProcessEnd::TerminatedByClient, PageKind::Official, kChat, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty state makes every row a first end, which is why no delay or hold is expected in
    // any of them.
    RecoveryStep step = after_process_end({}, c.why, c.page, c.uri, now, c.update_running);
    EXPECT_EQ(step.load, c.load);
    EXPECT_EQ(step.delay, 0ms);
    EXPECT_FALSE(step.state.gateway_held);
    // An end the client caused itself is not recorded, so it cannot count towards the hold.
    EXPECT_EQ(step.state.ends.size(), c.load ? 1u : 0u);
  }
}

TEST(PageRecovery, TheThirdEndInAMinuteHoldsTheGatewayPageUntilTheUserEnters) {
  auto t = RecoveryClock::time_point{} + 1000s;
  RecoveryState state;
  // Stores the returned state for the next call, as the client has to; without that, every end
  // would look like the first.
  auto end_at = [&](RecoveryClock::time_point when, PageKind page, const std::string& uri) {
    RecoveryStep step = after_process_end(state, ProcessEnd::Crashed, page, uri, when, false);
    state = step.state;
    return step;
  };
  EXPECT_EQ(end_at(t, PageKind::Official, kChat).load, kChat);
  // This commit follows our reload and nothing is held yet, so the recorded end must survive it.
  // If it cleared the list, a page that crashes after each reload would never reach three.
  state = after_commit(state, PageKind::Official);  // our own reload is no entry
  EXPECT_EQ(state.ends.size(), 1u);
  EXPECT_EQ(end_at(t + 20s, PageKind::Official, kChat).load, kChat);

  // Ends at 0, 20 and 59 seconds all lie within one minute, so this is the third. From here an
  // official page leads to the launcher instead of its own address, and only after the delay.
  RecoveryStep third = end_at(t + 59s, PageKind::Official, kChat);
  EXPECT_EQ(third.load, kReconnect);
  EXPECT_EQ(third.delay, kRepeatedEndDelay);
  EXPECT_TRUE(state.gateway_held);

  // On the launcher the hold stays, whatever loads there.
  state = after_commit(state, PageKind::Launcher);
  EXPECT_TRUE(state.gateway_held);
  EXPECT_EQ(end_at(t + 70s, PageKind::Launcher, "ember://localhost/index.html?reconnect=1").load, kReconnect);
  // Ends older than a minute no longer count, but the hold is not lifted by time.
  EXPECT_EQ(end_at(t + 200s, PageKind::Official, kChat).load, kReconnect);
  EXPECT_TRUE(state.gateway_held);

  // The user enters a server: a Gateway page commits while held; the count starts again.
  state = after_commit(state, PageKind::Official);
  EXPECT_FALSE(state.gateway_held);
  EXPECT_TRUE(state.ends.empty());
  // Just one second after the previous end, yet it counts as the first, because the commit emptied
  // the list.
  RecoveryStep after_entry = end_at(t + 201s, PageKind::Official, kChat);
  EXPECT_EQ(after_entry.load, kChat);
  EXPECT_EQ(after_entry.delay, 0ms);
}

TEST(PageRecovery, EndsSpreadOverMoreThanAMinuteNeverHold) {
  RecoveryState state;
  auto t = RecoveryClock::time_point{} + 1000s;
  // At 31 s apart, an end sees the one before it, but the one before that is 62 s old and has
  // dropped out. The list therefore stays at two or fewer however many ends follow.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    RecoveryStep step = after_process_end(state, ProcessEnd::Crashed, PageKind::Official, kChat, t + i * 31s,
                                          false);
    state = step.state;
    EXPECT_EQ(step.load, kChat);
    EXPECT_LE(state.ends.size(), 2u);
  }
  // Exactly 60 s apart is outside the window.
  state = {};
  for (auto at : {0s, 60s, 120s}) {
    state = after_process_end(state, ProcessEnd::Crashed, PageKind::Official, kChat, t + at, false).state;
  }
  EXPECT_FALSE(state.gateway_held);
}

TEST(PageRecovery, RepeatedEndsDuringAnUpdateStayOnTheUpdateScreen) {
  RecoveryState state;
  auto t = RecoveryClock::time_point{} + 1000s;
  RecoveryStep step;
  for (auto at : {0s, 1s, 2s}) {
    // Three ends within two seconds reach the limit, so the delay applies, but the address stays
    // the update screen and does not turn into the reconnect one.
    step = after_process_end(state, ProcessEnd::Crashed, PageKind::Launcher, kUpdate, t + at, true);
    state = step.state;
  }
  EXPECT_EQ(step.load, kUpdate);
  EXPECT_EQ(step.delay, kRepeatedEndDelay);
}

TEST(PageRecovery, OnlyNetworkFailuresOfOfficialPagesLeadToTheLauncher) {
  struct Case {
    PageKind page;
    LoadFailure failure;
    std::optional<std::string> load;
  };
  // Cancelled and policy failures leave the view as it is, even on an official page. A launcher
  // page that fails is not sent to the launcher again, which could otherwise repeat without end.
  const Case cases[] = {
      {PageKind::Official, LoadFailure::Network, kReconnect},
      {PageKind::Official, LoadFailure::Cancelled, std::nullopt},
      {PageKind::Official, LoadFailure::InterruptedByPolicy, std::nullopt},
      {PageKind::Official, LoadFailure::OtherPolicy, std::nullopt},
      {PageKind::Other, LoadFailure::Network, std::nullopt},
      {PageKind::Launcher, LoadFailure::Network, std::nullopt},
  };
  for (const auto& c : cases) {
    // Packs both enum values into one number for the failure message: page 1 with failure 2 would
    // print 12. That stays readable while the failure values are below ten.
    SCOPED_TRACE(static_cast<int>(c.page) * 10 + static_cast<int>(c.failure));
    EXPECT_EQ(after_failed_load(c.page, c.failure), c.load);
  }
}

}  // namespace
}  // namespace ew
