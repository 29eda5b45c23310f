#include "update/manifest.h"

#include <gtest/gtest.h>

namespace ew {
namespace {

namespace mt = manifest_text;

ClientIdentity identity(const char* version, std::optional<PackageKind> kind = PackageKind::AppImage) {
  ClientIdentity id;
  id.current_version = parse_semver(version).value();
  id.bundle_word = bundle_word(kind);
  return id;
}

const char* kEntryA = R"({"url": "https://dl.example/a.AppImage.tar.gz", "signature": "sigA"})";
const char* kEntryB = R"({"url": "https://dl.example/b.tar.gz", "signature": "sigB"})";

std::string table(std::initializer_list<std::pair<const char*, const char*>> entries,
                  const char* version = "v1.0.0") {
  std::string out = std::string(R"({"version": ")") + version + R"(", "platforms": {)";
  bool first = true;
  for (const auto& [key, entry] : entries) {
    if (!first) out += ", ";
    first = false;
    out += std::string("\"") + key + "\": " + entry;
  }
  return out + "}}";
}

TEST(PlatformKeys, DependOnTheBundleWord) {
  EXPECT_EQ(platform_keys(identity("1.0.0", PackageKind::AppImage)),
            (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
  EXPECT_EQ(platform_keys(identity("1.0.0", PackageKind::Deb)),
            (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  EXPECT_EQ(platform_keys(identity("1.0.0", PackageKind::Nsis)),
            (std::vector<std::string>{"linux-x86_64-nsis", "linux-x86_64"}));
  EXPECT_EQ(platform_keys(identity("1.0.0", PackageKind::Pacman)), (std::vector<std::string>{"linux-x86_64"}));
  EXPECT_EQ(platform_keys(identity("1.0.0", std::nullopt)), (std::vector<std::string>{"linux-x86_64"}));
}

struct OfferCase {
  const char* name;
  std::string body;
  const char* current;
  std::optional<PackageKind> kind;
  const char* version;  // offered version, or nullptr for no update
  const char* url;
};

TEST(JudgeManifest, OffersNewerReleasesWithTheRightPackage) {
  const OfferCase cases[] = {
      {"single form", R"({"version": "1.0.0", "url": "https://dl.example/p", "signature": "s"})", "0.9.0",
       PackageKind::AppImage, "1.0.0", "https://dl.example/p"},
      {"name instead of version", R"({"name": "2.0.0", "url": "https://dl.example/p", "signature": "s"})",
       "1.9.0", PackageKind::AppImage, "2.0.0", "https://dl.example/p"},
      {"fallback key when the bundle key is absent", table({{"linux-x86_64", kEntryB}}), "0.9.0",
       PackageKind::AppImage, "1.0.0", "https://dl.example/b.tar.gz"},
      {"bundle key wins", table({{"linux-x86_64", kEntryB}, {"linux-x86_64-appimage", kEntryA}}), "0.9.0",
       PackageKind::AppImage, "1.0.0", "https://dl.example/a.AppImage.tar.gz"},
      {"leading v characters stripped", table({{"linux-x86_64", kEntryB}}, "vv1.0.0"), "0.9.0",
       PackageKind::AppImage, "1.0.0", "https://dl.example/b.tar.gz"},
      {"table form ignores a top-level url without signature",
       R"({"version": "1.0.0", "url": "https://dl.example/top", "platforms": {"linux-x86_64": )" +
           std::string(kEntryB) + "}}",
       "0.9.0", PackageKind::AppImage, "1.0.0", "https://dl.example/b.tar.gz"},
      {"null notes, date and platforms",
       R"({"version": "1.0.0", "notes": null, "pub_date": null, "platforms": null, "url": "https://dl.example/p", "signature": "s"})",
       "0.9.0", PackageKind::AppImage, "1.0.0", "https://dl.example/p"},
      {"unknown members ignored",
       R"({"version": "1.0.0", "url": "https://dl.example/p", "signature": "s", "extra": {"a": 1, "a": 2}})",
       "0.9.0", PackageKind::AppImage, "1.0.0", "https://dl.example/p"},
      {"pre-release is older than its release", table({{"linux-x86_64", kEntryB}}, "1.2.0-beta.1"), "1.2.0",
       PackageKind::AppImage, nullptr, nullptr},
      {"release is newer than its pre-release", table({{"linux-x86_64", kEntryB}}, "1.2.0"), "1.2.0-beta.1",
       PackageKind::AppImage, "1.2.0", "https://dl.example/b.tar.gz"},
      {"newer build", table({{"linux-x86_64", kEntryB}}, "1.2.0+2"), "1.2.0+1", PackageKind::AppImage,
       "1.2.0+2", "https://dl.example/b.tar.gz"},
      {"same version", table({{"linux-x86_64", kEntryB}}, "1.2.0"), "1.2.0", PackageKind::AppImage, nullptr,
       nullptr},
      {"older version", table({{"linux-x86_64", kEntryB}}, "1.1.0"), "1.2.0", PackageKind::AppImage, nullptr,
       nullptr},
      {"platform key twice: the last counts",
       R"({"version": "1.0.0", "platforms": {"linux-x86_64": )" + std::string(kEntryA) + R"(, "linux-x86_64": )" +
           kEntryB + "}}",
       "0.9.0", PackageKind::AppImage, "1.0.0", "https://dl.example/b.tar.gz"},
      {"ignored members twice, at the top and in an entry",
       R"({"version": "1.0.0", "size": 1, "size": 2, "platforms": {"linux-x86_64": {"url": "https://dl.example/p", )"
       R"("signature": "s", "sha256": "a", "sha256": "b"}}})",
       "0.9.0", PackageKind::AppImage, "1.0.0", "https://dl.example/p"},
      {"not newer: a missing platform does not matter", table({{"linux-aarch64", kEntryB}}, "1.0.0"), "1.0.0",
       PackageKind::AppImage, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = judge_manifest(c.body, identity(c.current, c.kind));
    ASSERT_TRUE(result.has_value()) << result.error();
    if (!c.version) {
      EXPECT_FALSE(result->has_value());
      continue;
    }
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->version, c.version);
    EXPECT_EQ((*result)->package_url, c.url);
    EXPECT_EQ((*result)->current_version, c.current);
  }
}

TEST(JudgeManifest, KeepsDateNotesSignatureAndTheRawDocument) {
  std::string body =
      R"({"version": "1.4.0", "notes": "Sửa lỗi", "pub_date": "2024-05-01T12:00:00Z", "platforms": {"linux-x86_64-appimage": )" +
      std::string(kEntryA) + "}}";
  auto result = judge_manifest(body, identity("1.1.3"));
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  const UpdateOffer& offer = **result;
  EXPECT_EQ(offer.signature, "sigA");
  EXPECT_EQ(offer.notes, "Sửa lỗi");
  ASSERT_TRUE(offer.date.has_value());
  EXPECT_EQ(offer.date->utc.time_since_epoch(), std::chrono::seconds{1714564800});
  EXPECT_EQ(offer.raw_manifest, nlohmann::json::parse(body));

  // Dates far from today, the zero time of common server languages among them, are read.
  const std::pair<const char*, std::int64_t> far[] = {
      {"0001-01-01T00:00:00Z", -62135596800}, {"9999-12-31T23:59:59Z", 253402300799}, {"1600-03-01T00:00:00Z", -11670912000}};
  for (const auto& [date, unix_s] : far) {
    SCOPED_TRACE(date);
    auto far_offer = judge_manifest(std::string(R"({"version": "1.4.0", "pub_date": ")") + date +
                                        R"(", "url": "https://dl.example/p", "signature": "s"})",
                                    identity("1.1.3"));
    ASSERT_TRUE(far_offer.has_value()) << far_offer.error();
    ASSERT_TRUE(far_offer->has_value());
    ASSERT_TRUE((*far_offer)->date.has_value());
    EXPECT_EQ((*far_offer)->date->utc.time_since_epoch(), std::chrono::seconds{unix_s});
  }
}

TEST(JudgeManifest, CarriesTheControlFileOfTheChosenEntryWhenItsAddressReads) {
  // A delta update is only a speed-up: a `zsync` member that does not read is passed over.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"("https://dl.example/a.AppImage.zsync")", "https://dl.example/a.AppImage.zsync"},
      {R"("relative.zsync")", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    const std::string entry =
        std::string(R"({"url": "https://dl.example/a.AppImage", "signature": "s", "zsync": )") + value + "}";
    auto result = judge_manifest(table({{"linux-x86_64-appimage", entry.c_str()}, {"linux-x86_64", kEntryB}}),
                                 identity("0.9.0"));
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->package_url, "https://dl.example/a.AppImage");
    EXPECT_EQ((*result)->zsync_url, want);
  }
  // Another entry's control file never goes with the chosen package.
  const std::string other = R"({"url": "https://dl.example/b", "signature": "s", "zsync": "https://dl.example/b.zsync"})";
  auto deb = judge_manifest(table({{"linux-x86_64-deb", kEntryA}, {"linux-x86_64", other.c_str()}}),
                            identity("0.9.0", PackageKind::Deb));
  ASSERT_TRUE(deb.has_value() && deb->has_value());
  EXPECT_EQ((*deb)->zsync_url, std::nullopt);
}

TEST(JudgeManifest, ReportsManifestErrors) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<PackageKind> kind;
    std::string error;  // exact, or a prefix when `prefix`
    bool prefix = false;
  } cases[] = {
      {"no signature", R"({"version": "1.0.0", "url": "https://dl.example/p"})", PackageKind::AppImage,
       std::string(mt::kSignatureNotSet)},
      {"no url checked first", R"({"version": "1.0.0"})", PackageKind::AppImage, std::string(mt::kUrlNotSet)},
      {"no platform entry (AppImage build)", table({{"linux-aarch64", kEntryB}}), PackageKind::AppImage,
       "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
       "response `platforms` object"},
      {"no platform entry (unmarked build)", table({{"linux-aarch64", kEntryB}}), std::nullopt,
       "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object"},
      {"keys are case-sensitive", table({{"Linux-X86_64", kEntryB}}), std::nullopt,
       "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object"},
      {"bad pub_date", R"({"version": "1.0.0", "pub_date": "01.05.2024", "url": "https://x/p", "signature": "s"})",
       PackageKind::AppImage, std::string(mt::kBadPubDate), true},
      {"version and name together",
       R"({"version": "1.0.0", "name": "1.0.0", "url": "https://x/p", "signature": "s"})", PackageKind::AppImage,
       "duplicate field `version`"},
      {"member twice", R"({"version": "1.0.0", "url": "https://x/p", "url": "https://x/q", "signature": "s"})",
       PackageKind::AppImage, "duplicate field `url`"},
      {"name twice", R"({"name": "1.0.0", "name": "1.0.0", "url": "https://x/p", "signature": "s"})",
       PackageKind::AppImage, "duplicate field `version`"},
      {"pub_date twice",
       R"({"version": "1.0.0", "pub_date": null, "pub_date": null, "url": "https://x/p", "signature": "s"})",
       PackageKind::AppImage, "duplicate field `pub_date`"},
      {"entry member twice",
       R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://x/p", "signature": "a", "signature": "b"}}})",
       PackageKind::AppImage, "duplicate field `signature`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = judge_manifest(c.body, identity("0.9.0", c.kind));
    ASSERT_FALSE(result.has_value());
    if (c.prefix) {
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
      EXPECT_GT(result.error().size(), c.error.size());
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(JudgeManifest, PassesReaderAndParserMessagesThrough) {
  // Which lower layer answers matters, not its wording: each must give its own text.
  const char* bodies[] = {
      R"({"url": "https://x/p", "signature": "s"})",                               // no version
      R"({"version": 100, "url": "https://x/p", "signature": "s"})",               // wrong type
      R"({"version": "V1.0.0", "url": "https://x/p", "signature": "s"})",          // capital V
      R"({"version": "1.0.0", "url": "not a url", "signature": "s"})",             // relative url
      R"({"version": "1.0.0", "platforms": []})",                                  // table not an object
      R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://x/p"}}})",  // no entry signature
      R"({"version": "1.0.0", "notes": 5, "url": "https://x/p", "signature": "s"})",
      R"(["1.0.0"])",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto result = judge_manifest(body, identity("0.9.0"));
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().empty());
    EXPECT_NE(result.error(), mt::kUrlNotSet);
    EXPECT_NE(result.error(), mt::kSignatureNotSet);
  }
  auto missing = judge_manifest(bodies[0], identity("0.9.0"));
  EXPECT_NE(missing.error().find("version"), std::string::npos) << missing.error();
  auto capital = judge_manifest(bodies[2], identity("0.9.0"));
  EXPECT_EQ(capital.error(), parse_semver("V1.0.0").error());
}

TEST(ParseManifestDocument, SyntaxErrorsComeFromTheJsonReader) {
  auto doc = parse_manifest_document("<html>not json</html>");
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().find("parse error"), std::string::npos) << doc.error();
}

TEST(Rfc3339, ReadsStrictTimesWithOffsets) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    std::int64_t unix_s;
    std::int64_t fraction_ns;
    int offset;
  } cases[] = {
      {"2024-05-01T12:00:00Z", 1714564800, 0, 0},
      {"2024-05-01t12:00:00z", 1714564800, 0, 0},
      {"2024-05-01T14:30:00+02:30", 1714564800, 0, 150},
      {"2024-05-01T07:00:00-05:00", 1714564800, 0, -300},
      {"2024-05-01T12:00:00.5Z", 1714564800, 500000000, 0},
      {"2024-05-01T12:00:00.123456789123Z", 1714564800, 123456789, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"2016-12-31T23:59:60Z", 1483228799, 999999999, 0},
      // Every four-digit year, far beyond nanoseconds since 1970.
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
      {"0000-01-01T00:00:00+01:00", -62167222800, 0, 60},
      {"4048-05-01T12:00:00Z", 65585851200, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0},
      {"2262-04-12T00:00:00Z", 9223372800, 0, 0},
      {"1677-09-21T00:00:00Z", -9223372800, 0, 0},
      {"2262-04-10T23:59:59.999999999Z", 9223286399, 999999999, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->utc.time_since_epoch(), seconds{c.unix_s});
    EXPECT_EQ(t->fraction, nanoseconds{c.fraction_ns});
    EXPECT_EQ(t->offset_minutes, c.offset);
  }
  for (const char* bad : {"", "2024-05-01", "2024-05-01T12:00Z", "2024-05-01 12:00:00Z", "2024-05-01T12:00:00",
                          "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z", "2024-05-01T12:00:61Z",
                          "2024-05-01T12:00:60Z", "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00+0200",
                          "2024-05-01T12:00:00+24:00", "2024-05-01T12:00:00Zjunk", "24-05-01T12:00:00Z",
                          "2024-5-01T12:00:00Z", "10000-01-01T00:00:00Z", "0000-00-01T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    auto t = parse_rfc3339(bad);
    ASSERT_FALSE(t.has_value());
    EXPECT_FALSE(t.error().empty());
  }
}

}  // namespace
}  // namespace ew
