#include "update/signature.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <sodium.h>

namespace fs = std::filesystem;
using ew::verify_update_signature;

namespace {

// Runs a program (argv[0] looked up on PATH) and fails the test when it does not exit 0.
void run_ok(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  gchar* out = nullptr;
  gchar* err = nullptr;
  const gboolean ok = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                   nullptr, &out, &err, &status, &error);
  std::string message = error ? error->message : (err ? err : "");
  g_free(out);
  g_free(err);
  if (error) g_error_free(error);
  ASSERT_TRUE(ok) << message;
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << args[0] << ": " << message;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string b64(std::string_view data) {
  gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string s(enc);
  g_free(enc);
  return s;
}

std::string unb64(std::string_view text) {
  gsize len = 0;
  std::string copy(text);
  guchar* dec = g_base64_decode(copy.c_str(), &len);
  std::string s(reinterpret_cast<char*>(dec), len);
  g_free(dec);
  return s;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.push_back(text.substr(start, lf - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines, std::string_view eol = "\n") {
  std::string s;
  for (const auto& l : lines) s += l + std::string(eol);
  return s;
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Key pairs made with minisign for this run; signatures are made on demand.
class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("ew-sig-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* name : {"main", "other"}) {
      run_ok({"minisign", "-G", "-W", "-p", (dir_ / name).string() + ".pub", "-s",
              (dir_ / name).string() + ".key"});
    }
    pubkey_ = b64(read_file(dir_ / "main.pub"));
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Base64 of the signature file minisign writes for `package`.
  static std::string sign(const std::string& package, const std::string& trusted_comment,
                          bool legacy = false, const std::string& key = "main") {
    const fs::path file = dir_ / "package.bin";
    write_file(file, package);
    std::vector<std::string> args = {"minisign", "-S", "-s", (dir_ / key).string() + ".key",
                                     "-m", file.string(), "-x", (dir_ / "package.sig").string(),
                                     "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    run_ok(args);
    return b64(read_file(dir_ / "package.sig"));
  }

  static inline fs::path dir_;
  static inline std::string pubkey_;
};

const std::string kPackage = "\x7f" "ELF pretend program body\n";

struct VersionCase {
  const char* name;
  std::string trusted_comment;
  std::string announced;
  bool require_signed_version;
  std::optional<std::string> error;  // none: accepted
};

TEST_F(SignatureTest, SignedVersionRules) {
  const std::string mismatch_121 =
      "The update was signed for version 1.2.1 but the update endpoint announced version "
      "1.2.0. The endpoint response may have been tampered with to force installing a "
      "different release.";
  const std::string missing =
      "The update signature does not specify the version it was signed for, which "
      "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
      "`requireSignedVersion`.";
  const std::string several =
      "The update signature names more than one version it was signed for. Re-sign and "
      "re-publish this release with a single version field.";
  const std::vector<VersionCase> cases = {
      {"no version field", "timestamp:1700000000\tfile:app.AppImage", "1.2.0", false, {}},
      {"leading v ignored", "timestamp:1700000000\tversion:v1.2.0", "1.2.0", false, {}},
      {"v on both sides", "version:vv1.2.0", "v1.2.0", true, {}},
      {"other version", "timestamp:1700000000\tversion:1.2.1", "1.2.0", false, mismatch_121},
      {"not semver, equal text", "timestamp:1700000000\tversion:build-7", "build-7", false, {}},
      {"not semver, other text", "version:build-7", "build-8", false,
       "The update was signed for version build-7 but the update endpoint announced version "
       "build-8. The endpoint response may have been tampered with to force installing a "
       "different release."},
      {"one side semver", "version:1.2.0", "build-7", false,
       "The update was signed for version 1.2.0 but the update endpoint announced version "
       "build-7. The endpoint response may have been tampered with to force installing a "
       "different release."},
      {"build part counts", "version:1.2.0+1", "1.2.0+2", false,
       "The update was signed for version 1.2.0+1 but the update endpoint announced version "
       "1.2.0+2. The endpoint response may have been tampered with to force installing a "
       "different release."},
      {"two version fields", "version:1.2.0\tversion:9.9.9", "1.2.0", true, several},
      {"an earlier one placed by a file name", "timestamp:1\tfile:a\tversion:1.0.0\tversion:1.2.0", "1.0.0",
       false, several},
      {"field must start the text", "timestamp:1\tfile:version:1.2.1", "1.2.0", true, missing},
      {"required and missing", "timestamp:1700000000", "1.2.0", true, missing},
      {"required and present", "version:1.2.0", "1.2.0", true, {}},
  };
  for (const auto& c : cases) {
    const auto result = verify_update_signature(bytes(kPackage), sign(kPackage, c.trusted_comment),
                                                pubkey_, c.announced, c.require_signed_version);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    }
  }
}

TEST_F(SignatureTest, BothAlgorithmsVerifyAndRejectAChangedByte) {
  for (bool legacy : {false, true}) {
    const std::string sig = sign(kPackage, "timestamp:1700000000", legacy);
    // Make sure minisign wrote the tag we meant to test.
    EXPECT_EQ(unb64(lines_of(unb64(sig)).at(1)).substr(0, 2), legacy ? "Ed" : "ED");
    auto ok = verify_update_signature(bytes(kPackage), sig, pubkey_, "1.0.0", false);
    EXPECT_TRUE(ok) << (legacy ? "Ed: " : "ED: ") << ok.error();

    for (std::size_t at : {std::size_t{0}, kPackage.size() - 1}) {
      std::string changed = kPackage;
      changed[at] ^= 0x01;
      auto bad = verify_update_signature(bytes(changed), sig, pubkey_, "1.0.0", false);
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error(), "The signature verification failed");
    }
    auto shorter = verify_update_signature(bytes(kPackage.substr(1)), sig, pubkey_, "1.0.0", false);
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error(), "The signature verification failed");
  }
}

TEST_F(SignatureTest, EmptyPackageCanBeSigned) {
  const std::string empty;
  for (bool legacy : {false, true})
    EXPECT_TRUE(verify_update_signature(bytes(empty), sign(empty, "t", legacy), pubkey_, "1", false));
}

TEST_F(SignatureTest, TrustedCommentIsBoundToTheSignature) {
  // Swapping in a version field without re-signing must not pass.
  auto lines = lines_of(unb64(sign(kPackage, "timestamp:1700000000\tversion:1.0.0")));
  lines[2] = "trusted comment: timestamp:1700000000\tversion:2.0.0";
  auto result = verify_update_signature(bytes(kPackage), b64(join_lines(lines)), pubkey_,
                                        "2.0.0", true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The signature verification failed");
}

TEST_F(SignatureTest, OtherKeyIsNamedAsSuch) {
  for (bool legacy : {false, true}) {
    auto result = verify_update_signature(bytes(kPackage), sign(kPackage, "t", legacy, "other"),
                                          pubkey_, "1.0.0", false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The signature was created with a different key than the one provided");
  }
  // The built-in key reads as a key too: a signature of ours is only refused for its key id.
  const std::string builtin = read_file(fs::path(EW_SOURCE_DIR) / "native/config/update-public-key.b64");
  auto result = verify_update_signature(bytes(kPackage), sign(kPackage, "t"),
                                        std::string(g_strstrip(std::string(builtin).data())),
                                        "1.0.0", false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The signature was created with a different key than the one provided");
}

TEST_F(SignatureTest, LineEndingsAndKeyComment) {
  const std::string sig = unb64(sign(kPackage, "timestamp:1700000000\tversion:1.0.0"));
  auto key_lines = lines_of(unb64(pubkey_));
  // Comment lines as the packaged tool (55 characters) and the built-in key (56) have them.
  auto key55 = key_lines, key56 = key_lines;
  key55[0] = "untrusted comment: minisign public key 0123456789ABCDEF";
  key56[0] = "untrusted comment: minisign public key: 0123456789ABCDEF";
  ASSERT_EQ(key55[0].size(), 55u);
  ASSERT_EQ(key56[0].size(), 56u);

  struct Case {
    const char* name;
    std::string sig_file, key_file;
  };
  const std::vector<Case> cases = {
      {"as written", sig, unb64(pubkey_)},
      {"CRLF", join_lines(lines_of(sig), "\r\n"), join_lines(key_lines, "\r\n")},
      {"no final line feed", sig.substr(0, sig.size() - 1), key_lines[0] + "\n" + key_lines[1]},
      {"55-character comment", sig, join_lines(key55)},
      {"56-character comment", sig, join_lines(key56)},
      {"extra lines ignored", sig + "trailing junk\n", join_lines(key_lines) + "more\n"},
      // NUL is valid UTF-8 text, though GLib's validator stops at it.
      {"NUL in the untrusted comments", std::string("c\0d\n", 4) + sig.substr(sig.find('\n') + 1),
       std::string("c\0d\n", 4) + key_lines[1] + "\n"},
  };
  for (const auto& c : cases) {
    auto result = verify_update_signature(bytes(kPackage), b64(c.sig_file), b64(c.key_file),
                                          "1.0.0", true);
    EXPECT_TRUE(result) << c.name << ": " << result.error();
  }
}

TEST_F(SignatureTest, MalformedFiles) {
  const std::string sig = unb64(sign(kPackage, "timestamp:1700000000"));
  const auto s = lines_of(sig);
  const auto k = lines_of(unb64(pubkey_));
  const std::string invalid = "Invalid encoding in minisign data";
  const std::string unsupported = "This signature algorithm is not supported by this implementation";

  auto retag = [](const std::string& line, const char* tag) {
    std::string raw = unb64(line);
    raw.replace(0, 2, tag);
    return b64(raw);
  };

  struct Case {
    const char* name;
    std::vector<std::string> sig_lines, key_lines;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"signature line 4 missing", {s[0], s[1], s[2]}, k, invalid},
      {"signature line 3 without prefix", {s[0], s[1], "trusted comment:" + s[2].substr(17), s[3]}, k, invalid},
      {"signature line 2 short", {s[0], s[1].substr(0, 96), s[2], s[3]}, k, invalid},
      {"signature line 2 not Base64", {s[0], "!" + s[1].substr(1), s[2], s[3]}, k, invalid},
      {"signature line 4 too long", {s[0], s[1], s[2], b64(unb64(s[3]) + "x")}, k, invalid},
      {"signature line 2 with space", {s[0], s[1] + " ", s[2], s[3]}, k, invalid},
      {"signature tag", {s[0], retag(s[1], "EX"), s[2], s[3]}, k, unsupported},
      {"signature tag lower case", {s[0], retag(s[1], "ed"), s[2], s[3]}, k, unsupported},
      {"key line 2 missing", s, {k[0]}, invalid},
      {"key line 2 too long", s, {k[0], b64(unb64(k[1]) + "x")}, invalid},
      {"key tag", s, {k[0], retag(k[1], "Ex")}, unsupported},
  };
  for (const auto& c : cases) {
    auto result = verify_update_signature(bytes(kPackage), b64(join_lines(c.sig_lines)),
                                          b64(join_lines(c.key_lines)), "1.0.0", false);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }

  // A key whose tag says prehashed is still a key.
  auto ed_key = verify_update_signature(bytes(kPackage), b64(sig), b64(join_lines({k[0], retag(k[1], "ED")})),
                                        "1.0.0", false);
  EXPECT_TRUE(ed_key) << ed_key.error();
}

TEST_F(SignatureTest, OuterTextsMustBeBase64OfUtf8) {
  const std::string sig = sign(kPackage, "t");
  struct Case {
    const char* name;
    std::string sig_b64, key_b64;
    std::string error_prefix;
  };
  const std::string not_utf8 = b64("untrusted comment: \xff\xfe\nRWQ\n");
  const std::vector<Case> cases = {
      {"key with bad character", sig, "RWQ*" + pubkey_, "Invalid Base64 text: unexpected character at offset 3"},
      {"key without padding", sig, pubkey_.substr(0, pubkey_.size() - 1), "Invalid Base64 text: wrong length or padding"},
      {"key with line feed", sig, pubkey_ + "\n", "Invalid Base64 text: unexpected character at offset "},
      {"signature with bad character", "@" + sig, pubkey_, "Invalid Base64 text: unexpected character at offset 0"},
      {"key not UTF-8", sig, not_utf8, "The signature " + not_utf8 + " could not be decoded, please check if it is a valid base64 string."},
      {"signature not UTF-8", not_utf8, pubkey_, "The signature " + not_utf8 + " could not be decoded, please check if it is a valid base64 string."},
      {"empty key", sig, "", "Invalid encoding in minisign data"},
  };
  for (const auto& c : cases) {
    auto result = verify_update_signature(bytes(kPackage), c.sig_b64, c.key_b64, "1.0.0", false);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << c.name << ": " << result.error();
  }
}

// Throughput against the packaged tool on one 100 MiB file. Run with
// --gtest_also_run_disabled_tests --gtest_filter='*VerifyThroughput*'.
TEST_F(SignatureTest, DISABLED_VerifyThroughput) {
  std::string package(100u << 20, '\0');
  randombytes_buf(package.data(), package.size());
  const fs::path file = dir_ / "big.bin";
  using clock = std::chrono::steady_clock;
  for (bool legacy : {false, true}) {
    const std::string sig = sign(package, "timestamp:1700000000\tversion:1.0.0", legacy);
    write_file(dir_ / "big.sig", unb64(sig));
    write_file(file, package);
    double ours = 1e9, theirs = 1e9;
    for (int round = 0; round < 3; ++round) {
      auto t0 = clock::now();
      auto r = verify_update_signature(bytes(package), sig, pubkey_, "1.0.0", true);
      auto t1 = clock::now();
      ASSERT_TRUE(r) << r.error();
      run_ok({"minisign", "-V", "-q", "-p", (dir_ / "main.pub").string(), "-m", file.string(),
              "-x", (dir_ / "big.sig").string()});
      auto t2 = clock::now();
      ours = std::min(ours, std::chrono::duration<double>(t1 - t0).count());
      theirs = std::min(theirs, std::chrono::duration<double>(t2 - t1).count());
    }
    std::printf("[bench] %s 100 MiB: verify_update_signature %.1f ms (%.0f MiB/s), minisign -V %.1f ms (%.0f MiB/s)\n",
                legacy ? "Ed" : "ED", ours * 1e3, 100 / ours, theirs * 1e3, 100 / theirs);
  }
}

}  // namespace
