#include "shell/page_requests/site_policies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ew {
namespace {

TEST(AutoplayRule, OnlyOfficialGatewayPagesPlayWithSound) {
  const std::vector<std::string> official = {"https://gateway.example", "http://127.0.0.1:27802"};
  struct Case {
    const char* url;
    AutoplayRule expected;
  };
  const Case cases[] = {
      {"https://gateway.example/?app_client=1", AutoplayRule::AllowWithSound},
      {"http://127.0.0.1:27802/chat", AutoplayRule::AllowWithSound},
      // The launcher plays nothing; other sites, ports and schemes keep the engine's rule.
      {"ember://localhost/index.html", AutoplayRule::EngineDefault},
      {"http://gateway.example/", AutoplayRule::EngineDefault},
      {"http://127.0.0.1:27803/", AutoplayRule::EngineDefault},
      {"https://video.example/", AutoplayRule::EngineDefault},
      {"about:blank", AutoplayRule::EngineDefault},
      {"", AutoplayRule::EngineDefault},
  };
  for (const auto& c : cases) EXPECT_EQ(autoplay_rule(c.url, official), c.expected) << c.url;
}

}  // namespace
}  // namespace ew
