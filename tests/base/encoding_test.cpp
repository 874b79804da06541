/*
 * Checks that base64 decoding reverses encoding and refuses malformed text, and that hex comes out
 * in lower case.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace corv {
namespace {

TEST(EncodingTest, Base64RoundTripsAndRefusesWhatIsNotStandard) {
  // The last string needs its explicit length because its first byte is NUL.
  for (std::string bytes : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\x00\xff\x10\x80", 4)}) {
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)), bytes);
  }
  EXPECT_EQ(EncodeBase64("foob"), "Zm9vYg==");
  EXPECT_EQ(DecodeBase64("Zm9v\r\nYmFy"), "foobar");
  // In Zm9vYh== the padding is right, but h leaves a nonzero bit that encoding never writes.
  for (const char* bad : {"Zm9vYg", "Zm9vYg=", "Zm9v!mFy", "Zm9vYh==", "Zg=a", "Z===", "Zm9-YmFy"}) {
    EXPECT_FALSE(DecodeBase64(bad).has_value()) << bad;
  }
  EXPECT_EQ(HexLower(std::string("\x00\xab\x7f", 3)), "00ab7f");
}

}  // namespace
}  // namespace corv
