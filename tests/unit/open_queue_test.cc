#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_open/open_queue.h"
#include "desktop_open/open_text.h"

namespace ew {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// An opener that holds every open until released, recording what it was given.
// The programs of an opening "keep running" until end_all() (as a browser started
// by xdg-open does), unless `ends_at_once`.
struct FakeOpener {
  std::mutex mutex;
  std::condition_variable changed;
  bool open_gate = true;
  bool ends_at_once = true;
  std::vector<std::string> started;
  std::vector<std::string> opened;
  std::vector<OpenQueue::Ended> still_running;

  OpenQueue::Result open(const std::string& url, OpenQueue::Ended ended) {
    std::unique_lock lock(mutex);
    started.push_back(url);
    changed.notify_all();
    changed.wait(lock, [&] { return open_gate; });
    opened.push_back(url);
    if (ends_at_once) {
      if (ended) ended();
    } else {
      still_running.push_back(std::move(ended));
    }
    if (url.ends_with("/fail")) return std::unexpected("Launcher xdg-open failed with exit status: 4");
    return {};
  }
  bool wait_started(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return started.size() >= count; });
  }
  bool wait_opened(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return opened.size() >= count; });
  }
  void hold() {
    std::lock_guard lock(mutex);
    open_gate = false;
  }
  void release() {
    std::lock_guard lock(mutex);
    open_gate = true;
    changed.notify_all();
  }
  void end_all() {
    std::vector<OpenQueue::Ended> ending;
    {
      std::lock_guard lock(mutex);
      ending.swap(still_running);
    }
    for (auto& e : ending)
      if (e) e();
  }
  std::vector<std::string> opened_now() {
    std::lock_guard lock(mutex);
    return opened;
  }
};

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<std::int64_t> ms{0};
  OpenQueue::Clock clock() {
    return [this] { return Time(std::chrono::milliseconds(ms.load())); };
  }
};

std::string url(int i) { return "https://gw.example/" + std::to_string(i); }

// Answers gathered from the workers, awaited by count.
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> got;
  OpenQueue::Done done(std::string name) {
    return [this, name](OpenQueue::Result r) {
      std::lock_guard lock(mutex);
      got.push_back(name + (r ? " ok" : " " + r.error()));
      changed.notify_all();
    };
  }
  bool wait(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return got.size() >= count; });
  }
};

TEST(OpenQueue, PageOpeningsAreTakenUpToTheBoundsAndTheRestDropped) {
  struct Row {
    const char* name;
    PageOpenBounds bounds;
    bool programs_keep_running;
    int submitted;
    int accepted;
  };
  const Row rows[] = {
      {"ten in the window", {4, 10, 10s}, false, 25, 10},
      {"four still running", {4, 10, 10s}, true, 25, 4},
      {"one at a time", {1, 10, 10s}, true, 3, 1},
      {"none", {0, 10, 10s}, false, 2, 0},
      {"fewer than the bounds", {4, 10, 10s}, false, 3, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeOpener opener;
    opener.ends_at_once = !row.programs_keep_running;
    FakeClock clock;
    {
      OpenQueue queue([&](const std::string& u, OpenQueue::Ended e) { return opener.open(u, std::move(e)); },
                      row.bounds, clock.clock());
      int accepted = 0;
      for (int i = 0; i < row.submitted; ++i) {
        if (queue.submit(OpenLane::Page, url(i), nullptr)) ++accepted;
        // Each one is under way before the next comes, as a page's openings are.
        if (accepted > 0) {
          ASSERT_TRUE(opener.wait_opened(static_cast<std::size_t>(accepted)));
        }
      }
      EXPECT_EQ(accepted, row.accepted);
      // In the order asked, the dropped ones never opened.
      std::vector<std::string> want;
      for (int i = 0; i < row.accepted; ++i) want.push_back(url(i));
      EXPECT_EQ(opener.opened_now(), want);
      opener.end_all();
    }
  }
}

TEST(OpenQueue, TheWindowSlidesAndEndedProgramsFreeTheirPlace) {
  FakeOpener opener;
  opener.ends_at_once = false;
  FakeClock clock;
  OpenQueue queue([&](const std::string& u, OpenQueue::Ended e) { return opener.open(u, std::move(e)); },
                  {2, 3, 10s}, clock.clock());
  ASSERT_TRUE(queue.submit(OpenLane::Page, url(0), nullptr));
  ASSERT_TRUE(queue.submit(OpenLane::Page, url(1), nullptr));
  ASSERT_TRUE(opener.wait_opened(2));
  EXPECT_FALSE(queue.submit(OpenLane::Page, url(2), nullptr)) << "two still run";
  opener.end_all();
  ASSERT_TRUE(queue.submit(OpenLane::Page, url(3), nullptr));
  ASSERT_TRUE(opener.wait_opened(3));
  opener.end_all();
  clock.ms = 9999;
  EXPECT_FALSE(queue.submit(OpenLane::Page, url(4), nullptr)) << "three taken in the last ten seconds";
  clock.ms = 10000;
  EXPECT_TRUE(queue.submit(OpenLane::Page, url(5), nullptr)) << "the first two left the window";
  ASSERT_TRUE(opener.wait_opened(4));
  EXPECT_EQ(opener.opened_now(), (std::vector<std::string>{url(0), url(1), url(3), url(5)}));
  opener.end_all();
}

TEST(OpenQueue, TakenPageOpeningsAreDroppedWhenTheRunningBoundFillsBeforeTheirTurn) {
  FakeOpener opener;
  opener.ends_at_once = false;
  opener.hold();
  Answers answers;
  OpenQueue queue([&](const std::string& u, OpenQueue::Ended e) { return opener.open(u, std::move(e)); },
                  {2, 10, 10s});
  // One under way, four waiting: all taken while nothing runs yet.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.submit(OpenLane::Page, url(i), answers.done(url(i))));
  opener.release();
  ASSERT_TRUE(answers.wait(5));
  const std::string full(launcher_text::kQueueFull);
  EXPECT_EQ(answers.got, (std::vector<std::string>{url(0) + " ok", url(1) + " ok", url(2) + " " + full,
                                                   url(3) + " " + full, url(4) + " " + full}));
  opener.end_all();
}

TEST(OpenQueue, TheLaunchersSignInOpenGoesThroughWhileSixteenPageOpeningsWait) {
  FakeOpener page_opener;
  page_opener.hold();
  FakeOpener own_opener;
  OpenQueue queue(
      [&](const std::string& u, OpenQueue::Ended e) {
        return u.find("/auth/login") != std::string::npos ? own_opener.open(u, std::move(e))
                                                          : page_opener.open(u, std::move(e));
      },
      {100, 100, 10s});
  ASSERT_TRUE(queue.submit(OpenLane::Page, url(0), nullptr));
  ASSERT_TRUE(page_opener.wait_started(1));
  for (int i = 1; i <= 16; ++i) ASSERT_TRUE(queue.submit(OpenLane::Page, url(i), nullptr));

  auto sign_in = std::async(std::launch::async, [&] {
    return queue.open_and_wait(OpenLane::Own, "https://gw.example/auth/login?ticket_challenge=x");
  });
  ASSERT_EQ(sign_in.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sign_in.get().has_value());
  EXPECT_TRUE(page_opener.opened_now().empty()) << "no page opening went first";
  page_opener.release();
  ASSERT_TRUE(page_opener.wait_opened(17));
}

TEST(OpenQueue, TheLaunchersOwnOpeningsAreNeitherBoundedNorCounted) {
  FakeOpener opener;
  opener.ends_at_once = false;  // every program keeps running
  FakeClock clock;
  OpenQueue queue([&](const std::string& u, OpenQueue::Ended e) { return opener.open(u, std::move(e)); },
                  {1, 1, 10s}, clock.clock());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(queue.open_and_wait(OpenLane::Own, url(i)).has_value()) << i;
  EXPECT_TRUE(queue.submit(OpenLane::Page, url(5), nullptr)) << "the own openings left the page bound free";
  ASSERT_TRUE(opener.wait_opened(6));
  EXPECT_FALSE(queue.submit(OpenLane::Page, url(6), nullptr));
  EXPECT_TRUE(queue.open_and_wait(OpenLane::Own, url(7)).has_value());
  opener.end_all();
}

TEST(OpenQueue, OpenAndWaitPassesTheAnswerOrTheQueueFullText) {
  FakeOpener opener;
  OpenQueue queue([&](const std::string& u, OpenQueue::Ended e) { return opener.open(u, std::move(e)); }, {1, 10, 10s});
  EXPECT_TRUE(queue.open_and_wait(OpenLane::Page, "https://gw.example/").has_value());
  auto failed = queue.open_and_wait(OpenLane::Own, "https://gw.example/fail");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Launcher xdg-open failed with exit status: 4");

  opener.ends_at_once = false;
  EXPECT_TRUE(queue.open_and_wait(OpenLane::Page, "https://gw.example/held").has_value());
  auto dropped = queue.open_and_wait(OpenLane::Page, "https://gw.example/late");
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error(), launcher_text::kQueueFull);
  opener.end_all();
}

TEST(OpenQueue, AnOpenerThatThrowsBecomesAnAnswerAndFreesItsPlace) {
  OpenQueue queue([](const std::string&, OpenQueue::Ended) -> OpenQueue::Result {
    throw std::runtime_error("no launcher at all");
  }, {1, 10, 10s});
  for (int i = 0; i < 2; ++i) {
    auto result = queue.open_and_wait(OpenLane::Page, "https://gw.example/");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "no launcher at all");
  }
}

}  // namespace
}  // namespace ew
