/*
 * Checks the shape and uniqueness of generated ids and compares SecureKey with known MD5 digests.
 */
#include "util/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace quivra {
namespace {

TEST(IdsTest, NewIdIsVersion4WithoutHyphens) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewId();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Without hyphens, index 12 holds the UUID version digit and index 16 the variant, whose top
    // bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(IdsTest, SecureKeyIsMd5Hex) {
  EXPECT_EQ(SecureKey(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(SecureKey("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace quivra
