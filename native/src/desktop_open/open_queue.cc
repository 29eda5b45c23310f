#include "desktop_open/open_queue.h"

#include <atomic>
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include "desktop_open/launcher.h"
#include "desktop_open/open_text.h"
#include "platform/failure.h"
#include "platform/environment.h"

namespace ew {
namespace {

OpenQueue::Result dropped() { return std::unexpected(std::string(launcher_text::kQueueFull)); }

void deliver(const OpenQueue::Done& done, OpenQueue::Result result) {
  try {
    if (done) done(std::move(result));
  } catch (...) {
    // An answer that cannot be delivered changes nothing here.
  }
}

}  // namespace

OpenQueue::OpenQueue(Open open, PageOpenBounds bounds, Clock clock)
    : open_(std::move(open)), bounds_(bounds), clock_(std::move(clock)) {
  own_.worker = std::thread([this] { work(OpenLane::Own); });
  page_.worker = std::thread([this] { work(OpenLane::Page); });
}

OpenQueue::~OpenQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    own_.waiting.clear();
    page_.waiting.clear();
  }
  wake_.notify_all();
  own_.worker.join();
  page_.worker.join();
}

bool OpenQueue::submit(OpenLane which, std::string url, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (which == OpenLane::Page) {
      {
        std::lock_guard running(running_->mutex);
        if (running_->page_programs >= bounds_.running) return false;
      }
      const auto now = clock_();
      while (!page_taken_.empty() && now - page_taken_.front() >= bounds_.window) page_taken_.pop_front();
      if (page_taken_.size() >= bounds_.per_window) return false;
      page_taken_.push_back(now);
    }
    lane(which).waiting.push_back({std::move(url), std::move(done)});
  }
  wake_.notify_all();
  return true;
}

OpenQueue::Result OpenQueue::open_and_wait(OpenLane which, std::string url) {
  auto answer = std::make_shared<std::promise<Result>>();
  auto future = answer->get_future();
  if (!submit(which, std::move(url), [answer](Result r) { answer->set_value(std::move(r)); })) return dropped();
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The queue went away with the request still waiting.
    return dropped();
  }
}

void OpenQueue::work(OpenLane which) {
  Lane& mine = lane(which);
  for (;;) {
    Request request;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !mine.waiting.empty(); });
      if (stopping_) return;
      request = std::move(mine.waiting.front());
      mine.waiting.pop_front();
    }
    Ended ended;
    if (which == OpenLane::Page) {
      {
        std::lock_guard lock(running_->mutex);
        // Taken while fewer ran; the programs started since fill the bound now.
        if (running_->page_programs >= bounds_.running) {
          deliver(request.done, dropped());
          continue;
        }
        ++running_->page_programs;
      }
      // Counted until the last program of this opening ends, once, whoever reports it.
      ended = [running = running_, once = std::make_shared<std::atomic<bool>>(false)] {
        if (once->exchange(true)) return;
        std::lock_guard lock(running->mutex);
        --running->page_programs;
      };
    }
    Result result;
    try {
      result = open_(request.url, ended);
    } catch (...) {
      result = std::unexpected(describe_exception(std::current_exception()));
      if (ended) ended();
    }
    deliver(request.done, std::move(result));
  }
}

namespace {

struct DesktopEnvironment {
  std::mutex mutex;
  std::optional<std::vector<std::string>> variables;
};

DesktopEnvironment& desktop_environment() {
  static DesktopEnvironment environment;
  return environment;
}

std::vector<std::string> environment_for_desktop() {
  auto& environment = desktop_environment();
  std::lock_guard lock(environment.mutex);
  return environment.variables ? *environment.variables : current_environment();
}

}  // namespace

void set_desktop_environment(std::vector<std::string> environment) {
  auto& desktop = desktop_environment();
  std::lock_guard lock(desktop.mutex);
  desktop.variables = std::move(environment);
}

OpenQueue& desktop_open_queue() {
  // Never destroyed: the process ends with _Exit while a worker may be busy.
  static auto* queue =
      new OpenQueue([env = environment_for_desktop()](const std::string& url, OpenQueue::Ended ended) {
        return open_url(url, env, std::move(ended));
      });
  return *queue;
}

}  // namespace ew
