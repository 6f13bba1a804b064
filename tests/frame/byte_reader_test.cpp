// The bounded reader of outside bytes: fields in both byte orders, and a failure that sticks
// after the first read past the end.
#include "frame/byte_reader.h"

#include <gtest/gtest.h>

namespace {

TEST(ByteReaderTest, ReadsFieldsInBothOrders) {
  const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 'a', 0, 0xff};
  kalders::ByteReader r(bytes, sizeof bytes);
  EXPECT_EQ(r.U16LE(), 0x0201);
  EXPECT_EQ(r.U16BE(), 0x0304);
  EXPECT_EQ(r.U32LE(), 0x08070605u);
  EXPECT_STREQ(r.CString(), "a");
  EXPECT_EQ(r.U8(), 0xff);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(ByteReaderTest, AReadPastTheEndFailsForGood) {
  const unsigned char bytes[] = {1, 2, 3, 4, 5, 6};
  kalders::ByteReader r(bytes, sizeof bytes);
  EXPECT_EQ(r.U16LE(), 0x0201);
  EXPECT_EQ(r.U64LE(), 0u);  // 8 asked, 4 left
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.U8(), 0);  // bytes that are there no longer read once failed
  EXPECT_EQ(r.Bytes(1), nullptr);
  EXPECT_EQ(r.offset(), 2u);

  kalders::ByteReader unterminated("abc", 3);
  EXPECT_EQ(unterminated.CString(), nullptr);
  EXPECT_FALSE(unterminated.ok());

  kalders::ByteReader huge(bytes, sizeof bytes);
  huge.Skip(2);
  EXPECT_EQ(huge.Bytes(SIZE_MAX), nullptr);  // no wrap-around of offset + n
  EXPECT_FALSE(huge.ok());
}

}  // namespace
