#include "update/curl_library.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ew {
namespace {

TEST(CurlLibrary, ThreadsAskingAtOnceShareOneWorkingTable) {
  constexpr int kThreads = 8;
  std::vector<const CurlLibrary*> seen(kThreads, nullptr);
  std::vector<std::string> errors(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto lib = curl_library();
        if (lib) seen[i] = *lib;
        else errors[i] = lib.error();
      });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(std::set<const CurlLibrary*>(seen.begin(), seen.end()).size(), 1u);
  ASSERT_NE(seen[0], nullptr);
  // Resolved to the real functions, the variadic ones included.
  EXPECT_STREQ(seen[0]->easy_strerror(CURLE_OK), "No error");
  CURL* h = seen[0]->easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(seen[0]->easy_setopt(h, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
  long status = -1;
  EXPECT_EQ(seen[0]->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
  EXPECT_EQ(status, 0);
  seen[0]->easy_cleanup(h);
}

TEST(CurlLibrary, FailedLoadsNameTheLoadersReason) {
  struct Case {
    const char* soname;
    const char* reason_part;  // part of the dynamic loader's own text
  } cases[] = {
      {"libemberwick-absent.so.9", "libemberwick-absent.so.9"},
      // Present, but not libcurl: the first missing function is named.
      {"libm.so.6", "curl_global_init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    auto lib = load_curl_library(c.soname);
    ASSERT_FALSE(lib.has_value());
    EXPECT_TRUE(lib.error().starts_with("libcurl could not be loaded: ")) << lib.error();
    EXPECT_NE(lib.error().find(c.reason_part), std::string::npos) << lib.error();
  }
}

}  // namespace
}  // namespace ew
