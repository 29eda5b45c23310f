#pragma once
// Reading another process's /proc files from a test.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace ew::test {

// A process may exit while its file is read (ESRCH from read); that reads as empty.
inline std::string read_proc_file(const std::filesystem::path& p) {
  std::string text;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace ew::test
