#pragma once
// Opens addresses on the desktop in two lanes, each with its own worker. The
// launcher's own openings (sign-in, the download page, the update screen's
// button) never wait behind what pages asked for and are never refused. Openings
// that pages cause are bounded in number and in time, so a flood cannot start
// threads and processes without end; past the bounds they are dropped.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ew {

enum class OpenLane { Own, Page };

struct PageOpenBounds {
  // Desktop programs started for pages' openings that still run.
  std::size_t running = 4;
  // Page openings taken in any `window`.
  std::size_t per_window = 10;
  std::chrono::steady_clock::duration window = std::chrono::seconds(10);
};

class OpenQueue {
 public:
  using Result = std::expected<void, std::string>;
  // Called once, from any thread, when no program the opening started runs any more.
  using Ended = std::function<void()>;
  using Open = std::function<Result(const std::string& url, Ended ended)>;
  using Done = std::function<void(Result)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit OpenQueue(Open open, PageOpenBounds bounds = {}, Clock clock = std::chrono::steady_clock::now);
  OpenQueue(const OpenQueue&) = delete;
  OpenQueue& operator=(const OpenQueue&) = delete;
  // Lets the openings under way finish; the waiting ones are dropped unanswered.
  ~OpenQueue();

  // Queues `url`; `done` (may be empty) gets the answer on the lane's worker. A page
  // opening past the bounds is dropped: false at once, or, when the programs still
  // running fill the bound by the time its turn comes, the queue-full text.
  bool submit(OpenLane lane, std::string url, Done done);

  // submit() and wait for the answer; the queue-full text when it is dropped.
  Result open_and_wait(OpenLane lane, std::string url);

 private:
  struct Request {
    std::string url;
    Done done;
  };
  struct Lane {
    std::deque<Request> waiting;
    std::thread worker;
  };
  // Shared with the `ended` callbacks, which may outlive the queue.
  struct Running {
    std::mutex mutex;
    std::size_t page_programs = 0;
  };

  void work(OpenLane lane);
  Lane& lane(OpenLane which) { return which == OpenLane::Own ? own_ : page_; }

  Open open_;
  PageOpenBounds bounds_;
  Clock clock_;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::chrono::steady_clock::time_point> page_taken_;  // inside the window, oldest first
  bool stopping_ = false;
  Lane own_;
  Lane page_;
};

// What the desktop programs of desktop_open_queue() get: the environment the client was
// started with. Set before the first opening; the queue keeps what it started with.
void set_desktop_environment(std::vector<std::string> environment);

// The process's queue in front of open_url(), started by the first caller; with the
// environment as it is then when none was set.
OpenQueue& desktop_open_queue();

}  // namespace ew
