#pragma once
// Starting programs (tools and desktop programs found on PATH, or one exact file),
// replacing this process with one, and waiting for them.
#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace ew {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// -1 keeps the client's own stream.
struct Streams {
  int in = -1, out = -1, err = -1;
};


// Found on PATH; the child gets only its three standard streams. The error is an errno value.
std::expected<pid_t, int> spawn_program(const std::vector<std::string>& args, Streams streams);

// `program` itself, no PATH search, with exactly `args` (the program name first) and
// `environment`; `passed` become descriptors 3, 4, ... in that order, every other one
// above the standard streams stays behind. Signals start at their defaults, none
// blocked. The error is an errno value.
std::expected<pid_t, int> spawn_exact(const std::string& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& environment,
                                      const std::vector<int>& passed = {});

// Found on PATH and detached from the client: its own session, the standard streams on
// the null device, none of our descriptors, signals at their defaults, none blocked, and
// exactly `environment`. `args` holds the program name first. The error is an errno value.
std::expected<pid_t, int> spawn_detached(const std::vector<std::string>& args,
                                         const std::vector<std::string>& environment);

// Replaces this process with `program` (no PATH search), exactly `args` (the program
// name first) and `environment`. Descriptors above the standard streams end at the exec,
// except `kept`; no signal stays blocked. Returns only when the exec failed, with its
// errno value; the signal mask is back as it was then, the descriptors stay close-on-exec.
[[nodiscard]] int exec_exact(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& environment, const std::vector<int>& kept);

// The wait status, retried on EINTR.
std::expected<int, int> wait_for(pid_t pid);

bool exited_ok(int status);

}  // namespace ew
