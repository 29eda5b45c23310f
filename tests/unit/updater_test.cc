#include "platform/executable_path.h"
#include "update/updater.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include "../fixtures/update/scripted_server.h"
#include "../fixtures/update/signing.h"

namespace ew {
namespace {

using json = nlohmann::json;
using testing_support::ScriptedServer;
namespace ut = updater_text;

const char* kPubkey = "cHVia2V5";  // not read by the check

UpdaterSettings insecure_settings(std::vector<std::string> endpoints = {}) {
  return UpdaterSettings{std::move(endpoints), kPubkey, true};
}

struct BuildOptions {
  std::string version = "1.1.3";
  std::optional<PackageKind> kind = PackageKind::AppImage;
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<std::filesystem::path> ca_file{};
  std::map<std::string, std::string> env{};  // the whole environment the updater sees
  UpdaterSettings settings = insecure_settings();
  // A broken package body is asked for again; here without the real pauses.
  std::vector<std::chrono::milliseconds> retry_pauses = std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(1));
};

Updater make_updater(const std::vector<std::string>& endpoints, const BuildOptions& o = {}) {
  UpdaterBuilder b(o.settings, o.version);
  EXPECT_TRUE(b.endpoints(endpoints).has_value());
  b.executable_path("/nonexistent/emberwick").package_kind(o.kind);
  if (o.timeout) b.request_timeout(*o.timeout);
  b.retry_pauses(o.retry_pauses);
  if (o.ca_file) b.ca_file(*o.ca_file);
  b.getenv([env = o.env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  return b.build().value();
}

std::string manifest(const char* version, const std::string& url = "https://dl.example/p",
                     const std::string& signature = "c2ln") {
  return json{{"version", version}, {"url", url}, {"signature", signature}}.dump();
}

json answer(int status, const std::string& body = "") { return json{{"status", status}, {"body", body}}; }

// Endpoints /e0, /e1, ... of one scripted server, each giving one of the answers.
std::pair<json, std::vector<std::string>> one_endpoint_per_answer(const std::vector<json>& answers) {
  json routes = json::object();
  std::vector<std::string> endpoints;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    routes["/e" + std::to_string(i)] = {answers[i]};
    endpoints.push_back("/e" + std::to_string(i));
  }
  return {routes, endpoints};
}

// ---- the updater settings ----

TEST(UpdaterSettings, AcceptsHttpsAndInsecureTransportWhenAllowed) {
  EXPECT_TRUE(check_updater_settings({{"https://u.example/latest.json"}, "k", false}).has_value());
  EXPECT_TRUE(check_updater_settings({{"http://127.0.0.1:1/x"}, "k", true}).has_value());
  EXPECT_TRUE(check_updater_settings({{"HTTPS://u.example/latest.json"}, "k", false}).has_value());
}

TEST(UpdaterSettings, RefusesBadEndpoints) {
  struct Case {
    const char* name;
    UpdaterSettings settings;
    std::string error;  // empty: any non-empty text
  } cases[] = {
      {"http endpoint", {{"http://u.example/x"}, "k", false}, std::string(ut::kInsecureEndpoint)},
      {"other scheme", {{"ftp://u.example/x"}, "k", false}, std::string(ut::kInsecureEndpoint)},
      {"one bad among good", {{"https://a.example/x", "http://b.example/x"}, "k", false},
       std::string(ut::kInsecureEndpoint)},
      {"endpoint not a URL", {{"latest.json"}, "k", false}, ""},
      {"endpoint not a URL, insecure allowed", {{"latest.json"}, "k", true}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = check_updater_settings(c.settings);
    ASSERT_FALSE(s.has_value());
    if (c.error.empty()) {
      EXPECT_FALSE(s.error().empty());
      EXPECT_NE(s.error(), ut::kInsecureEndpoint);
    } else {
      EXPECT_EQ(s.error(), c.error);
    }
  }
}

TEST(UpdaterBuilder, ReplacingEndpointsValidatesAndEmptyListsFail) {
  UpdaterBuilder b(UpdaterSettings{{"https://u.example/latest.json"}, "k", false}, "1.1.3");
  b.executable_path("/x");
  auto refused = b.endpoints({"http://127.0.0.1:9/downloads/api/updater/latest.json"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ut::kInsecureEndpoint);
  EXPECT_TRUE(b.build().has_value());  // the previous list is still in place

  ASSERT_TRUE(b.endpoints({}).has_value());
  auto empty = b.build();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), ut::kNoEndpoints);
}

TEST(UpdaterBuilder, FindsTheRunningExecutable) {
  const auto& exe = running_executable_path();
  ASSERT_TRUE(exe.has_value()) << exe.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
  EXPECT_FALSE(std::filesystem::is_symlink(*exe));
}

// ---- request addresses ----

TEST(EndpointAddress, SubstitutesPlaceholdersInBothSpellings) {
  ClientIdentity id;
  id.current_version = parse_semver("1.2.0+7").value();
  id.bundle_word = "appimage";
  EXPECT_EQ(escape_version_for_url("1.2.0+7"), "1.2.0%2B7");
  EXPECT_EQ(escape_version_for_url(std::string("a\x01\x7f\xc3\xa4 b", 7)), "a%01%7F%C3%A4 b");
  EXPECT_EQ(substitute_placeholders("https://h/u/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
                                    "%7B%7Bcurrent_version%7D%7D?kind={{bundle_type}}&t={{target}}",
                                    id),
            "https://h/u/linux/x86_64/1.2.0%2B7?kind=appimage&t=linux");
  id.bundle_word = "unknown";
  EXPECT_EQ(substitute_placeholders("https://h/{{bundle_type}}/{{bundle_type}}", id), "https://h/unknown/unknown");
  EXPECT_EQ(substitute_placeholders("https://h/downloads/api/updater/latest.json", id),
            "https://h/downloads/api/updater/latest.json");
}

TEST(UpdateCheck, RequestsTheSubstitutedAddressWithItsHeaders) {
  ScriptedServer server(json{{"/u/linux/x86_64/1.2.0%2B7?kind=appimage", {answer(204)}}});
  auto updater = make_updater({server.url("/u/{{target}}/{{arch}}/{{current_version}}?kind={{bundle_type}}")},
                              {.version = "1.2.0+7"});
  auto result = updater.check();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->has_value());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["Accept"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], "emberwick-updater/1.2.0+7");
}

// ---- the endpoint loop ----

TEST(UpdateCheck, WalksTheEndpointsByTheirAnswers) {
  const std::string newer = manifest("1.2.0");
  struct Case {
    const char* name;
    std::vector<json> answers;  // one per endpoint, in order
    std::string expect;         // "offer 1.2.0", "none", or the error text
    std::size_t asked;          // paths that saw a request
  } cases[] = {
      {"500 then a newer manifest", {answer(500), answer(200, newer)}, "offer 1.2.0", 2},
      {"204 ends the check", {answer(204), answer(200, newer)}, "none", 1},
      {"not newer", {answer(200, manifest("1.1.3"))}, "none", 1},
      {"bad manifest then a good one", {answer(200, R"({"version": "2.0.0", "url": "https://x/p"})"), answer(200, newer)},
       "offer 1.2.0", 2},
      {"bad manifest then 404", {answer(200, R"({"version": "2.0.0", "url": "https://x/p"})"), answer(404)},
       "the `signature` field was not set on the updater response", 2},
      {"only failures", {answer(404), answer(503)}, std::string(ut::kNoValidRelease), 2},
      {"a body that breaks off ends the check", {json{{"status", 200}, {"body", newer}, {"cut_after", 5}}, answer(200, newer)},
       "any error", 1},
      {"a redirect is followed, not judged", {json{{"status", 302}, {"headers", {{"Location", "/final"}}}}},
       "offer 1.2.0", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [routes, endpoints] = one_endpoint_per_answer(c.answers);
    routes["/final"] = {answer(200, newer)};
    ScriptedServer server(routes);
    for (auto& e : endpoints) e = server.url(e);
    auto result = make_updater(endpoints).check();
    if (c.expect == "none") {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_FALSE(result->has_value());
    } else if (c.expect.starts_with("offer ")) {
      ASSERT_TRUE(result.has_value()) << result.error();
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->version, c.expect.substr(6));
      EXPECT_EQ((*result)->settings.pubkey, kPubkey);
    } else {
      ASSERT_FALSE(result.has_value());
      if (c.expect == "any error") {
        EXPECT_FALSE(result.error().empty());
        EXPECT_NE(result.error(), ut::kNoValidRelease);
      } else {
        EXPECT_EQ(result.error(), c.expect);
      }
    }
    std::set<std::string> asked;
    for (const auto& r : server.requests()) asked.insert(r["path"].get<std::string>());
    EXPECT_EQ(asked.size(), c.asked);
  }
}

TEST(UpdateCheck, KeepsTheConnectionErrorOverALater404) {
  ScriptedServer server(json{{"/missing", {answer(404)}}});
  int port = testing_support::refused_port();
  auto result = make_updater({"http://127.0.0.1:" + std::to_string(port) + "/latest.json", server.url("/missing")})
                    .check();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("port " + std::to_string(port)), std::string::npos) << result.error();
  // The port and the milliseconds of the connection error may hold the digits too.
  const std::string told = std::regex_replace(result.error(), std::regex(R"(port \d+|after \d+ ms)"), "");
  EXPECT_EQ(told.find("404"), std::string::npos) << result.error();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(UpdateCheck, StopsAtOnceOnABodyThatIsNotJson) {
  ScriptedServer server(json{{"/a", {answer(200, "<html>maintenance</html>")}}, {"/b", {answer(200, manifest("9.0.0"))}}});
  auto result = make_updater({server.url("/a"), server.url("/b")}).check();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("parse error"), std::string::npos) << result.error();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(UpdateCheck, FollowsTenRedirectsButNotEleven) {
  json routes = json::object();
  for (int i = 0; i < 11; ++i) {
    routes["/r" + std::to_string(i)] = {json{{"status", i % 2 ? 301 : 307},
                                             {"headers", {{"Location", "/r" + std::to_string(i + 1)}}}}};
  }
  routes["/r11"] = {answer(204)};
  ScriptedServer server(routes);
  auto ten = make_updater({server.url("/r1")}).check();
  ASSERT_TRUE(ten.has_value()) << ten.error();
  EXPECT_FALSE(ten->has_value());
  auto eleven = make_updater({server.url("/r0")}).check();
  ASSERT_FALSE(eleven.has_value());
  EXPECT_FALSE(eleven.error().empty());
}

// nginx's page for a 302, as nearly every server sends one with each redirect.
const std::string kRedirectPage =
    "<html>\r\n<head><title>302 Found</title></head>\r\n<body>\r\n<center><h1>302 Found</h1></center>\r\n"
    "</body>\r\n</html>\r\n";

TEST(Redirects, TheLocationComesFromTheHeadWhateverTheBody) {
  const json newer = answer(200, manifest("2.0.0"));
  auto hop = [](int status, const std::string& location, const std::string& body) {
    return json{{"status", status}, {"headers", {{"Location", location}}}, {"body", body}};
  };
  auto chain = [&](int redirects) {
    json routes = json::object();
    for (int i = 0; i < redirects; ++i) {
      const std::string to = i + 1 == redirects ? "/dir/final" : "/r" + std::to_string(i + 1);
      routes[i == 0 ? "/dir/start" : "/r" + std::to_string(i)] = {hop(i % 2 ? 301 : 302, to, kRedirectPage)};
    }
    return routes;
  };
  struct Case {
    const char* name;
    json routes;  // /dir/start's road to /dir/final
    bool follows;
  } cases[] = {
      {"absolute, no body", json{{"/dir/start", {hop(302, "{origin}/dir/final", "")}}}, true},
      {"absolute, with a page", json{{"/dir/start", {hop(302, "{origin}/dir/final", kRedirectPage)}}}, true},
      {"relative to the host", json{{"/dir/start", {hop(301, "/dir/final", kRedirectPage)}}}, true},
      {"relative to the path", json{{"/dir/start", {hop(307, "final", kRedirectPage)}}}, true},
      {"a page far past what is read of it", json{{"/dir/start", {hop(302, "/dir/final", std::string(2 << 20, 'p'))}}},
       true},
      {"ten in a row", chain(10), true},
      {"eleven in a row", chain(11), false},
  };
  for (const auto& c : cases) {
    for (const bool package : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (package ? ", package" : ", manifest"));
      json routes = c.routes;
      routes["/dir/final"] = {package ? answer(200, "package-bytes") : newer};
      routes["/latest.json"] = {newer};
      auto server = std::make_unique<ScriptedServer>(routes);
      if (!package) {
        auto result = make_updater({server->url("/dir/start")}).check();
        if (c.follows) {
          ASSERT_TRUE(result.has_value()) << result.error();
          ASSERT_TRUE(result->has_value());
          EXPECT_EQ((*result)->version, "2.0.0");
        } else {
          ASSERT_FALSE(result.has_value());
          EXPECT_FALSE(result.error().empty());
        }
      } else {
        auto updater = make_updater({server->url("/latest.json")});
        auto offer = updater.check();
        ASSERT_TRUE(offer.has_value() && offer->has_value());
        UpdateOffer o = **offer;
        o.package_url = server->url("/dir/start");
        std::uint64_t received = 0;
        auto r = updater.download_and_install(o, [&](std::size_t n, std::optional<std::uint64_t>) { received += n; },
                                              [] {});
        ASSERT_FALSE(r.has_value());  // the signature is not a real one
        EXPECT_FALSE(r.error().starts_with("`Download request failed")) << r.error();
        EXPECT_EQ(received, c.follows ? std::string("package-bytes").size() : 0u) << r.error();
      }
      bool final_asked = false;
      for (const auto& q : server->requests()) final_asked |= q["path"] == "/dir/final";
      EXPECT_EQ(final_asked, c.follows);
    }
  }
}

TEST(Redirects, TheNextHopIsResolvedAndNeverLeavesHttps) {
  struct Case {
    const char* from;
    const char* location;
    bool https_only;
    std::string expect;  // the next address, or the start of the refusal
  } cases[] = {
      {"https://a.example/d/p?q=1", "https://b.example/x", true, "https://b.example/x"},
      {"https://a.example/d/p?q=1", "/x/y", true, "https://a.example/x/y"},
      {"https://a.example/d/p?q=1", "y?z=2", true, "https://a.example/d/y?z=2"},
      {"https://a.example/d/p", "../up", true, "https://a.example/up"},
      {"https://a.example/d/p", "//c.example/r", true, "https://c.example/r"},
      {"http://127.0.0.1:9/p", "http://127.0.0.1:9/q", false, "http://127.0.0.1:9/q"},
      {"http://127.0.0.1:9/p", "https://a.example/q", false, "https://a.example/q"},
      {"https://a.example/p", "http://a.example/q", true, std::string(http_text::kRedirectNotHttps)},
      {"https://a.example/p", "http://a.example/q", false, std::string(http_text::kRedirectNotHttps)},
      {"http://127.0.0.1:9/p", "ftp://a.example/q", false, std::string(http_text::kRedirectScheme)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.location);
    auto next = redirect_target(c.from, c.location, c.https_only);
    const std::string got = next ? *next : next.error();
    EXPECT_TRUE(got.starts_with(c.expect)) << got;
  }
}

TEST(UpdateCheck, TheTimeoutCoversTheWholeExchange) {
  // Each answer is quick on its own; together they exceed the limit.
  json routes = json::object();
  for (int i = 0; i < 4; ++i) {
    routes["/s" + std::to_string(i)] = {json{{"status", 302},
                                             {"delay_ms", 150},
                                             {"headers", {{"Location", "/s" + std::to_string(i + 1)}}}}};
  }
  routes["/s4"] = {answer(204)};
  ScriptedServer server(routes);
  auto start = std::chrono::steady_clock::now();
  auto result = make_updater({server.url("/s0")}, {.timeout = std::chrono::milliseconds(400)}).check();
  ASSERT_FALSE(result.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(make_updater({server.url("/s0")}, {.timeout = std::chrono::seconds(5)}).check().has_value());
}

TEST(UpdateCheck, AManifestAnswerIsReadUpToOneMebibyte) {
  const std::size_t bound = updater_text::kMaxManifestBytes;
  // White space after the object is still the same JSON document.
  auto padded = [](std::size_t size) {
    std::string body = manifest("1.2.0");
    body.resize(size, ' ');
    return body;
  };
  const json endless{{"status", 200}, {"body", std::string(4096, ' ')}, {"endless", true}};
  const std::string too_large(ut::kManifestTooLarge);
  struct Case {
    const char* name;
    std::vector<json> answers;  // one per endpoint, in order
    std::string expect;         // "offer 1.2.0" or the error text
  } cases[] = {
      {"an endless body", {endless}, too_large},
      {"just under the bound", {answer(200, padded(bound - 1))}, "offer 1.2.0"},
      {"exactly the bound", {answer(200, padded(bound))}, "offer 1.2.0"},
      {"one byte over, announced", {answer(200, padded(bound + 1))}, too_large},
      {"one byte over, unannounced",
       {json{{"status", 200}, {"body", padded(bound + 1)}, {"content_length", "none"}}}, too_large},
      {"only that endpoint fails", {endless, answer(200, manifest("1.2.0"))}, "offer 1.2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [routes, endpoints] = one_endpoint_per_answer(c.answers);
    ScriptedServer server(routes);
    for (auto& e : endpoints) e = server.url(e);
    const auto start = std::chrono::steady_clock::now();
    auto result = make_updater(endpoints, {.timeout = std::chrono::seconds(60)}).check();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    if (c.expect.starts_with("offer ")) {
      ASSERT_TRUE(result.has_value()) << result.error();
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->version, c.expect.substr(6));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.expect);
    }
  }
}

TEST(UpdateCheck, AnEndlessManifestIsLeftAfterTheBound) {
  ScriptedServer server(json{{"/e", {json{{"status", 200}, {"body", std::string(4096, ' ')}, {"endless", true}}}}});
  auto result = make_updater({server.url("/e")}).check();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ut::kManifestTooLarge);
  // The server notices the client has gone; what it wrote is the bound plus what the
  // sockets held, not a growing body.
  std::vector<json> ended;
  for (int i = 0; i < 100 && (ended = server.endless_answers()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_GE(ended[0]["sent"].get<std::uint64_t>(), ut::kMaxManifestBytes);
  EXPECT_LT(ended[0]["sent"].get<std::uint64_t>(), 64u << 20);
}

// ---- proxies ----

TEST(Proxy, EveryVariableCountsAndLowerCaseWins) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* scheme;
    Env env;
    std::optional<std::string> proxy;
  } cases[] = {
      {"http", {{"HTTP_PROXY", "http://up:1"}}, "http://up:1"},
      {"http", {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}}, "http://low:1"},
      {"https", {{"HTTPS_PROXY", "http://up:2"}}, "http://up:2"},
      {"https", {{"HTTP_PROXY", "http://up:1"}}, std::nullopt},
      {"https", {{"ALL_PROXY", "socks5://all:3"}}, "socks5://all:3"},
      {"http", {{"all_proxy", "http://low-all:3"}, {"ALL_PROXY", "http://all:3"}}, "http://low-all:3"},
      {"http", {{"http_proxy", ""}, {"ALL_PROXY", "http://all:3"}}, "http://all:3"},
      {"http", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto lookup = [&](const std::string& n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(proxy_from_environment(c.scheme, lookup), c.proxy);
  }
}

TEST(Proxy, UpperCaseHttpProxyCarriesTheRequestAndNoProxyBypassesIt) {
  ScriptedServer proxy(json{{"http://updates.invalid/latest.json", {answer(204)}}});
  auto via_proxy = make_updater({"http://updates.invalid/latest.json"}, {.env = {{"HTTP_PROXY", proxy.origin()}}});
  auto result = via_proxy.check();
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(proxy.requests().size(), 1u);

  ScriptedServer direct(json{{"/latest.json", {answer(204)}}});
  std::string dead = "http://127.0.0.1:" + std::to_string(testing_support::refused_port());
  auto bypass = make_updater({direct.url("/latest.json")}, {.env = {{"HTTP_PROXY", dead}, {"NO_PROXY", "127.0.0.1"}}});
  auto bypassed = bypass.check();
  ASSERT_TRUE(bypassed.has_value()) << bypassed.error();
  EXPECT_EQ(direct.requests().size(), 1u);
}

// ---- TLS ----

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(testing_support::make_temp_dir("ew-tls"));
    testing_support::run("sh '" EW_SOURCE_DIR "/tests/fixtures/update/make_tls_certs.sh' '" + dir_->string() + "'");
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  static std::filesystem::path file(const char* name) { return *dir_ / name; }
  static UpdaterSettings secure_settings() { return UpdaterSettings{{}, kPubkey, false}; }
  static std::filesystem::path* dir_;
};
std::filesystem::path* Tls::dir_ = nullptr;

TEST_F(Tls, VerifiesTheChainAndTheHostName) {
  json routes{{"/latest.json", {answer(204)}}};
  ScriptedServer good(routes, testing_support::TlsFiles{file("loopback.pem"), file("loopback.key")});
  ScriptedServer other(routes, testing_support::TlsFiles{file("elsewhere.pem"), file("elsewhere.key")});

  auto trusted = make_updater({good.url("/latest.json")}, {.ca_file = file("ca.pem"), .settings = secure_settings()});
  auto ok = trusted.check();
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_FALSE(ok->has_value());

  auto untrusted = make_updater({good.url("/latest.json")}, {.settings = secure_settings()}).check();
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_FALSE(untrusted.error().empty());

  auto wrong_host =
      make_updater({other.url("/latest.json")}, {.ca_file = file("ca.pem"), .settings = secure_settings()}).check();
  ASSERT_FALSE(wrong_host.has_value());
  EXPECT_NE(wrong_host.error().find("127.0.0.1"), std::string::npos) << wrong_host.error();
  EXPECT_EQ(good.requests().size(), 1u);
  EXPECT_EQ(other.requests().size(), 0u);
}

TEST_F(Tls, WithoutInsecureTransportEveryHopIsHttps) {
  ScriptedServer plain(json{{"/latest.json", {answer(200, manifest("2.0.0"))}}, {"/package", {answer(200, "pkg")}}});
  // libcurl's own refusal of a scheme it was told not to use.
  HttpRequest probe;
  probe.url = plain.url("/nothing");
  probe.https_only = true;
  auto refused = http_get(probe, [](const HttpResponseHead&) { return true; }, [](std::span<const std::uint8_t>) { return true; });
  ASSERT_FALSE(refused.has_value());
  const std::string curl_refusal = refused.error().message;
  ASSERT_FALSE(curl_refusal.empty());

  auto redirect_to = [](const std::string& location) {
    return json{{"status", 302}, {"headers", {{"Location", location}}}, {"body", kRedirectPage}};
  };
  const std::string to_http = std::string(http_text::kRedirectNotHttps);
  struct Case {
    const char* name;
    json tls_routes;
    std::string package;  // empty: judge the manifest request; a path is on the https server
    std::string expect;   // "ok", or the error text
  };
  const json newer = answer(200, manifest("2.0.0"));
  const Case cases[] = {
      {"manifest redirected to http", json{{"/latest.json", {redirect_to(plain.url("/latest.json"))}}}, "",
       to_http + plain.url("/latest.json")},
      {"manifest redirected within https", json{{"/latest.json", {redirect_to("/final")}}, {"/final", {newer}}}, "",
       "ok"},
      {"http package url", json{{"/latest.json", {newer}}}, plain.url("/package"), curl_refusal},
      {"package redirected to http",
       json{{"/latest.json", {newer}}, {"/package", {redirect_to(plain.url("/package"))}}}, "/package",
       to_http + plain.url("/package")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer secure(c.tls_routes, testing_support::TlsFiles{file("loopback.pem"), file("loopback.key")});
    auto updater = make_updater({secure.url("/latest.json")}, {.ca_file = file("ca.pem"), .settings = secure_settings()});
    auto offer = updater.check();
    if (c.package.empty()) {
      EXPECT_EQ(offer ? std::string("ok") : offer.error(), c.expect);
      continue;
    }
    ASSERT_TRUE(offer.has_value() && offer->has_value()) << (offer ? "no offer" : offer.error());
    UpdateOffer o = **offer;
    o.package_url = c.package.starts_with("/") ? secure.url(c.package) : c.package;
    int chunks = 0, verified = 0;
    auto r = updater.download_and_install(o, [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; },
                                          [&] { ++verified; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expect);
    EXPECT_EQ(chunks + verified, 0);
  }
  EXPECT_EQ(plain.requests().size(), 0u) << "a plain-http hop was sent";
}

// ---- download ----

TEST(HttpHelpers, ContentLengthAndReasonPhrases) {
  EXPECT_EQ(parse_content_length("1000000"), 1000000u);
  EXPECT_EQ(parse_content_length("+42"), 42u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"", "+", "++1", "-1", "18446744073709551616", "1 2", "1,2", "0x10", "1\x80"}) {
    EXPECT_EQ(parse_content_length(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(403), "403 Forbidden");
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

class Download : public ::testing::Test {
 protected:
  UpdateOffer offer_for(const std::string& url) {
    auto updater = make_updater({server_->url("/latest.json")});
    auto offer = updater.check();
    EXPECT_TRUE(offer.has_value() && offer->has_value());
    UpdateOffer o = **offer;
    o.package_url = url;
    return o;
  }
  struct Seen {
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    int verified = 0;
  };
  std::expected<void, std::string> run(const json& package_answer, Seen& seen) {
    server_ = std::make_unique<ScriptedServer>(
        json{{"/latest.json", {answer(200, manifest("2.0.0"))}}, {"/package", {package_answer}}});
    auto updater = make_updater({server_->url("/latest.json")});
    return updater.download_and_install(
        offer_for(server_->url("/package")),
        [&](std::size_t n, std::optional<std::uint64_t> total) { seen.chunks.emplace_back(n, total); },
        [&] { ++seen.verified; });
  }
  std::unique_ptr<ScriptedServer> server_;
};

TEST_F(Download, ANon2xxAnswerIsReportedWithItsStatus) {
  for (auto [status, text] : {std::pair{404, "`Download request failed with status: 404 Not Found`"},
                              std::pair{403, "`Download request failed with status: 403 Forbidden`"},
                              std::pair{599, "`Download request failed with status: 599 <unknown status code>`"}}) {
    Seen seen;
    auto r = run(answer(status, "error page"), seen);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), text);
    EXPECT_TRUE(seen.chunks.empty());
    EXPECT_EQ(seen.verified, 0);
  }
}

TEST_F(Download, StreamsChunksWithTheAnnouncedSizeThenVerifies) {
  std::string body(300'000, 'x');
  auto dir = testing_support::make_temp_dir("ew-download");
  testing_support::write_file(dir / "package", body);
  Seen seen;
  auto r = run(json{{"status", 200}, {"body_file", (dir / "package").string()}, {"chunk", 50'000}, {"chunk_delay_ms", 2}},
               seen);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(r.has_value());  // the signature is not a real one
  EXPECT_EQ(seen.verified, 0);
  std::uint64_t sum = 0;
  for (auto [n, total] : seen.chunks) {
    sum += n;
    EXPECT_EQ(total, 300'000u);
  }
  EXPECT_EQ(sum, 300'000u);
  EXPECT_GT(seen.chunks.size(), 1u);
  EXPECT_EQ(server_->requests().back()["headers"]["Accept"], "application/octet-stream");
}

TEST_F(Download, NoSizeWithoutContentLengthAndBrokenTransfersFail) {
  Seen unsized;
  run(json{{"status", 200}, {"body", "abcdef"}, {"content_length", "none"}}, unsized);
  ASSERT_FALSE(unsized.chunks.empty());
  EXPECT_EQ(unsized.chunks[0].second, std::nullopt);

  Seen cut;
  auto r = run(json{{"status", 200}, {"body", std::string(10'000, 'y')}, {"cut_after", 100}}, cut);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(cut.verified, 0);
}

}  // namespace
}  // namespace ew
