/*
 * Checks how errors keep their identity, text and kind while context is added around them, and how
 * Result and the assign-or-return macro pass them on. Two small helpers, Half and Chain, provide
 * the failing and succeeding paths.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace corv {
namespace {

const Error kNotFound = Error::Sentinel("not found");
const Error kOther = Error::Sentinel("not found");  // same text, other error

Result<int> Half(int v) {
  if (v % 2) return Error::New("odd");
  return v / 2;
}

// Chain(4) halves to 2 and succeeds, Chain(40) halves to 20 and wraps kNotFound, and Chain(3)
// leaves at the macro with the error from Half unchanged.
Error Chain(int v) {
  CORV_ASSIGN_OR_RETURN(int h, Half(v));
  if (h > 10) return Error::Wrap(kNotFound, "looking up " + std::to_string(h));
  return Error();
}

TEST(Error, SentinelsKeepIdentityThroughWrapping) {
  Error e = Error::Wrap(Error::Wrap(kNotFound, "inner"), "outer");
  EXPECT_EQ(e.message(), "outer: inner: not found");
  EXPECT_TRUE(e.Is(kNotFound));
  EXPECT_FALSE(e.Is(kOther));
  EXPECT_TRUE(Is(e.Root(), kNotFound));
  // Unlike Wrap, which puts its text before the inner message, Wrapped uses the given text as the
  // whole message and keeps the sentinel only for Is and kind.
  Error w = Error::Wrapped("resolving data directory \"x\": denied", kNotFound);
  EXPECT_EQ(w.message(), "resolving data directory \"x\": denied");
  EXPECT_TRUE(w.Is(kNotFound));
  EXPECT_FALSE(Error::Wrap(Error(), "ctx"));  // wrapping success stays success
}

TEST(Error, KindSurvivesWrapping) {
  const Error gone = Error::Sentinel(ErrorKind::kNotFound, "gone");
  EXPECT_EQ(Error::Wrap(Error::Wrapped("bill 4 is gone", gone), "paying").kind(), ErrorKind::kNotFound);
  EXPECT_EQ(kNotFound.kind(), ErrorKind::kUnknown);  // made without a kind
  EXPECT_EQ(Error::New("disk full").kind(), ErrorKind::kUnknown);
  EXPECT_EQ(Error().kind(), ErrorKind::kUnknown);
}

TEST(Error, ResultAndMacros) {
  EXPECT_TRUE(Chain(4).ok());
  EXPECT_EQ(Chain(3).message(), "odd");
  EXPECT_TRUE(Chain(40).Is(kNotFound));
  Result<int> r = Half(8);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 4);
  Result<int> bad = Error();  // an empty error is never taken as a value
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace corv
