#include "update/install/privileged_tools.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <optional>

#include "platform/process.h"
#include "platform/secret.h"
#include "update/install/staging.h"

namespace ew::install_detail {
namespace {

// Keeps the password write to sudo far below a socket buffer, so it never blocks.
constexpr std::size_t kMaxPasswordBytes = 64 * 1024;

constexpr const char* kPasswordPrompt = "Enter your password to install the update:";

// Runs with the client's streams; true only for exit status 0.
bool run_attended(const std::vector<std::string>& args, const InstallStepHook& hook,
                  InstallStep step) {
  if (before(hook, step, args.front())) return false;
  auto pid = spawn_program(args, {});
  if (!pid) return false;
  auto status = wait_for(*pid);
  return status && exited_ok(*status);
}

// A password dialog's answer, if it exits with status 0.
std::optional<Secret> ask_password(const std::vector<std::string>& args,
                                   const InstallStepHook& hook, InstallStep step) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end(fds[0]), write_end(fds[1]);
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.get() < 0) return std::nullopt;
  if (before(hook, step, args.front())) return std::nullopt;
  auto pid = spawn_program(args, {null.get(), write_end.get(), null.get()});
  write_end.reset();
  if (!pid) return std::nullopt;

  Secret raw;
  bool too_long = false;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (raw.size() + static_cast<std::size_t>(n) > kMaxPasswordBytes || !raw.append(buf, n)) {
      too_long = true;
      break;
    }
  }
  sodium_memzero(buf, sizeof buf);
  read_end.reset();
  auto status = wait_for(*pid);
  if (too_long || !status || !exited_ok(*status)) return std::nullopt;
  return clean_password(raw);
}

int send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return 0;
}

// sudo -S -v with the password on its standard input: it only validates, so a sudo
// that needs no password (cached credentials, NOPASSWD) leaves it unread and nothing
// else ever sees it. Its own output is thrown away.
std::expected<bool, std::string> validate_password(const Secret& password, const InstallStepHook& hook) {
  const std::vector<std::string> args = {"sudo", "-S", "-v"};
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail_errno(errno);
  Fd ours(pair[0]), theirs(pair[1]);
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null.get() < 0) return fail_errno(errno);
  if (int err = before(hook, InstallStep::RunSudoWithPassword, args.front())) return fail_errno(err);
  auto pid = spawn_program(args, {theirs.get(), null.get(), null.get()});
  theirs.reset();
  null.reset();
  if (!pid) return fail_errno(pid.error());
  int write_error = send_all(ours.get(), password.data(), password.size());
  if (!write_error) write_error = send_all(ours.get(), "\n", 1);
  ours.reset();
  auto status = wait_for(*pid);
  // A sudo that needs no password may end before the password is written: the
  // write then breaks, and its exit status is the answer.
  if (write_error && write_error != EPIPE && write_error != ECONNRESET) return fail_errno(write_error);
  if (!status) return fail_errno(status.error());
  return exited_ok(*status);
}

// sudo -n with the credentials just validated: the package tool reads the null device
// and its output is thrown away like sudo's.
std::expected<bool, std::string> run_validated(const std::vector<std::string>& args,
                                               const InstallStepHook& hook) {
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null_in.get() < 0 || null_out.get() < 0) return fail_errno(errno);
  if (int err = before(hook, InstallStep::RunSudoNoPrompt, args.front())) return fail_errno(err);
  auto pid = spawn_program(args, {null_in.get(), null_out.get(), null_out.get()});
  if (!pid) return fail_errno(pid.error());
  auto status = wait_for(*pid);
  if (!status) return fail_errno(status.error());
  return exited_ok(*status);
}

}  // namespace

std::expected<void, std::string> run_package_tool(const std::string& tool, const std::string& option,
                                                  const std::string& file,
                                                  const InstallStepHook& hook) {
  if (run_attended({"pkexec", tool, option, file}, hook, InstallStep::RunPkexec)) return {};

  std::optional<Secret> password =
      ask_password({"zenity", "--password", "--title=Authentication Required",
                    std::string("--text=") + kPasswordPrompt},
                   hook, InstallStep::AskZenity);
  if (!password)
    password = ask_password({"kdialog", "--password", kPasswordPrompt}, hook, InstallStep::AskKdialog);
  if (password) {
    auto validated = validate_password(*password, hook);
    password.reset();  // wiped as it is freed
    if (!validated) return std::unexpected(validated.error());
    if (*validated) {
      auto done = run_validated({"sudo", "-n", tool, option, file}, hook);
      if (!done) return std::unexpected(done.error());
      if (*done) return {};
    }
  }

  if (int err = before(hook, InstallStep::RunSudo, "sudo")) return fail_errno(err);
  auto pid = spawn_program({"sudo", tool, option, file}, {});
  if (!pid) return fail_errno(pid.error());
  auto status = wait_for(*pid);
  if (!status) return fail_errno(status.error());
  if (!exited_ok(*status)) return fail(kPackageToolFailed);
  return {};
}

}  // namespace ew::install_detail
