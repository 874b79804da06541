#include "analyser/message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "analyser/testframes.h"

namespace corv::analyser {
namespace {

using testframes::Frame;
using testframes::HGBTransmission;

const std::string kHL7 =
    "MSH|^~\\&|LIS|LAB|||||ORU^R01|MSG42|P|2.3.1\r"
    "OBR|1||S-261008-0031\r"
    "OBX|1|NM|WBC^White cells||7,5|10^3/uL|4.0-10.0|N\r";

Value HGB() {
  Value v;
  v.code = "HGB";
  v.raw = "13.2";
  v.num = 13.2;
  v.unit = "g/dL";
  v.low = 12;
  v.high = 16;
  v.flag = "N";
  return v;
}

TEST(AnalyserASTM, FramedTransmissionGivesOneResult) {
  std::vector<Result> got = Parse("astm", HGBTransmission());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sample, "S-261008-0031");
  ASSERT_EQ(got[0].values.size(), 1u);
  EXPECT_EQ(got[0].values[0], HGB());
}

TEST(AnalyserASTM, SameReadingFromPlainLinesBadChecksumsAndSplitFrames) {
  std::vector<Result> want = {{"S-261008-0031", {HGB()}}};
  // An export file: records as plain lines.
  EXPECT_EQ(Parse("astm", "H|\\^&|||\rP|1\rO|1|S-261008-0031^1\rR|1|^^^HGB|13.2|g/dL|12.0-16.0|N\rL|1\r"),
            want);
  EXPECT_EQ(Parse("astm", "H|\\^&|||\nP|1\n\nO|1|S-261008-0031^1\nR|1|^^^HGB|13.2|g/dL|12.0-16.0|N\n"), want);
  EXPECT_EQ(Parse("astm", "H|\\^&|||\r\nP|1\r\n\r\nO|1|S-261008-0031^1\r\nR|1|^^^HGB|13.2|g/dL|12.0-16.0|N\r\n"),
            want);
  // Where records end at CR, an LF inside one ends nothing: no order record
  // is read out of a comment.
  EXPECT_EQ(Parse("astm", "H|\\^&\rO|1|S-261008-0031^1\rC|1|I|see\nO|2|S9\rR|1|^^^HGB|13.2|g/dL|12.0-16.0|N\r"),
            want);

  // Checksums are not verified.
  std::string bad = "\x05" + Frame(1, "H|\\^&|||") + Frame(2, "O|1|S-261008-0031^1") +
                    Frame(3, "R|1|^^^HGB|13.2|g/dL|12.0-16.0|N") + "\x04";
  size_t etx = bad.find('\x03');
  bad[etx + 1] = 'Z';
  bad[etx + 2] = 'Z';
  EXPECT_EQ(Parse("astm", bad), want);

  // A result record split over two frames keeps its whole text.
  std::string split = "\x05" + Frame(1, "H|\\^&|||") + Frame(2, "O|1|S-261008-0031^1") +
                      Frame(3, "R|1|^^^HGB|13", true) + Frame(4, ".2|g/dL|12.0-16.0|N") + "\x04";
  EXPECT_EQ(Parse("astm", split), want);
  // Any protocol but "hl7" reads ASTM.
  EXPECT_EQ(Parse("ASTM", split), want);
  EXPECT_EQ(Parse("", split), want);
}

TEST(AnalyserASTM, RecordsAndResults) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Result> want;
  };
  Value glu;
  glu.code = "GLU";
  glu.raw = "POS";
  Value wbc;
  wbc.code = "WBC";
  wbc.raw = "< 5";
  wbc.num = 5;
  const Case cases[] = {
      {"result before any order is skipped", "H|\\^&\rR|1|^^^HGB|13.2\rO|1|S1\r", {{"S1", {}}}},
      {"two orders without results", "O|1|S1\rO|2| S2 ^x\r", {{"S1", {}}, {"S2", {}}}},
      {"test id with only blank components", "O|1|S1\rR|1|^^ ^|13.2\r", {{"S1", {}}}},
      {"first non-blank component is the code", "O|1|S1\rR|1|^^ ^GLU^1| POS \r", {{"S1", {glu}}}},
      // An order belongs to its own message: a header or terminator ends it.
      {"a new header ends the order's message", "O|1|S1\rH|\\^&\rR|1|^^^GLU|POS\r", {{"S1", {}}}},
      {"a terminator ends the order's message",
       "O|1|S1\rR|1|^^^GLU|POS\rl|1\rR|2|^^^GLU|POS\r",
       {{"S1", {glu}}}},
      {"a bare terminator too", "O|1|S1\rR|1|^^^GLU|POS\rL\rR|2|^^^GLU|POS\r", {{"S1", {glu}}}},
      {"lower-case and long types are skipped", "O|1|S1\ro|2|S2\rOR|3|S3\rr|1|^^^X|1\r", {{"S1", {}}}},
      {"missing fields count as empty", "O|\rR|1|^^^WBC|< 5\r", {{"", {wbc}}}},
      {"frame number only before a record letter", "1O|1|S1\r8O|1|S2\r1X|1|S3\r", {{"S1", {}}}},
      {"ETB without a following STX ends the piece",
       "O|1|S1\rR|1|^^^GLU|POS\x17"
       "AB\r",
       {{"S1", {glu}}}},
      {"only control characters", "\x05\x02\x03\x04\r\n\x17", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse("astm", c.text), c.want) << c.name;
  }
}

TEST(AnalyserHL7, MessageGivesOneResult) {
  std::vector<Result> got = Parse("hl7", kHL7);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sample, "S-261008-0031");
  ASSERT_EQ(got[0].values.size(), 1u);
  const Value& v = got[0].values[0];
  EXPECT_EQ(v.code, "WBC");
  EXPECT_EQ(v.name, "White cells");
  EXPECT_EQ(v.raw, "7,5");
  EXPECT_EQ(v.num, 75);  // the comma is deleted, not read as a point
  EXPECT_EQ(v.unit, "10");
  EXPECT_EQ(v.low, 4);
  EXPECT_EQ(v.high, 10);
  EXPECT_EQ(v.flag, "N");
  // MLLP framing and LF line ends read the same.
  std::string framed = "\x0b" + kHL7 + "\x1c\r";
  EXPECT_EQ(Parse("hl7", framed), got);
}

TEST(AnalyserHL7, SamplesAndSegments) {
  auto samples = [](const std::string& text) {
    std::vector<std::string> out;
    for (const Result& r : Parse("hl7", text))
      out.push_back(r.sample + "/" + std::to_string(r.values.size()));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(samples("OBR|1|P1^X|F1^Y\r"), V{"F1/0"});
  EXPECT_EQ(samples("OBR|1| P1 ^X|^Y\rSPM|1|SP1\r"), V{"P1/0"});  // OBR-3 empty: OBR-2
  EXPECT_EQ(samples("OBR|1|P1| ^X\rSPM|1|SP1\r"), V{"SP1/0"});    // blank OBR-3 is not empty
  EXPECT_EQ(samples("OBR|1||\rSPM|1| SP1 ^Z\rSPM|2|SP2\r"), V{"SP1/0"});
  EXPECT_EQ(samples("SPM|1|SP1\rOBX|1|NM|HGB||13\r"), V{"/1"});  // OBX before OBR
  // MSH ends the current result; an OBX after it starts a new one.
  EXPECT_EQ(samples("OBR|1||S1\rOBX|1|NM|A||1\rMSH|^~\\&\rOBX|1|NM|B||2\rSPM|1|S2\r"), V({"S1/1", "S2/1"}));
  // OBX without a code, other segments and bad names are skipped.
  EXPECT_EQ(samples("OBR|1||S1\rOBX|1|NM|^Name||1\rNTE|1|x\rOBXX|1|NM|A||1\r  OBX|1|NM|B||2  \n"), V{"S1/1"});
  EXPECT_EQ(samples("\x0b\x1c\r\n"), V{});
  EXPECT_EQ(samples(""), V{});

  // A value with components goes whole into the raw text.
  std::vector<Result> got = Parse("hl7", "OBR|1||S1\rOBX|1|CE|BG^Blood group||B^Pos|||H\r");
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].values.size(), 1u);
  EXPECT_EQ(got[0].values[0].raw, "B^Pos");
  EXPECT_EQ(got[0].values[0].num, std::nullopt);
  EXPECT_EQ(got[0].values[0].flag, "H");
}

// A refusal names its code and says why, its words escaped as HL7 text so
// that nothing in them ends a field, a segment or the block.
TEST(AnalyserAck, ARefusalSaysWhy) {
  EXPECT_EQ(Ack(kHL7, "AR", "the disk is full; send it again"),
            "\x0bMSH|^~\\&|CORVANTILE|LAB|||||ACK|MSG42|P|2.3.1\rMSA|AR|MSG42|the disk is full; send it again\r\x1c\r");
  EXPECT_EQ(Ack(kHL7, "AE", "a|b^c~d\\e&f\rg\x1c\x0bh"),
            "\x0bMSH|^~\\&|CORVANTILE|LAB|||||ACK|MSG42|P|2.3.1\rMSA|AE|MSG42|"
            "a\\F\\b\\S\\c\\R\\d\\E\\e\\T\\fgh\r\x1c\r");
  EXPECT_EQ(Ack(kHL7, "AA", ""), Ack(kHL7));
}

TEST(AnalyserAck, EchoesTheControlID) {
  EXPECT_EQ(Ack(kHL7), "\x0bMSH|^~\\&|CORVANTILE|LAB|||||ACK|MSG42|P|2.3.1\rMSA|AA|MSG42\r\x1c\r");
  EXPECT_EQ(Ack("\x0b" + kHL7 + "\x1c\r"), Ack(kHL7));
  const std::string empty = "\x0bMSH|^~\\&|CORVANTILE|LAB|||||ACK||P|2.3.1\rMSA|AA|\r\x1c\r";
  EXPECT_EQ(Ack(""), empty);
  EXPECT_EQ(Ack("OBR|1||S1\r"), empty);
  EXPECT_EQ(Ack("MSH|^~\\&|LIS|LAB|||||ORU\r"), empty);  // fewer than ten fields
  // The last MSH wins, even a short one; fields are not trimmed.
  EXPECT_EQ(Ack("MSH|^~\\&|a|b|c|d|e|f|g| ID1 \nMSH|^~\\&|a|b|c|d|e|f|g|ID2|P\r"),
            "\x0bMSH|^~\\&|CORVANTILE|LAB|||||ACK|ID2|P|2.3.1\rMSA|AA|ID2\r\x1c\r");
  EXPECT_EQ(Ack("MSH|^~\\&|a|b|c|d|e|f|g|ID1\r MSH|x\rMSH|short\r"), empty);
  EXPECT_EQ(Ack("MSH|^~\\&|a|b|c|d|e|f|g| ID 1 "),
            "\x0bMSH|^~\\&|CORVANTILE|LAB|||||ACK| ID 1 |P|2.3.1\rMSA|AA| ID 1 \r\x1c\r");
  // The header as the reader finds it: after a byte-order mark or blanks,
  // its fields split at the separator it declares.
  const std::string id3 = "\x0bMSH|^~\\&|CORVANTILE|LAB|||||ACK|ID3|P|2.3.1\rMSA|AA|ID3\r\x1c\r";
  EXPECT_EQ(Ack("\xEF\xBB\xBFMSH|^~\\&|a|b|c|d|e|f|g|ID3|P\r"), id3);
  EXPECT_EQ(Ack(" \xEF\xBB\xBF MSH|^~\\&|a|b|c|d|e|f|g|ID3|P\r"), id3);
  EXPECT_EQ(Ack("MSH#^~\\&#a|b#b#c#d#e#f#g#ID3#P\r"), id3);
}

// Each message is read with the separators its header declares; one whose
// separators cannot be told apart is not read at all, and Read says so, as
// it says when a message's result records gave no value.
TEST(AnalyserRead, SeparatorsAndWhatWasNotRead) {
  struct Case {
    const char* name;
    const char* protocol;
    std::string text;
    std::vector<std::string> got;  // "sample code raw" per value
    bool separators_unreadable, results_unread;
  };
  const Case cases[] = {
      {"ASTM with its own separators",
       "astm",
       "H!\\@&\rO!1!S1@x\rR!1!@@@HGB!13.2!g/dL\rL!1\r",
       {"S1 HGB 13.2"}},
      {"each ASTM message its own",
       "astm",
       "H!\\@&\rO!1!S1\rR!1!@@@HGB!13.2\rL!1\rH|\\^&\rO|1|S2\rR|1|^^^GLU|5\rL|1\r",
       {"S1 HGB 13.2", "S2 GLU 5"}},
      {"ASTM framed, its own separators",
       "astm",
       Frame(1, "H!\\^&") + Frame(2, "O!1!S1") + Frame(3, "R!1!^^^HGB!13.2"),
       {"S1 HGB 13.2"}},
      {"ASTM after a byte-order mark", "astm", "\xEF\xBB\xBFH!\\^&\rO!1!S1\rR!1!^^^HGB!13.2\rL!1\r", {"S1 HGB 13.2"}},
      {"ASTM without separators after the field's",
       "astm",
       "H|||\rO|1|S1\rR|1|^^^HGB|13.2\r",
       {"S1 HGB 13.2"}},
      {"ASTM separators used twice",
       "astm",
       "H|\\^^\rO|1|S1\rR|1|^^^HGB|13.2\rL|1\rO|1|S2\rR|1|^^^HGB|9\r",
       {"S2 HGB 9"},
       true},
      {"ASTM two of three separators", "astm", "H|\\^|\rO|1|S1\rR|1|^^^HGB|13.2\r", {}, true},
      {"ASTM a message whose results have no order",
       "astm",
       "H|\\^&\rO|1|S1\rR|1|^^^HGB|13.2\rL|1\rH|\\^&\rR|1|^^^HGB|4.4\rL|1\r",
       {"S1 HGB 13.2"},
       false,
       true},
      {"HL7 with its own separators",
       "hl7",
       "MSH#@~\\&#LIS#LAB#####ORU@R01#ID1#P#2.3.1\rOBR#1##S1@x\rOBX#1#NM#HGB@Hb##13.2#g/dL@x\r",
       {"S1 HGB 13.2"}},
      {"HL7 after a byte-order mark",
       "hl7",
       "\xEF\xBB\xBFMSH|^~\\&\rOBR|1||S1\rOBX|1|NM|HGB||13.2\r",
       {"S1 HGB 13.2"}},
      {"HL7 a VT inside a value", "hl7", "MSH|^~\\&\rOBR|1||S1\rOBX|1|NM|HGB||13\x0b.2\r", {"S1 HGB 13.2"}},
      {"HL7 separators used twice", "hl7", "MSH|^^\\&\rOBR|1||S1\rOBX|1|NM|HGB||13.2\r", {}, true},
      {"HL7 a blank as its field separator",
       "hl7",
       "MSH ^~\\& LIS\rOBR 1  S1\rOBX 1 NM HGB  13.2\r",
       {},
       true},
      {"HL7 without encoding characters", "hl7", "MSH||LIS\rOBR|1||S1\rOBX|1|NM|HGB||13.2\r", {}, true},
      {"HL7 a message whose results have no code",
       "hl7",
       "MSH|^~\\&\rOBR|1||S1\rOBX|1|NM|HGB||13.2\rMSH|^~\\&\rOBR|1||S2\rOBX|1|NM|||4.4\r",
       {"S1 HGB 13.2"},
       false,
       true},
  };
  for (const Case& c : cases) {
    const Reading r = Read(c.protocol, c.text);
    std::vector<std::string> got;
    for (const Result& res : r.results) {
      for (const Value& v : res.values) got.push_back(res.sample + " " + v.code + " " + v.raw);
    }
    EXPECT_EQ(got, c.got) << c.name;
    EXPECT_EQ(r.separators_unreadable, c.separators_unreadable) << c.name;
    EXPECT_EQ(r.results_unread, c.results_unread) << c.name;
  }
}

// The messages of one MLLP block: split before each MSH but the first; a
// VT is content unless an MSH follows it, where the sender began again.
TEST(AnalyserHL7Messages, Table) {
  const std::string m1 = "MSH|^~\\&|LIS|LAB|||||ORU^R01|ID1|P|2.3.1\rOBR|1||S1\r";
  const std::string m2 = "MSH#^~\\&#LIS#LAB#####ORU^R01#ID2#P#2.3.1\rOBR#1##S2\r";
  using V = std::vector<std::string_view>;
  EXPECT_EQ(HL7Messages(""), V{""});
  EXPECT_EQ(HL7Messages("junk"), V{"junk"});
  EXPECT_EQ(HL7Messages(m1), V{m1});
  EXPECT_EQ(HL7Messages(m1 + m2), (V{m1, m2}));
  EXPECT_EQ(HL7Messages("\xEF\xBB\xBF" + m1 + "\n \xEF\xBB\xBF" + m2),
            (V{"\xEF\xBB\xBF" + m1 + "\n", " \xEF\xBB\xBF" + m2}));
  const std::string vt = "MSH|^~\\&|LIS|LAB|||||ORU^R01|ID1|P|2.3.1\rOBX|1|TX|NOTE||a\x0b b\r";
  EXPECT_EQ(HL7Messages(vt), V{vt});
  EXPECT_EQ(HL7Messages("MSH|^~\\&|LIS|LAB|||||ORU^R01|ID0|P\rOBR|1||S\x0b\r" + m1), V{m1});
  EXPECT_EQ(HL7Messages("MSH|^~\\&|ID0\rOBX|1|TX|NOTE||a\x0b\x0b" + m1 + m2), (V{m1, m2}));
  // Read in one pass: a block of nothing but VTs, or blanks, is no work.
  EXPECT_EQ(HL7Messages(std::string(2 << 20, '\x0b')).size(), 1u);
  EXPECT_EQ(HL7Messages("\x0b" + std::string(2 << 20, ' ')).size(), 1u);
}

// Only messages that give the lab something to file count as results.
TEST(AnalyserHoldsResults, Table) {
  struct Case {
    const char* protocol;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"hl7", kHL7, true},
      {"hl7", "\x0bMSH|^~\\&|LIS|LAB|||||ORU^R01|1|P|2.3.1\rOBR|1||S1\rOBX|1|NM|HGB||13\r\x1c\r", true},
      {"hl7", "", false},
      {"hl7", "junk", false},
      {"hl7", "MSH|^~\\&|LIS|LAB|||||ORU^R01|1|P|2.3.1\rOBR|1||S1\r", false},  // no OBX
      {"hl7", "MSH|^~\\&|LIS|LAB|||||ORU^R01|1|P|2.3.1\rOBX|1|NM|||13\r", false},  // OBX without a code
      {"astm", HGBTransmission(), true},
      {"astm", "H|\\^&\rO|1|S1\rR|1|^^^GLU|5.4\rL|1\r", true},
      {"astm", "\x05" + Frame(1, "junk") + "\x04", false},
      {"astm", "H|\\^&\rO|1|S1\rL|1\r", false},      // an order without results
      {"astm", "H|\\^&\rR|1|^^^GLU|5.4\rL|1\r", false},  // a result without an order
      {"astm", "MSH|^~\\&|LIS|LAB|||||ORU^R01|1|P|2.3.1\rOBR|1||S1\rOBX|1|NM|HGB||13\r", true},
  };
  for (const Case& c : cases) EXPECT_EQ(HoldsResults(c.protocol, c.text), c.want) << c.protocol << " " << c.text;
}

// A message is HL7 when a segment begins "MSH|": never for "MSH|" inside
// an ASTM record. Result records count whether or not a value can be read
// from them, in either reading.
TEST(AnalyserReadAs, MSHOnlyAtASegmentsStart) {
  struct Case {
    const char* protocol;
    std::string text;
    const char* as;
    bool records;  // HoldsResultRecords
  };
  const std::string astm = "H|\\^&\rP|1\rO|1|S1\rR|1|^^^HGB|13.2|g/dL\r";
  const Case cases[] = {
      {"astm", kHL7, "hl7", true},
      {"astm", "\x0b" + kHL7 + "\x1c\r", "hl7", true},
      {"astm", astm + "MSH|^~\\&|x\r", "hl7", true},  // after a CR, even amid ASTM records
      {"astm", "H|\\^&\nMSH|x\n", "hl7", false},
      {"astm", astm + "R|2|^^^MSH|12|pg/mL\rL|1|N\r", "astm", true},
      {"astm", astm + "C|1|L|see MSH|x\rL|1|N\r", "astm", true},
      {"astm", "H|\\^&\rP|1||||MSH|X\rO|1|S1\rR|1|^^^HGB|13\r", "astm", true},
      {"astm", Frame(1, "MSH|^~\\&|x"), "astm", false},  // after a frame number
      {"astm", "\xEF\xBB\xBF MSH|^~\\&|x\r", "hl7", false},  // a file's byte-order mark, a blank
      {"astm", "x MSH|^~\\&|x\r", "astm", false},
      {"hl7", "OBR|1||S1\r", "hl7", false},
      {"astm", "H|\\^&\rR|1|^^^GLU|5.4\rL|1\r", "astm", true},  // a result without an order
      {"astm", "O|1|S1\rR|1|^^^|5.4\r", "astm", true},             // without a test code
      {"astm", Frame(1, "O|1|S1") + Frame(2, "R|1|^^^G", true) + Frame(3, "LU|5.4"), "astm", true},
      {"astm", "O|1|S1\rr|1|^^^GLU|5.4\rRX|1\r", "astm", false},
      {"hl7", "MSH|^~\\&|LIS|LAB|||||ORU^R01|1|P|2.3.1\rOBX|1|NM|||13\r", "hl7", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadAs(c.protocol, c.text), c.as) << c.text;
    EXPECT_EQ(HoldsResultRecords(c.text), c.records) << c.text;
  }
}

TEST(AnalyserReadNumber, Table) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"13.2", 13.2},
      {" 1,234.5 ", 1234.5},
      {"<0.5", 0.5},
      {"> 100", 100},
      {"-4", -4},
      {"7,5", 75},
      {"<\t5", 5},
      {"7.5 H", {}},
      {"POS", {}},
      {".5", {}},
      {"5.", {}},
      {"+5", {}},
      {"", {}},
      {"<>5", {}},
      {"5-", {}},
      {"1e3", {}},
      {"- 4", {}},
      {"<", {}},
      {"\xc2\xa0"
       "42\xe2\x80\x83",
       42},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadNumber(c.text), c.want) << c.text;
  EXPECT_EQ(ReadNumber(std::string(400, '9')), std::nullopt);  // does not fit
  EXPECT_EQ(ReadNumber("0." + std::string(400, '0') + "1"), 0.0);
}

TEST(AnalyserReadRange, Table) {
  struct Case {
    const char* text;
    std::optional<double> low, high;
  };
  const Case cases[] = {
      {"4.0-10.0", 4, 10},
      {"4.0 \xe2\x80\x93 10.0", 4, 10},
      {"4 to 10", 4, 10},
      {"4^10", 4, 10},
      {"Adult: 13-17 g/dL", 13, 17},
      {"<5", {}, {}},
      {"10-", {}, {}},
      {"", {}, {}},
      {"-5--1", -5, -1},
      {"20-10", 20, 10},
      {"1,000-2,000", 0, 2},  // commas are kept: the first match is 000-2
      {"1.2.3-4", 2.3, 4},
      {"x 5 -", {}, {}},
      {"5 tox 7", {}, {}},
      {"5 to7 and 1-2", 5, 7},
  };
  for (const Case& c : cases) {
    auto [low, high] = ReadRange(c.text);
    EXPECT_EQ(low, c.low) << c.text;
    EXPECT_EQ(high, c.high) << c.text;
  }
}

}  // namespace
}  // namespace corv::analyser
