#include "shell/window/find_matches.h"

#include <gtest/gtest.h>

namespace ew {
namespace {

TEST(FindMatches, CountsWrapAndNothingFound) {
  FindMatches m;
  EXPECT_EQ(m.label(), "");
  m.searched(3);
  EXPECT_EQ(m.label(), "1/3");
  m.stepped_forward();
  m.stepped_forward();
  EXPECT_EQ(m.label(), "3/3");
  m.stepped_forward();
  EXPECT_EQ(m.label(), "1/3");
  m.stepped_back();
  EXPECT_EQ(m.label(), "3/3");
  m.searched(std::nullopt);
  EXPECT_EQ(m.label(), "Không tìm thấy");
  m.stepped_forward();
  m.stepped_back();
  EXPECT_EQ(m.label(), "Không tìm thấy");
  m.searched(0);
  EXPECT_EQ(m.label(), "Không tìm thấy");
  m.searched(1);
  m.stepped_forward();
  EXPECT_EQ(m.label(), "1/1");
  m.cleared();
  EXPECT_EQ(m.label(), "");
}

TEST(FindMatches, PastTheLimitTheCountIsOpen) {
  FindMatches m;
  m.searched(kFindMatchLimit + 500);
  EXPECT_EQ(m.label(), "1/1000+");
  m.stepped_back();
  EXPECT_EQ(m.label(), "1000/1000+");
  m.stepped_forward();
  EXPECT_EQ(m.label(), "1000/1000+");
  m.searched(kFindMatchLimit);
  m.stepped_back();
  EXPECT_EQ(m.label(), "1000/1000");
}

}  // namespace
}  // namespace ew
