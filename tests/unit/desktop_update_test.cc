#include "commands/desktop_update.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "../fixtures/update/scripted_server.h"
#include "../fixtures/update/signing.h"
#include "commands/dispatcher.h"
#include "platform/main_loop.h"
#include "update/updater.h"

namespace ew {
namespace {

using json = nlohmann::json;
using testing_support::ScriptedServer;
namespace dt = desktop_update_text;
using Clock = std::chrono::steady_clock;

// ---- pure parts ----

TEST(GatewayBaseAddress, TrimsAndChecksTheScheme) {
  const std::pair<const char*, const char*> accepted[] = {
      {"  https://gw.example///  ", "https://gw.example"},
      {"https://gw.example/base/", "https://gw.example/base"},
      {"\u3000\thttp://127.0.0.1:8080\u00a0", "http://127.0.0.1:8080"},
  };
  for (auto [in, out] : accepted) {
    auto base = gateway_base_address(in);
    ASSERT_TRUE(base.has_value()) << in;
    EXPECT_EQ(*base, out);
  }
  for (const char* refused : {"", "   ", "HTTPS://gw.example", "ftp://gw.example", "https://", "https:///",
                              "gw.example", "Https://gw.example"}) {
    auto base = gateway_base_address(refused);
    ASSERT_FALSE(base.has_value()) << refused;
    EXPECT_EQ(base.error(), dt::kInvalidServerUrl);
  }
}

TEST(UpdateEndpointAddress, IsPlainConcatenationThenParsed) {
  EXPECT_EQ(update_endpoint("https://gw.example").value(), "https://gw.example/downloads/api/updater/latest.json");
  EXPECT_EQ(update_endpoint("https://gw.example/base").value(),
            "https://gw.example/base/downloads/api/updater/latest.json");
  auto bad = update_endpoint("https://gw example.com");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), std::string(dt::kInvalidManifestUrl) + parse_url("https://gw example.com/x").error());
}

TEST(DownloadProgressEvents, ReportOnlyWholePercentChanges) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> chunks;
    std::optional<std::uint64_t> total;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> events;  // percent, downloadedBytes
  } cases[] = {
      {"four quarters", {250'000, 250'000, 250'000, 250'000}, 1'000'000,
       {{23, 250'000}, {47, 500'000}, {70, 750'000}, {94, 1'000'000}}},
      {"no size", {250'000, 250'000, 250'000, 250'000}, std::nullopt, {{50, 250'000}}},
      {"zero size counts as none", {10, 10}, 0, {{50, 10}}},
      {"a small first chunk reports 3", {10'000, 990'000}, 1'000'000, {{3, 10'000}, {94, 1'000'000}}},
      {"unchanged percent sends nothing", {1, 1, 1, 1}, 1'000'000, {{3, 1}}},
      {"more than announced stays at 94", {900, 200, 300}, 1000, {{84, 900}, {94, 1100}}},
      // Past the announced size the product saturates; a wrapped one would drop to 60.
      {"no wrap-around on huge counts", {std::uint64_t{1} << 56, std::uint64_t{1} << 56, std::uint64_t{1} << 57},
       std::uint64_t{1} << 57, {{47, std::uint64_t{1} << 56}, {94, std::uint64_t{1} << 57}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadProgress progress;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> seen;
    for (auto n : c.chunks) {
      if (auto payload = count_chunk(progress, n, c.total)) {
        EXPECT_EQ((*payload)["state"], "downloading");
        EXPECT_EQ((*payload)["totalBytes"], c.total.value_or(0));
        EXPECT_EQ((*payload)["detail"], dt::kDetailDownloading);
        seen.emplace_back((*payload)["percent"].get<std::uint32_t>(), (*payload)["downloadedBytes"].get<std::uint64_t>());
      }
    }
    EXPECT_EQ(seen, c.events);
  }
}

TEST(DownloadProgressEvents, PayloadMembersAreWrittenInKeyOrder) {
  EXPECT_EQ(progress_payload("checking", 2, 0, 0, "x").dump(),
            R"({"detail":"x","downloadedBytes":0,"percent":2,"state":"checking","totalBytes":0})");
}

// ---- the command ----

struct Outcome {
  std::variant<json, std::string> answer;
  bool resolved() const { return answer.index() == 0; }
  const json& value() const { return std::get<0>(answer); }
  const std::string& error() const { return std::get<1>(answer); }
};

class DesktopUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::make_temp_dir("ew-desktop-update");
    key_ = std::make_unique<testing_support::SigningKey>(dir_);
    app_.emit = [this](const std::string& name, const json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({name, payload, Clock::now()});
    };
    app_.request_restart = [this] { restarted_.set_value(Clock::now()); };
    // The client's delays are main-loop sources; this loop runs beside the test.
    loop_ = g_main_loop_new(nullptr, FALSE);
    loop_thread_ = std::thread([this] { g_main_loop_run(loop_); });
    app_.run_after = [](std::chrono::milliseconds delay, std::function<void()> fn) {
      run_on_main_after(delay, std::move(fn));
    };
    app_.current_version = "1.1.3";
    app_.updater = UpdaterSettings{{"https://gw.example/downloads/api/updater/latest.json"}, key_->pubkey_b64(), true};
    exe_ = dir_ / "Emberwick.AppImage";
    testing_support::write_file(exe_, testing_support::fake_elf(4096, 'o'));
    std::filesystem::permissions(exe_, std::filesystem::perms(0755));
    app_.appimage = exe_.string();
    options_.package_kind = PackageKind::AppImage;
  }
  void TearDown() override {
    run_on_main([this] { g_main_loop_quit(loop_); });
    loop_thread_.join();
    g_main_loop_unref(loop_);
    std::filesystem::remove_all(dir_);
  }

  Outcome run(const json& args) {
    std::promise<Outcome> done;
    Responder responder([&](json v) { done.set_value({std::move(v)}); },
                        [&](std::string e) { done.set_value({std::move(e)}); });
    run_perform_desktop_update(args, responder, app_, options_);
    return done.get_future().get();
  }

  std::vector<std::string> states() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      EXPECT_EQ(e.name, dt::kEvent);
      out.push_back(e.payload["state"].get<std::string>());
    }
    return out;
  }

  struct Event {
    std::string name;
    json payload;
    Clock::time_point at;
  };
  std::filesystem::path dir_, exe_;
  std::unique_ptr<testing_support::SigningKey> key_;
  AppHandle app_;
  DesktopUpdateOptions options_;
  std::mutex mutex_;
  std::vector<Event> events_;
  std::promise<Clock::time_point> restarted_;
  GMainLoop* loop_ = nullptr;
  std::thread loop_thread_;
};

TEST_F(DesktopUpdate, ArgumentAndAddressErrorsSendNoEvent) {
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json::object(),
       "invalid args `serverUrl` for command `perform_desktop_update`: command perform_desktop_update missing "
       "required key serverUrl"},
      {json{{"serverUrl", "HTTPS://gw.example"}}, std::string(dt::kInvalidServerUrl)},
      {json{{"serverUrl", "ftp://gw.example"}}, std::string(dt::kInvalidServerUrl)},
      {json{{"serverUrl", "https://"}}, std::string(dt::kInvalidServerUrl)},
      {json{{"serverUrl", ""}}, std::string(dt::kInvalidServerUrl)},
      {json{{"serverUrl", "https://gw example.com"}},
       std::string(dt::kInvalidManifestUrl) + parse_url("https://gw example.com").error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto outcome = run(c.args);
    ASSERT_FALSE(outcome.resolved());
    EXPECT_EQ(outcome.error(), c.error);
  }
  EXPECT_TRUE(states().empty());
}

TEST_F(DesktopUpdate, AnHttpGatewayIsRefusedByASecureConfiguration) {
  app_.updater.insecure_transport = false;
  auto outcome = run(json{{"serverUrl", "http://127.0.0.1:9"}});
  ASSERT_FALSE(outcome.resolved());
  EXPECT_EQ(outcome.error(), std::string(dt::kInitFailed) + std::string(updater_text::kInsecureEndpoint));
  EXPECT_EQ(states(), std::vector<std::string>{"checking"});
  std::lock_guard lock(mutex_);
  EXPECT_EQ(events_[0].payload,
            json::parse(R"({"state":"checking","percent":2,"downloadedBytes":0,"totalBytes":0,
                            "detail":"Đang kiểm tra gói cập nhật có chữ ký số Ed25519..."})"));
}

TEST_F(DesktopUpdate, UpToDateAndFailedChecks) {
  ScriptedServer gateway(json{
      {"/ok/downloads/api/updater/latest.json",
       {json{{"status", 200}, {"body", json{{"version", "1.1.3"}, {"url", "https://x/p"}, {"signature", "s"}}.dump()}}}},
      {"/down/downloads/api/updater/latest.json", {json{{"status", 503}}}}});

  auto current = run(json{{"serverUrl", " " + gateway.url("/ok") + "/// "}});
  ASSERT_TRUE(current.resolved()) << current.error();
  EXPECT_EQ(current.value(), json::parse(R"({"updated": false, "reason": "up_to_date"})"));
  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "up_to_date"}));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(events_[1].payload["percent"], 100);
    EXPECT_EQ(events_[1].payload["detail"], dt::kDetailUpToDate);
  }

  auto down = run(json{{"serverUrl", gateway.url("/down")}});
  ASSERT_FALSE(down.resolved());
  EXPECT_EQ(down.error(), std::string(dt::kCheckFailed) + std::string(updater_text::kNoValidRelease));
}

TEST_F(DesktopUpdate, AnEndlessManifestFailsTheCheckStage) {
  ScriptedServer gateway(json{{"/downloads/api/updater/latest.json",
                               {json{{"status", 200}, {"body", std::string(4096, ' ')}, {"endless", true}}}}});
  auto outcome = run(json{{"serverUrl", gateway.origin()}});
  ASSERT_FALSE(outcome.resolved());
  EXPECT_EQ(outcome.error(), "Không thể tải thông tin bản cập nhật: release manifest larger than 1 MiB");
  EXPECT_EQ(states(), std::vector<std::string>{"checking"});
}

class DesktopUpdateInstall : public DesktopUpdate {
 protected:
  std::unique_ptr<ScriptedServer> serve(const std::string& package, const std::string& signature,
                                        int chunk = 65'536, int chunk_delay_ms = 1) {
    testing_support::write_file(dir_ / "served.bin", package);
    // The manifest names the package on the same server, so it is written once the
    // port is known; the server reads body files at request time.
    auto server = std::make_unique<ScriptedServer>(json{
        {"/downloads/api/updater/latest.json", {json{{"status", 200}, {"body_file", (dir_ / "manifest.json").string()}}}},
        {"/pkg", {json{{"status", 200}, {"body_file", (dir_ / "served.bin").string()}, {"chunk", chunk},
                       {"chunk_delay_ms", chunk_delay_ms}}}}});
    testing_support::write_file(dir_ / "manifest.json",
                                json{{"version", "v2.0.0"},
                                     {"platforms",
                                      // The dispatcher's runs read the test program's (missing) package-kind marker.
                                      {{"linux-x86_64-appimage", {{"url", server->url("/pkg")}, {"signature", signature}}},
                                       {"linux-x86_64", {{"url", server->url("/pkg")}, {"signature", signature}}}}}}
                                    .dump());
    return server;
  }
};

TEST_F(DesktopUpdateInstall, InstallsVerifiedPackageAndRestartsAfterTheAnswer) {
  std::string package = testing_support::fake_elf(1'000'000, 'n');
  auto server = serve(package, key_->sign_b64(package, "timestamp:1\tversion:2.0.0"));

  auto outcome = run(json{{"serverUrl", server->origin()}});
  ASSERT_TRUE(outcome.resolved()) << outcome.error();
  EXPECT_EQ(outcome.value(), json::parse(R"({"updated": true, "version": "2.0.0", "installKind": "desktop-installer"})"));

  auto seen = states();
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen.front(), "checking");
  EXPECT_EQ(seen[seen.size() - 2], "installing");
  EXPECT_EQ(seen.back(), "restarting");
  std::uint32_t last = 2;
  Clock::time_point restarting_at;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 1; i + 2 < events_.size(); ++i) {
      const json& p = events_[i].payload;
      EXPECT_EQ(p["state"], "downloading");
      EXPECT_EQ(p["totalBytes"], 1'000'000);
      EXPECT_GT(p["percent"].get<std::uint32_t>(), last);
      last = p["percent"];
    }
    EXPECT_EQ(events_[events_.size() - 3].payload["percent"], 94);
    EXPECT_EQ(events_[events_.size() - 3].payload["downloadedBytes"], 1'000'000);
    EXPECT_EQ(events_[events_.size() - 2].payload["percent"], 97);
    EXPECT_EQ(events_.back().payload["percent"], 100);
    EXPECT_EQ(events_.back().payload["detail"], dt::kDetailRestarting);
    restarting_at = events_.back().at;
  }

  auto restart = restarted_.get_future();
  ASSERT_EQ(restart.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto delay = restart.get() - restarting_at;
  EXPECT_GE(delay, std::chrono::milliseconds(300));
  EXPECT_LT(delay, std::chrono::milliseconds(1500));

  EXPECT_EQ(testing_support::read_file(exe_), package);
  EXPECT_EQ(server->requests().back()["path"], "/pkg");
}

TEST_F(DesktopUpdateInstall, ABadSignatureStopsBeforeInstalling) {
  std::string package = testing_support::fake_elf(200'000, 'n');
  std::filesystem::create_directory(dir_ / "other");
  testing_support::SigningKey other(dir_ / "other");
  auto server = serve(package, other.sign_b64(package, "timestamp:1"));

  auto outcome = run(json{{"serverUrl", server->origin()}});
  ASSERT_FALSE(outcome.resolved());
  EXPECT_TRUE(outcome.error().starts_with(dt::kInstallFailed)) << outcome.error();
  EXPECT_GT(outcome.error().size(), dt::kInstallFailed.size());
  auto seen = states();
  EXPECT_EQ(seen.back(), "downloading");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "installing"), 0);
  EXPECT_EQ(testing_support::read_file(exe_), testing_support::fake_elf(4096, 'o'));
  EXPECT_EQ(restarted_.get_future().wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
}

TEST_F(DesktopUpdateInstall, ACallDuringARunJoinsItOnlyWhenItHoldsAndNamesTheSameServer) {
  std::string package = testing_support::fake_elf(1'000'000, 'n');
  // A slow package, so that the first run is still downloading when the other calls come.
  auto server = serve(package, key_->sign_b64(package, "timestamp:1\tversion:2.0.0"), 50'000, 40);
  const CommandDispatcher dispatcher(app_);
  auto call = [&](json args) {
    auto done = std::make_shared<std::promise<Outcome>>();
    Responder responder([done](json v) { done->set_value({std::move(v)}); },
                        [done](std::string e) { done->set_value({std::move(e)}); });
    EXPECT_TRUE(dispatcher.dispatch(CommandCall{std::string(dt::kCommand), std::move(args), responder}));
    return done->get_future();
  };

  auto first = call(json{{"serverUrl", server->origin()}});
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  auto downloading = [&] {
    auto seen = states();
    return std::count(seen.begin(), seen.end(), "downloading") > 0;
  };
  while (!downloading() && Clock::now() < deadline &&
         first.wait_for(std::chrono::milliseconds(5)) == std::future_status::timeout) {
  }
  ASSERT_TRUE(downloading()) << (first.wait_for(std::chrono::seconds(0)) == std::future_status::ready
                                     ? first.get().error()
                                     : "no answer");

  // Each bad or foreign call gets its own refusal at once, the run going on.
  struct Case {
    json args;
    std::string error;
  } refused[] = {
      {json::object(),
       "invalid args `serverUrl` for command `perform_desktop_update`: command perform_desktop_update missing "
       "required key serverUrl"},
      {json{{"serverUrl", "ftp://x"}}, std::string(dt::kInvalidServerUrl)},
      {json{{"serverUrl", 7}}, ""},
      {json{{"serverUrl", "http://127.0.0.1:9"}}, "Không thể khởi tạo trình cập nhật: an update is already in progress"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args.dump());
    auto answer = call(c.args);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto outcome = answer.get();
    ASSERT_FALSE(outcome.resolved());
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.error().starts_with("invalid args `serverUrl` for command `perform_desktop_update`: "))
          << outcome.error();
    } else {
      EXPECT_EQ(outcome.error(), c.error);
    }
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered after the run";
  }
  // The same server, spelled with a trailing slash, joins and gets the run's answer.
  auto same = call(json{{"serverUrl", " " + server->origin() + "/"}});
  EXPECT_TRUE(dispatcher.update_running());

  auto done = first.get();
  ASSERT_TRUE(done.resolved()) << done.error();
  EXPECT_EQ(done.value()["version"], "2.0.0");
  ASSERT_EQ(same.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto joined = same.get();
  ASSERT_TRUE(joined.resolved()) << joined.error();
  EXPECT_EQ(joined.value(), done.value());
  auto seen = states();
  // One run's events, with a single "checking"; one download.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "checking"), 1);
  EXPECT_EQ(seen.back(), "restarting");
  EXPECT_EQ(testing_support::read_file(exe_), package);
  std::size_t package_requests = 0;
  for (const auto& r : server->requests()) package_requests += r["path"] == "/pkg";
  EXPECT_EQ(package_requests, 1u);
  EXPECT_EQ(restarted_.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(DesktopUpdate, AFailedOrFinishedCheckFreesTheDispatcherForTheNextRun) {
  ScriptedServer gateway(json{{"/downloads/api/updater/latest.json", {json{{"status", 503}}}}});
  const CommandDispatcher dispatcher(app_);
  for (int i = 0; i < 2; ++i) {
    auto done = std::make_shared<std::promise<Outcome>>();
    Responder responder([done](json v) { done->set_value({std::move(v)}); },
                        [done](std::string e) { done->set_value({std::move(e)}); });
    // Another server each time: a run still counted as under way would turn the second away.
    dispatcher.dispatch(CommandCall{std::string(dt::kCommand),
                                    json{{"serverUrl", gateway.origin() + (i ? "/" : "")}}, responder});
    auto outcome = done->get_future().get();
    ASSERT_FALSE(outcome.resolved());
    EXPECT_EQ(outcome.error(), std::string(dt::kCheckFailed) + std::string(updater_text::kNoValidRelease));
    EXPECT_FALSE(dispatcher.update_running());
  }
}

}  // namespace
}  // namespace ew
