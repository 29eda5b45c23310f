// A command that throws, or whose thread cannot start, answers its caller and leaves
// the process running.
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>

namespace ew {
namespace {

using json = nlohmann::json;

struct Answer {
  std::variant<json, std::string> value;
  std::string text() const { return value.index() == 0 ? "resolved " + std::get<0>(value).dump() : std::get<1>(value); }
};

// Dispatches one call and waits for its answer.
std::string call(const std::string& name, json args, const AppHandle& app, const ThreadStarter& start) {
  auto done = std::make_shared<std::promise<Answer>>();
  auto answer = done->get_future();
  Responder responder([done](json v) { done->set_value({std::move(v)}); },
                      [done](std::string e) { done->set_value({std::move(e)}); });
  EXPECT_TRUE(CommandDispatcher(app, start).dispatch(CommandCall{name, std::move(args), responder}));
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no answer";
  return answer.get().text();
}

TEST(Dispatcher, ExceptionsAndFailedThreadStartsBecomeTheCallsAnswer) {
  const ThreadStarter no_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const ThreadStarter thread = start_detached_thread;
  auto opener_throwing = [](auto make) {
    AppHandle app;
    app.open_url = [make](const std::string&) -> std::expected<void, std::string> { throw make(); };
    return app;
  };
  const json open_args{{"url", "https://gw.example/login"}};
  struct Case {
    const char* name;
    std::string command;
    json args;
    AppHandle app;
    ThreadStarter start;
    std::string expected;
  } cases[] = {
      {"no thread for an update", "perform_desktop_update", json{{"serverUrl", "https://gw.example"}}, AppHandle{},
       no_thread, "`perform_desktop_update` could not be started: Resource temporarily unavailable"},
      {"no thread for the browser", "open_system_browser", open_args, AppHandle{}, no_thread,
       "`open_system_browser` could not be started: Resource temporarily unavailable"},
      {"the opener runs out of memory", "open_system_browser", open_args,
       opener_throwing([] { return std::bad_alloc(); }), thread, "`open_system_browser` failed: out of memory"},
      {"the opener throws", "open_system_browser", open_args,
       opener_throwing([] { return std::runtime_error("no session bus"); }), thread,
       "`open_system_browser` failed: no session bus"},
      {"the capability needs no thread", "get_auto_update_capability", json::object(), AppHandle{}, no_thread,
       "resolved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = call(c.command, c.args, c.app, c.start);
    if (c.expected == "resolved") {
      EXPECT_TRUE(answer.starts_with("resolved ")) << answer;
    } else {
      EXPECT_EQ(answer, c.expected);
    }
  }
}

long vm_size_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

TEST(Dispatcher, AnAllocationFailureUnderAnAddressSpaceLimitIsARejection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator reports a failed allocation instead of throwing";
#else
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // An argument whose copy cannot fit in what is left of the address space.
    json args{{"serverUrl", "https://" + std::string(256u << 20, 'h')}};
    const rlim_t limit = static_cast<rlim_t>(vm_size_kib() + (64 << 10)) << 10;
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    const std::string answer = call("perform_desktop_update", std::move(args), AppHandle{}, start_detached_thread);
    // The process is still here to say so.
    if (::write(fds[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) _exit(4);
    _exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(answer, "`perform_desktop_update` failed: out of memory");
#endif
}

}  // namespace
}  // namespace ew
