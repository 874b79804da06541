// UPI IDs, payment links and QR codes, read back the way a phone would:
// the SVG is rasterised and decoded with zbarimg.
#include "upi/upi.h"

#include <gtest/gtest.h>

#include <string>

#include "testkit/testkit.h"

namespace corv::upi {
namespace {

TEST(UpiID, AcceptsAndRefuses) {
  struct Case {
    const char* id;
    bool ok;
  };
  const Case cases[] = {
      {"ab@cd", true},
      {"front.desk_2@pay", true},
      {"  clinic-01@okaxis  ", true},  // trimmed before the match
      {"ab@c", false},                 // two characters after the "@"
      {"ab@1x", false},                // that part starts with a letter
      {"a@cd", false},                 // two characters before the "@"
      {"ab cd@pay", false},
      {"ab@pa y", false},
      {"ab@cd@ef", false},
      {"abcd", false},
      {"", false},
      {"ab@c_d", false},  // no underscore after the "@"
  };
  for (const auto& c : cases) EXPECT_EQ(ValidID(c.id), c.ok) << c.id;

  EXPECT_TRUE(ValidID(std::string(256, 'a') + "@b" + std::string(64, 'c')));
  EXPECT_FALSE(ValidID(std::string(257, 'a') + "@bc"));
  EXPECT_FALSE(ValidID("ab@b" + std::string(65, 'c')));
}

TEST(UpiLink, ExactForm) {
  EXPECT_EQ(Link(" clinic@okaxis ", " City Clinic & Labs ", 150050, "IN-20260808132900431"),
            "upi://pay?pa=clinic@okaxis&pn=City+Clinic+%26+Labs&am=1500.50&cu=INR&tn=IN-20260808132900431");
  EXPECT_EQ(Link("a.b@pay", "X", 5, "n"), "upi://pay?pa=a.b@pay&pn=X&am=0.05&cu=INR&tn=n");
  EXPECT_EQ(Link("a.b@pay", "", 12000, ""), "upi://pay?pa=a.b@pay&pn=&am=120.00&cu=INR&tn=");
  // Every byte of UTF-8 outside the kept set escapes, upper-case hex.
  EXPECT_EQ(QueryEscape("Dr. Rāo's ~a_b-c/d?"), "Dr.+R%C4%81o%27s+~a_b-c%2Fd%3F");
}

TEST(UpiQR, SvgShape) {
  // A short text fits version 1 (21 x 21): viewBox 29, and the first dark
  // module is the top-left corner of the finder pattern.
  auto svg = SVG("hello");
  ASSERT_TRUE(svg.ok()) << svg.error().message();
  EXPECT_EQ(svg->rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" "
                       "shape-rendering=\"crispEdges\"><rect width=\"29\" height=\"29\" fill=\"#fff\"/>"
                       "<path fill=\"#000\" d=\"M4 4h1v1h-1zM5 4h1v1h-1z",
                       0),
            0u)
      << *svg;
  EXPECT_EQ(svg->substr(svg->size() - 9), "\"/></svg>");

  auto m = Modules("hello");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size(), 21u);
  // Level M at the smallest version: this 101-byte link needs version 6
  // (41 modules) at M, where level L would have fitted version 5.
  auto link = Modules(Link("quorinpolyclinic@oktarnel", "Quorin Polyclinic", 120000, "IN-20260808132900431"));
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->size(), 41u);

  auto too_long = SVG(std::string(4000, '\xff'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_TRUE(too_long.error().Is(ErrTooLong));
}

// What zbarimg reads from the SVG once rendered as a PNG.
std::string Decode(const std::string& svg) { return testkit::ReadQR(svg, 330); }

TEST(UpiQR, PhoneReadsTheLink) {
  for (const std::string& link :
       {Link("quorinpolyclinic@oktarnel", "City Clinic & Labs", 150050, "IN-20260808132900431"),
        Link("ab@cd", "Śrī Clinic", 5, "PH-20261216101500123")}) {
    auto svg = SVG(link);
    ASSERT_TRUE(svg.ok());
    EXPECT_EQ(Decode(*svg), link);
  }
}

}  // namespace
}  // namespace corv::upi
