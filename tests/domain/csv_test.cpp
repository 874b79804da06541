/*
 * Checks that exported cells cannot start a spreadsheet formula and are quoted as CSV. CSVCell
 * guards one value; SafeCSV guards and quotes records, holding them back until a flush.
 */
#include "domain/csv.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corv::domain {
namespace {

TEST(CSVCell, GuardsFormulasAndKeepsNumbers) {
  // An apostrophe goes before a leading =, @, tab or return, and before a sign unless a number
  // follows. So -12.50 and +5% stay as they are, but -12. has no digit after its point and is
  // guarded.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"=SUM(A1:A9)", "'=SUM(A1:A9)"},
      {"+91 98450 12345", "'+91 98450 12345"},
      {"@cmd", "'@cmd"},
      {"-", "'-"},
      {"-A1", "'-A1"},
      {"\tx", "'\tx"},
      {"\rx", "'\rx"},
      {"-12.50", "-12.50"},
      {"+5%", "+5%"},
      {"1,23,456", "1,23,456"},
      {"- 7", "- 7"},
      {"12.", "12."},  // not a number, but nothing to guard either
      {"-12.", "'-12."},
      {"-1.5.2", "'-1.5.2"},
      {"-5%%", "'-5%%"},
      {" =1+1", " =1+1"},
      {"Ramesh", "Ramesh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CSVCell(c.in), c.want) << c.in;
  }
}

TEST(SafeCSV, QuotesAndGuardsWithoutChangingTheRecord) {
  std::ostringstream out;
  SafeCSV w(out);
  std::vector<std::string> record = {"+Anil", "a,b", "say \"hi\"", " lead", "two\nlines", "-12.50", ""};
  ASSERT_FALSE(w.Write(record));
  EXPECT_EQ(out.str(), "") << "nothing reaches the output before a flush";
  w.Flush();
  EXPECT_EQ(out.str(), "'+Anil,\"a,b\",\"say \"\"hi\"\"\",\" lead\",\"two\nlines\",-12.50,\n");
  EXPECT_EQ(record[0], "+Anil");
}

TEST(SafeCSV, WriteAllFlushesAndReportsAFailedOutput) {
  std::ostringstream out;
  SafeCSV w(out);
  ASSERT_FALSE(w.WriteAll({{"No", "Name"}, {"1", "=HYPERLINK(\"x\")"}}));
  EXPECT_EQ(out.str(), "No,Name\n1,\"'=HYPERLINK(\"\"x\"\")\"\n");

  std::ostringstream broken;
  // The stream has failed before the first write; WriteAll can report it because it flushes, while
  // Write only buffers.
  broken.setstate(std::ios::badbit);
  SafeCSV bad(broken);
  EXPECT_TRUE(bad.WriteAll({{"a"}}));
}

}  // namespace
}  // namespace corv::domain
