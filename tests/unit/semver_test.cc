#include "update/semver.h"

#include <gtest/gtest.h>

namespace ew {
namespace {

TEST(SemVerParse, AcceptsStrictFormsAndWritesThemBackCanonically) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  } cases[] = {
      {"0.0.0", 0, 0, 0, {}, {}},
      {"1.2.3", 1, 2, 3, {}, {}},
      {"18446744073709551615.0.1", 18446744073709551615ull, 0, 1, {}, {}},
      {"1.2.0-beta.1", 1, 2, 0, {"beta", "1"}, {}},
      {"1.2.0-0.3.7", 1, 2, 0, {"0", "3", "7"}, {}},
      {"1.2.0-x-y-z.--", 1, 2, 0, {"x-y-z", "--"}, {}},
      {"1.2.0+7", 1, 2, 0, {}, {"7"}},
      {"1.2.0+001.exp-sha.5114f85", 1, 2, 0, {}, {"001", "exp-sha", "5114f85"}},
      {"1.0.0-alpha.01a+build.2", 1, 0, 0, {"alpha", "01a"}, {"build", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
    EXPECT_EQ(to_string(*v), c.text);
  }
}

TEST(SemVerParse, RefusesEverythingElseWithAMessage) {
  for (const char* text : {"", "1", "1.2", "1.2.", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03",
                           "v1.2.3", "V1.0.0", " 1.2.3", "1.2.3 ", "1.2.3-", "1.2.3+", "1.2.3-beta..1",
                           "1.2.3-01", "1.2.3-beta_1", "1.2.3+a+b", "-1.2.3", "1.2.3-é",
                           "18446744073709551616.0.0", "1.2.3\n"}) {
    SCOPED_TRACE(text);
    auto v = parse_semver(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_FALSE(v.error().empty());
  }
}

std::strong_ordering order(const char* a, const char* b) {
  return compare(parse_semver(a).value(), parse_semver(b).value());
}

TEST(SemVerOrder, FollowsPrecedenceThenBuildParts) {
  // Each row: the first is lower than the second.
  const std::pair<const char*, const char*> ascending[] = {
      {"1.2.3", "1.2.4"},
      {"1.2.9", "1.10.0"},
      {"1.9.9", "2.0.0"},
      {"1.2.0-beta.1", "1.2.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000"},
      {"1.0.0-Z", "1.0.0-a"},  // byte order
      {"1.2.0+1", "1.2.0+2"},
      {"1.2.0", "1.2.0+1"},
      {"1.2.0+1", "1.2.0+1.0"},
      {"1.2.0+9", "1.2.0+10"},
      {"1.2.0+9", "1.2.0+a"},
      {"1.2.0-rc.1+99", "1.2.0"},  // build parts only break ties
  };
  for (const auto& [low, high] : ascending) {
    SCOPED_TRACE(std::string(low) + " < " + high);
    EXPECT_EQ(order(low, high), std::strong_ordering::less);
    EXPECT_EQ(order(high, low), std::strong_ordering::greater);
  }
  EXPECT_EQ(order("1.2.0-rc.1+b", "1.2.0-rc.1+b"), std::strong_ordering::equal);
}

TEST(SemVerOrder, SameVersionAgreesWithOrdering) {
  auto a = parse_semver("1.2.0+01").value();
  auto b = parse_semver("1.2.0+1").value();
  // Equal in value but written differently: not the same version, and not ordered equal.
  EXPECT_FALSE(same_version(a, b));
  EXPECT_NE(compare(a, b), std::strong_ordering::equal);
  EXPECT_TRUE(same_version(parse_semver("1.0.0-rc.1+x").value(), parse_semver("1.0.0-rc.1+x").value()));
  EXPECT_FALSE(same_version(parse_semver("1.0.0").value(), parse_semver("1.0.0+x").value()));
}

}  // namespace
}  // namespace ew
