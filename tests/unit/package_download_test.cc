// The package download on links that break, stall and crawl: the decisions behind a
// resumed request, and whole desktop updates against the local Gateway (real libcurl
// on loopback) with the limits shortened to seconds.
#include "update/package_download.h"

#include "install_test_support.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "../fixtures/update/local_gateway.h"
#include "../fixtures/update/signing.h"
#include "commands/desktop_update.h"

namespace ew {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace dt = desktop_update_text;

// ---- decisions ----

TEST(ResumeDecision, AnswerStatusValidatorAndBytesStaged) {
  const ResumeValidator etag{ResumeValidator::Kind::ETag, "\"v1\""};
  const ResumeValidator date{ResumeValidator::Kind::LastModified, "Sat, 19 Dec 2026 08:00:00 GMT"};
  auto head = [](std::optional<ContentRange> range, std::optional<std::string> etag = std::nullopt,
                 std::optional<std::string> modified = std::nullopt) {
    HttpResponseHead h;
    h.content_range = range;
    h.etag = std::move(etag);
    h.last_modified = std::move(modified);
    return h;
  };
  const ContentRange from_1000{1000, 4999, 5000};
  using S = ResumeStep;
  struct Case {
    const char* name;
    long status;
    std::optional<std::uint64_t> asked_from;  // Range sent from this byte, If-Range naming the validator
    std::optional<ResumeValidator> validator;
    HttpResponseHead head;
    bool asked_again_before;
    ResumeStep expected;
  };
  const Case cases[] = {
      {"first answer", 200, std::nullopt, std::nullopt, head(std::nullopt, "\"v1\""), false, S::StartOver},
      {"first answer refused", 404, std::nullopt, std::nullopt, head(std::nullopt), false, S::Refuse},
      {"416 to a request without Range", 416, std::nullopt, std::nullopt, head(std::nullopt), false, S::Refuse},
      {"partial content nobody asked for, from the start", 206, std::nullopt, std::nullopt,
       head(ContentRange{0, 99, 100}), false, S::StartOver},
      {"partial content nobody asked for, from the middle", 206, std::nullopt, std::nullopt,
       head(ContentRange{50, 99, 100}), false, S::Refuse},
      {"the rest, same ETag", 206, 1000, etag, head(from_1000, "\"v1\""), false, S::Resume},
      {"the rest, no validator in the answer", 206, 1000, etag, head(from_1000), false, S::Resume},
      {"the rest, same date", 206, 1000, date, head(from_1000, std::nullopt, date.value), false, S::Resume},
      {"the rest, an ETag beside the date asked with", 206, 1000, date, head(from_1000, "\"v9\"", date.value), false,
       S::Resume},
      {"the rest of an unknown length", 206, 1000, etag, head(ContentRange{1000, 4999, std::nullopt}, "\"v1\""), false,
       S::Resume},
      {"the server sends it all again", 200, 1000, etag, head(std::nullopt, "\"v2\""), false, S::StartOver},
      {"the server sends it all again, once more", 200, 1000, etag, head(std::nullopt), true, S::StartOver},
      {"a 206 under another ETag", 206, 1000, etag, head(from_1000, "\"v2\""), false, S::AskAgain},
      {"a 206 under another date", 206, 1000, date, head(from_1000, std::nullopt, "Sun, 20 Dec 2026 08:00:00 GMT"),
       false, S::AskAgain},
      {"a 206 from another byte", 206, 1000, etag, head(ContentRange{0, 4999, 5000}, "\"v1\""), false, S::AskAgain},
      {"a 206 without Content-Range", 206, 1000, etag, head(std::nullopt, "\"v1\""), false, S::AskAgain},
      {"416: the package is shorter now", 416, 1000, etag, head(std::nullopt), false, S::AskAgain},
      {"416 after asking again once", 416, 1000, etag, head(std::nullopt), true, S::Refuse},
      {"another ETag after asking again once", 206, 1000, etag, head(from_1000, "\"v2\""), true, S::Refuse},
      {"a server error while resuming", 503, 1000, etag, head(std::nullopt), false, S::Refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_resume({c.status, c.asked_from, c.validator, &c.head, c.asked_again_before, 5000}),
              c.expected);
  }
}

// A resumed answer for a 5000-byte package staged up to byte 1000: only the rest as
// first declared continues it; anything else starts over once, then fails.
TEST(ResumeDecision, HostileRangesStartOverOnceThenFail) {
  const ResumeValidator etag{ResumeValidator::Kind::ETag, "\"v1\""};
  auto answer = [](std::uint64_t first, std::uint64_t last, std::optional<std::uint64_t> complete,
                   std::optional<std::uint64_t> length) {
    HttpResponseHead h;
    h.status = 206;
    h.content_range = ContentRange{first, last, complete};
    h.content_length = length;
    h.etag = "\"v1\"";
    return h;
  };
  struct Case {
    const char* name;
    HttpResponseHead head;
    std::optional<std::uint64_t> declared;
    bool continues;
  };
  const Case cases[] = {
      {"exactly the rest", answer(1000, 4999, 5000, 4000), 5000, true},
      {"the rest, total not said", answer(1000, 4999, std::nullopt, 4000), 5000, true},
      {"the rest, length not said", answer(1000, 4999, 5000, std::nullopt), 5000, true},
      {"longer: a total grown", answer(1000, 9999, 10000, 9000), 5000, false},
      {"longer: past the declared end under the same total", answer(1000, 5999, 5000, 5000), 5000, false},
      {"longer: a body longer than its range", answer(1000, 4999, 5000, 1u << 30), 5000, false},
      {"shorter: ends before the declared end", answer(1000, 2999, 5000, 2000), 5000, false},
      {"shorter: a total shrunk", answer(1000, 2999, 3000, 2000), 5000, false},
      {"shorter: a body shorter than its range", answer(1000, 4999, 5000, 10), 5000, false},
      {"other start, before", answer(0, 4999, 5000, 5000), 5000, false},
      {"other start, after", answer(2000, 4999, 5000, 3000), 5000, false},
      {"other total, same range", answer(1000, 4999, 6000, 4000), 5000, false},
      {"no size declared at first", answer(1000, 4999, 5000, 4000), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_resume({206, 1000, etag, &c.head, false, c.declared}),
              c.continues ? ResumeStep::Resume : ResumeStep::AskAgain);
    EXPECT_EQ(decide_resume({206, 1000, etag, &c.head, true, c.declared}),
              c.continues ? ResumeStep::Resume : ResumeStep::Refuse);
  }
  EXPECT_EQ(download_refused_text(206), "`Download request failed with status: 206 Partial Content`");
}

TEST(ResumeDecision, ValidatorsAndContentRanges) {
  HttpResponseHead h;
  h.etag = "\"abc\"";
  h.last_modified = "Sat, 19 Dec 2026 08:00:00 GMT";
  auto v = resume_validator(h);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->kind, ResumeValidator::Kind::ETag);
  EXPECT_EQ(v->value, "\"abc\"");
  h.etag = "W/\"abc\"";  // a weak ETag may not stand in If-Range
  v = resume_validator(h);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->kind, ResumeValidator::Kind::LastModified);
  // A value with control bytes would carry the server's own headers into the request.
  h.etag = "\"abc\"\rX-Injected: 1";
  h.last_modified = "Sat, 19 Dec 2026 08:00:00 GMT\n";
  EXPECT_FALSE(resume_validator(h).has_value());
  h.last_modified.reset();
  EXPECT_FALSE(resume_validator(h).has_value());

  struct Range {
    const char* text;
    std::optional<std::uint64_t> first, last, complete;
    bool valid;
  } ranges[] = {
      {"bytes 0-99/100", 0, 99, 100, true},
      {"bytes 100-199/*", 100, 199, std::nullopt, true},
      {"bytes 5-5/6", 5, 5, 6, true},
      {"bytes 5-4/6", {}, {}, {}, false},
      {"bytes 0-99/99", {}, {}, {}, false},
      {"bytes */100", {}, {}, {}, false},
      {"items 0-99/100", {}, {}, {}, false},
      {"bytes +0-99/100", {}, {}, {}, false},
      {"bytes 0-99", {}, {}, {}, false},
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.text);
    auto parsed = parse_content_range(r.text);
    ASSERT_EQ(parsed.has_value(), r.valid);
    if (!parsed) continue;
    EXPECT_EQ(parsed->first, *r.first);
    EXPECT_EQ(parsed->last, *r.last);
    EXPECT_EQ(parsed->complete, r.complete);
  }
}

TEST(PackageDigest, LibcryptoAndLibsodiumGiveTheSameHash) {
  PackageDigest fast;
  EXPECT_EQ(fast.engine(), PackageDigest::Engine::Libcrypto) << "libcrypto's BLAKE2b was not found";
  std::string big(1'048'579, '\0');
  randombytes_buf(big.data(), big.size());
  // Around BLAKE2b's 128-byte blocks, and a large input fed in uneven pieces.
  for (const std::string& input : {std::string(), std::string("a"), std::string(127, 'b'), std::string(128, 'c'),
                                   std::string(129, 'd'), big}) {
    SCOPED_TRACE(input.size());
    PackageDigest a(PackageDigest::Engine::Libcrypto), b(PackageDigest::Engine::Libsodium);
    const auto* p = reinterpret_cast<const std::uint8_t*>(input.data());
    for (std::size_t at = 0, step = 1; at < input.size(); at += step, step = step * 3 + 1) {
      const std::size_t n = std::min(step, input.size() - at);
      a.update({p + at, n});
      b.update({p + at, n});
    }
    PackageDigest::Value expected{};
    crypto_generichash(expected.data(), expected.size(), p, input.size(), nullptr, 0);
    EXPECT_EQ(a.finish(), expected);
    EXPECT_EQ(b.finish(), expected);
  }
}

// ---- whole updates on an unsteady link ----

class UnsteadyLink : public ::testing::Test {
 protected:
  static constexpr std::size_t kPackageBytes = 12 << 20;
  static constexpr std::size_t kStallAfter = 2 << 20;
  const std::string kPackagePath = "/downloads/pkg/Emberwick.AppImage";

  void SetUp() override {
    root_ = testing_support::make_temp_dir("ew-unsteady-link");
    for (const char* d : {"key", "app", "tmp", "cache", "home"}) fs::create_directory(root_ / d);
    exe_ = root_ / "app" / "Emberwick.AppImage";
    test::write_file(exe_, old_, 0755);
    // Random bytes: a resume from the wrong byte could not pass the signature.
    package_ = testing_support::this_machine_elf_header();
    package_.resize(kPackageBytes);
    randombytes_buf(package_.data() + 20, package_.size() - 20);
    test::write_file(root_ / "served.AppImage", package_, 0644);
    key_ = std::make_unique<testing_support::SigningKey>(root_ / "key");
    signature_ = key_->sign_b64(package_, "timestamp:1\tversion:2.0.0");
    // Staging goes only to this test's own folders.
    env_.set("TMPDIR", (root_ / "tmp").string());
    env_.set("XDG_CACHE_HOME", (root_ / "cache").string());
    env_.set("HOME", (root_ / "home").string());

    app_.emit = [this](const std::string&, const json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(payload);
    };
    app_.request_restart = [] {};
    app_.current_version = "1.1.3";
    app_.updater = UpdaterSettings{{"https://gw.example/downloads/api/updater/latest.json"}, key_->pubkey_b64(), true};
    app_.appimage = exe_.string();
    options_.package_kind = PackageKind::AppImage;
    options_.restart_delay = milliseconds(0);
    options_.request_timeout = milliseconds(5000);
    options_.stall_timeout = milliseconds(1000);
    options_.retry_pauses = std::vector<milliseconds>(4, milliseconds(50));
  }
  void TearDown() override {
    gateway_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Serves the package (`entry` adds to its package entry) with `switches`.
  void serve(json entry, json switches = json::object()) {
    entry["file"] = (root_ / "served.AppImage").string();
    gateway_ = std::make_unique<testing_support::LocalGateway>(
        json{{"packages", {{"Emberwick.AppImage", entry}}}, {"switches", switches}});
    gateway_->control(json{{"manifest",
                            {{"version", "2.0.0"}, {"url", gateway_->url(kPackagePath)}, {"signature", signature_}}}});
  }

  // The answer: "ok" for an installed update, else the rejection.
  std::string run() {
    std::string outcome = "no answer";
    Responder responder([&](json v) { outcome = v.value("updated", false) ? "ok" : v.dump(); },
                        [&](std::string e) { outcome = std::move(e); });
    run_perform_desktop_update(json{{"serverUrl", gateway_->origin()}}, responder, app_, options_);
    return outcome;
  }

  std::vector<json> downloading() {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& e : events_)
      if (e["state"] == "downloading") out.push_back(e);
    return out;
  }
  bool sent(const std::string& state) {
    std::lock_guard lock(mutex_);
    return std::any_of(events_.begin(), events_.end(), [&](const json& e) { return e["state"] == state; });
  }

  // Progress only ever goes forward, however often the package was asked for.
  void expect_forward_progress(bool whole) {
    const auto seen = downloading();
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 1; i < seen.size(); ++i) {
      EXPECT_GT(seen[i]["percent"].get<int>(), seen[i - 1]["percent"].get<int>()) << seen[i].dump();
      EXPECT_GE(seen[i]["downloadedBytes"].get<std::uint64_t>(), seen[i - 1]["downloadedBytes"].get<std::uint64_t>());
    }
    if (whole) {
      EXPECT_EQ(seen.back()["downloadedBytes"], kPackageBytes);
    }
  }

  // The package requests, once each answer has counted what it sent.
  std::vector<json> package_requests() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto log = gateway_->requests(kPackagePath);
      const bool counted = std::all_of(log.begin(), log.end(), [](const json& r) { return r.contains("sent"); });
      if (counted || Clock::now() > deadline) return log;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  static std::uint64_t total_sent(const std::vector<json>& log) {
    std::uint64_t sum = 0;
    for (const auto& r : log) {
      sum += r.value("sent", std::uint64_t{0});
    }
    return sum;
  }

  // What an update left in the staging locations (the Gateway's own folder aside).
  std::vector<std::string> leftovers() const {
    auto all = test::leftovers(root_ / "tmp", root_ / "cache", exe_);
    std::erase_if(all, [](const std::string& p) { return p.find("/ew-gateway-") != std::string::npos; });
    return all;
  }

  fs::path root_, exe_;
  const std::string old_ = testing_support::fake_elf(4096, 'o');
  std::string package_, signature_;
  std::unique_ptr<testing_support::SigningKey> key_;
  std::unique_ptr<testing_support::LocalGateway> gateway_;
  test::ScopedEnv env_;
  AppHandle app_;
  DesktopUpdateOptions options_;
  std::mutex mutex_;
  std::vector<json> events_;
};

TEST_F(UnsteadyLink, ACutAtHalfIsResumedFromTheBytesStaged) {
  serve(json::object(), json{{kPackagePath, {{"truncateAt", kPackageBytes / 2}, {"times", 1}}}});
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(test::read_file(exe_), package_);
  const auto log = package_requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0]["headers"].contains("Range"));
  EXPECT_EQ(log[1]["headers"]["Range"], "bytes=" + std::to_string(kPackageBytes / 2) + "-");
  EXPECT_TRUE(log[1]["headers"].contains("If-Range"));
  // The package once, and only the half that was lost to the cut after it.
  EXPECT_EQ(total_sent(log), kPackageBytes);
  expect_forward_progress(true);
  EXPECT_EQ(leftovers(), test::kept_beside(exe_));
}

// A server that, asked for the rest, claims a longer package: the package starts over
// without Range, and nothing past its size is written.
TEST_F(UnsteadyLink, AResumedAnswerThatGrowsThePackageStartsItOver) {
  serve(json{{"resumeGrows", 1 << 20}}, json{{kPackagePath, {{"truncateAt", kPackageBytes / 2}, {"times", 1}}}});
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(test::read_file(exe_), package_);
  const auto log = package_requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[1]["headers"].contains("Range"));
  EXPECT_FALSE(log[2]["headers"].contains("Range")) << "the whole package once more";
  expect_forward_progress(true);
  EXPECT_EQ(leftovers(), test::kept_beside(exe_));
}

// A resumed answer sent without a length that runs on past the range it states: the
// package ends at the size first declared, and that end is the download's end.
TEST_F(UnsteadyLink, AResumedAnswerThatRunsPastTheDeclaredSizeIsCutThere) {
  serve(json{{"resumeTrails", 1 << 20}}, json{{kPackagePath, {{"truncateAt", kPackageBytes / 2}, {"times", 1}}}});
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(test::read_file(exe_), package_);
  const auto log = package_requests();
  ASSERT_EQ(log.size(), 2u) << "no further request once the declared size is reached";
  EXPECT_TRUE(log[1]["headers"].contains("Range"));
  expect_forward_progress(true);
  EXPECT_EQ(leftovers(), test::kept_beside(exe_));
}

TEST_F(UnsteadyLink, AServerThatGrowsThePackageTwiceFailsTheUpdate) {
  // Cut twice: the start-over breaks off too, and the second resume gets the same story.
  serve(json{{"resumeGrows", 1 << 20}}, json{{kPackagePath, {{"truncateAt", kPackageBytes / 2}, {"times", 3}}}});
  const std::string outcome = run();
  EXPECT_TRUE(outcome.ends_with("`Download request failed with status: 206 Partial Content`")) << outcome;
  EXPECT_EQ(package_requests().size(), 4u);
  EXPECT_EQ(test::read_file(exe_), old_);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(UnsteadyLink, ACutAtHalfFromAServerThatIgnoresRangeStartsOverFromZero) {
  serve(json{{"ranges", false}}, json{{kPackagePath, {{"truncateAt", kPackageBytes / 2}, {"times", 1}}}});
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(test::read_file(exe_), package_);
  const auto log = package_requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["sent"], kPackageBytes);  // the whole package again
  // The bytes fetched twice are reported once: the page never sees the bar go back.
  expect_forward_progress(true);
  EXPECT_EQ(leftovers(), test::kept_beside(exe_));
}

TEST_F(UnsteadyLink, AStallEndsAnAttemptAndTheNextOneGoesOn) {
  // (stalls, outcome): once the link recovers the update completes; a link that
  // stalls after every 2 MiB runs out of tries with libcurl's text.
  struct Case {
    const char* name;
    json stall;
    bool completes;
  } cases[] = {
      {"one stall", json{{"stallAfter", kStallAfter}, {"times", 1}}, true},
      {"a stall on every answer", json{{"stallAfter", kStallAfter}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    fs::remove_all(exe_.parent_path());
    fs::create_directory(exe_.parent_path());
    test::write_file(exe_, old_, 0755);
    serve(json::object(), json{{kPackagePath, c.stall}});
    const auto started = Clock::now();
    const std::string outcome = run();
    const auto took = Clock::now() - started;
    const auto log = package_requests();
    if (c.completes) {
      EXPECT_EQ(outcome, "ok");
      EXPECT_EQ(test::read_file(exe_), package_);
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[1]["headers"]["Range"], "bytes=" + std::to_string(kStallAfter) + "-");
    } else {
      // libcurl's text for a time limit, after the install stage's lead.
      EXPECT_EQ(outcome, std::string(dt::kInstallFailed) + "Timeout was reached");
      EXPECT_EQ(test::read_file(exe_), old_);
      EXPECT_FALSE(sent("installing"));
      ASSERT_EQ(log.size(), 5u);  // the first request and four more
      for (std::size_t i = 1; i < log.size(); ++i)
        EXPECT_EQ(log[i]["headers"]["Range"], "bytes=" + std::to_string(i * kStallAfter) + "-");
      // Each attempt waited out the stall limit, and not much more (libcurl looks about once a second).
      EXPECT_GE(took, 5 * *options_.stall_timeout);
      EXPECT_LT(took, 5 * (*options_.stall_timeout + std::chrono::seconds(3)));
    }
    expect_forward_progress(c.completes);
    EXPECT_EQ(leftovers(), c.completes ? test::kept_beside(exe_) : std::vector<std::string>{});
  }
}

TEST_F(UnsteadyLink, ASlowSteadyPackageMayTakeLongerThanTheRequestLimit) {
  options_.request_timeout = milliseconds(1000);
  // 12 MiB at 5 MiB a second: more than twice the limit, never silent for long.
  serve(json::object(), json{{kPackagePath, {{"trickleBytesPerSec", 5 << 20}}}});
  const auto started = Clock::now();
  EXPECT_EQ(run(), "ok");
  EXPECT_GT(Clock::now() - started, 2 * options_.request_timeout);
  EXPECT_EQ(test::read_file(exe_), package_);
  EXPECT_EQ(package_requests().size(), 1u);

  // The package's head must still come within the limit; a server that takes longer
  // to answer at all is no break to resume.
  test::write_file(exe_, old_, 0755);
  gateway_->control(json{{"switches", {{kPackagePath, {{"delayMs", 4000}, {"times", 1}}}}}});
  const auto asked = Clock::now();
  EXPECT_EQ(run(), std::string(dt::kInstallFailed) + "Timeout was reached");
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(3));
  EXPECT_EQ(test::read_file(exe_), old_);

  // The manifest keeps the limit over its whole exchange.
  gateway_->control(json{{"switches", {{"/downloads/api/updater/latest.json", {{"trickleBytesPerSec", 100}}}}}});
  const std::string slow_manifest = run();
  EXPECT_TRUE(slow_manifest.starts_with(std::string(dt::kCheckFailed) + "Operation timed out after")) << slow_manifest;
}

// The delta road of an AppImage update lives under the same limits: its control file
// and range answers may be slow but not silent, and a delta that fails ends in the
// whole download within the same run.
TEST_F(UnsteadyLink, TheDeltaRoadKeepsThePackageLimitsAndFallsBackInTheSameRun) {
  constexpr std::size_t kBlock = 2048;  // zsyncmake's below 100 MB
  std::string installed = package_;  // all but every 50th block the same
  for (std::size_t at = kBlock; at < kPackageBytes; at += 50 * kBlock) installed[at] ^= 1;
  testing_support::run("cd '" + root_.string() +
                       "' && zsyncmake -u served.AppImage -o served.AppImage.zsync served.AppImage >/dev/null 2>&1");
  const std::string zsync_path = kPackagePath + ".zsync";
  struct Case {
    const char* name;
    std::string path;  // the answer that misbehaves
    json behaviour;
    milliseconds request_timeout;
    bool by_delta;
  } cases[] = {
      // About 260 KiB of ranges at 150 KiB a second: longer than the request limit.
      {"a slow range answer", kPackagePath, {{"trickleBytesPerSec", 150 << 10}, {"times", 1}}, milliseconds(1000),
       true},
      // A minute's request limit: only the stall limit ends these in time.
      {"a range answer that goes silent", kPackagePath, {{"stallAfter", 1000}, {"times", 1}}, milliseconds(60'000),
       false},
      {"a control file that goes silent", zsync_path, {{"stallAfter", 100}, {"times", 1}}, milliseconds(60'000),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    test::write_file(exe_, installed, 0755);
    options_.request_timeout = c.request_timeout;
    serve(json{{"ranges", "multipart"}}, json{{c.path, c.behaviour}});
    const json entry = {{"url", gateway_->url(kPackagePath)},
                        {"signature", signature_},
                        {"zsync", gateway_->url(zsync_path)}};
    const json control_file = {{"file", (root_ / "served.AppImage.zsync").string()}};
    gateway_->control(json{{"packages", {{"Emberwick.AppImage.zsync", control_file}}},
                           {"manifest", {{"version", "2.0.0"}, {"platforms", {{"linux-x86_64-appimage", entry}}}}}});
    const auto started = Clock::now();
    EXPECT_EQ(run(), "ok");
    const auto took = Clock::now() - started;
    EXPECT_EQ(test::read_file(exe_), package_);
    auto whole = package_requests();
    std::erase_if(whole, [](const json& r) { return r["headers"].contains("Range"); });
    if (c.by_delta) {
      EXPECT_TRUE(whole.empty()) << json(whole).dump();
      EXPECT_GT(took, c.request_timeout);
    } else {
      ASSERT_EQ(whole.size(), 1u);
      EXPECT_EQ(whole[0]["sent"], kPackageBytes);
      EXPECT_LT(took, std::chrono::seconds(15));
    }
    expect_forward_progress(false);
    EXPECT_EQ(downloading().back()["percent"], 94);
    EXPECT_EQ(leftovers(), test::kept_beside(exe_));
  }
}

}  // namespace
}  // namespace ew
