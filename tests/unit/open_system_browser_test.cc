/*
 * Checks which URLs the command hands to the desktop and how it answers the page. Each test goes
 * through run(), which gives the command a fake launcher and a responder that both write into one
 * Outcome, so the answer and the launches are compared together. The launcher's result comes from
 * the caller, success by default, so a failed launch can be tested without starting a browser.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/open_system_browser.h"

namespace ew {
namespace {

using nlohmann::json;

// If both optionals are empty, the command gave no answer.
struct Outcome {
  std::optional<json> resolved;
  std::optional<std::string> rejected;
  std::vector<std::string> opened;
};

// Runs the command against a launcher that records what it was asked to open.
Outcome run(const json& args, std::expected<void, std::string> launcher = {}) {
  Outcome out;
  AppHandle app;
  app.open_url = [&](const std::string& url) -> std::expected<void, std::string> {
    // Recorded before the result is returned, so a launch that fails still counts as an attempt.
    out.opened.push_back(url);
    return launcher;
  };
  Responder responder([&](json v) { out.resolved = std::move(v); },
                      [&](std::string t) { out.rejected = std::move(t); });
  // The callbacks hold references to the local Outcome, and it is returned right after this call,
  // so the answer must arrive before the command returns.
  run_open_system_browser(args, responder, app);
  return out;
}

TEST(OpenSystemBrowser, OpensTrimmedWebAddressesUnchanged) {
  struct Row {
    std::string url;
    std::string opened;
  } rows[] = {
      {"  https://gw.example/a/b?q=1&r=%20#frag  ", "https://gw.example/a/b?q=1&r=%20#frag"},
      {"https://gw.example/", "https://gw.example/"},
      {"http://Gw.Example/Path/", "http://Gw.Example/Path/"},
      {"\t\n\u00a0\u2003https://gw.example\u3000\u2028", "https://gw.example"},
      {"http://", "http://"},
      {"https://", "https://"},
  };
  for (const auto& row : rows) {
    Outcome out = run(json{{"url", row.url}});
    ASSERT_TRUE(out.resolved.has_value()) << row.url << " rejected: " << out.rejected.value_or("");
    EXPECT_TRUE(out.resolved->is_null()) << out.resolved->dump();  // null, not {}
    // Comparing the whole vector also proves that the launcher ran exactly once.
    EXPECT_EQ(out.opened, std::vector<std::string>{row.opened});
  }
}

TEST(OpenSystemBrowser, RefusesEverythingButHttpAndHttps) {
  for (const char* url : {"", "   ", "\u00a0\u3000", "HTTPS://gw.example", "Http://gw.example",
                          "mailto:a@gw.example", "file:///etc/passwd", "javascript:alert(1)",
                          "gw.example/path", "https:/gw.example", "https:gw.example", "ftp://gw.example",
                          "x https://gw.example"}) {
    Outcome out = run(json{{"url", url}});
    // An empty optional never equals a string, so a command that does not answer fails here too.
    EXPECT_EQ(out.rejected, "Only http:// and https:// URLs are permitted") << url;
    EXPECT_TRUE(out.opened.empty()) << url;
    EXPECT_FALSE(out.resolved.has_value());
  }
}

TEST(OpenSystemBrowser, PassesTheLauncherErrorOnUnchanged) {
  const std::string error = "Launcher xdg-open https://gw.example failed with exit status: 4";
  Outcome out = run(json{{"url", "https://gw.example"}}, std::unexpected(error));
  EXPECT_EQ(out.rejected, error);
  EXPECT_FALSE(out.resolved.has_value());
}

TEST(OpenSystemBrowser, RejectsMissingOrNonTextUrl) {
  // Both failures share this lead; for {"url": 5} the JSON library's own type_error text follows
  // it, so a change in that library's wording shows up here.
  const std::string lead = "invalid args `url` for command `open_system_browser`: ";
  struct Row {
    json args;
    std::string rejected;
  } rows[] = {
      {json::object(), lead + "command open_system_browser missing required key url"},
      {json{{"href", "https://gw.example"}}, lead + "command open_system_browser missing required key url"},
      {json{{"url", 5}}, lead + "[json.exception.type_error.302] type must be string, but is number"},
      {json{{"url", nullptr}}, lead + "[json.exception.type_error.302] type must be string, but is null"},
      {json{{"url", json::object()}}, lead + "[json.exception.type_error.302] type must be string, but is object"},
  };
  for (const auto& row : rows) {
    Outcome out = run(row.args);
    EXPECT_EQ(out.rejected, row.rejected) << row.args.dump();
    EXPECT_TRUE(out.opened.empty());
  }
}

}  // namespace
}  // namespace ew
