#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/startup.h"

namespace ew {
namespace {

// Switches LC_NUMERIC to a locale that writes decimal commas, compiling one
// into a private directory when none is installed; restores it afterwards.
class CommaLocale {
 public:
  CommaLocale() : saved_(std::setlocale(LC_NUMERIC, nullptr)) {
    for (const char* name : {"vi_VN.UTF-8", "de_DE.UTF-8"}) {
      if (std::setlocale(LC_NUMERIC, name)) return;
    }
    dir_ = std::filesystem::temp_directory_path() / ("ew-locale-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string command = "localedef -i vi_VN -f UTF-8 '" + (dir_ / "vi_VN.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 && !std::filesystem::exists(dir_ / "vi_VN.UTF-8")) return;
    ::setenv("LOCPATH", dir_.c_str(), 1);
    std::setlocale(LC_NUMERIC, "vi_VN.UTF-8");
  }
  ~CommaLocale() {
    std::setlocale(LC_NUMERIC, saved_.c_str());
    if (!dir_.empty()) {
      ::unsetenv("LOCPATH");
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  bool active() const { return std::string(std::localeconv()->decimal_point) == ","; }

 private:
  std::string saved_;
  std::filesystem::path dir_;
};

TEST(WindowBackground, StyleRuleIsTheSameInEveryLocale) {
  struct Case {
    Rgba color;
    const char* css;
  } cases[] = {
      {{4, 7, 13, 255}, "window { background-color: rgba(4,7,13,1.0000); }"},
      {{255, 0, 128, 128}, "window { background-color: rgba(255,0,128,0.5020); }"},
      {{0, 0, 0, 0}, "window { background-color: rgba(0,0,0,0.0000); }"},
  };
  for (const auto& c : cases) EXPECT_EQ(window_background_css(c.color), c.css);

  CommaLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma could be made";
  for (const auto& c : cases) EXPECT_EQ(window_background_css(c.color), c.css) << "with a decimal comma";
}

}  // namespace
}  // namespace ew
