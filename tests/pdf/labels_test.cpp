/*
 * Checks the sample labels twice over: as a finished PDF read back with the external tools, for
 * page count, page size, text and barcode, and as laid-out draw ops, for positions and shapes that
 * the text output doesn't show. Both start from the same label records, so the two views describe
 * the same pages.
 */
#include <gtest/gtest.h>

#include "oputil.h"
#include "pdf/layouts.h"
#include "pdftools.h"

namespace corv::pdf {
namespace {

std::vector<SampleLabel> ThreeLabels() {
  std::vector<SampleLabel> out;
  for (int i = 1; i <= 3; ++i) {
    out.push_back({"Asha Kulkarni Deshpande Patil", "34 F", "S-260305-000" + std::to_string(i),
                   "EDTA (lavender top)", "CBC, ESR, Peripheral smear, Reticulocyte count",
                   "5 Mar 2026, 14:07"});
  }
  return out;
}

TEST(LabelsTest, OneLabelAPage) {
  auto doc = SampleLabels(ThreeLabels());
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  // The file is named after the first label, however many follow.
  EXPECT_EQ(doc->filename, "labels-S-260305-0001.pdf");
  pdftest::PdfFile f(*doc);
  ASSERT_EQ(f.Pages(), 3);
  for (int page = 1; page <= 3; ++page) {
    const auto [w, h] = f.PageSize(page);
    EXPECT_NEAR(w, 50 * 72 / 25.4, 0.01);
    EXPECT_NEAR(h, 25 * 72 / 25.4, 0.01);
  }
  const std::string text = f.Text(2);
  for (const char* want : {"Asha Kulkarni Deshpande…", "34 F", "S-260305-0002", "EDTA (lavender…",
                           "CBC, ESR, Peripheral smear, Retic…", "5 Mar 2026, 14:07"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " missing from\n" << text;
  }
  // Forty characters of tests would run past the label's edge: they end
  // in "…" within it.
  auto d = LayOutLabels(ThreeLabels());
  // This document is never drawn on; it only measures. The font has to be set from the op first,
  // since the width depends on it. The text's end must stay at 48 mm or less, 2 mm inside the 50
  // mm label.
  Document measure('P', "", 50, 25);
  for (const auto* op : pdftest::TextOps(d->Pages()[0])) {
    if (op->align != 'L' || op->text.find("CBC") == std::string::npos) continue;
    measure.SetFont(op->style, op->size);
    EXPECT_LE(op->x + 1 + measure.TextWidth(op->text), 48) << op->text;
  }
  EXPECT_EQ(f.Barcodes(2, 600), std::vector<std::string>{"CODE-128:S-260305-0002"});
}

TEST(LabelsTest, NumberOutsideCode128PrintsWithoutBarcode) {
  std::vector<SampleLabel> labels = ThreeLabels();
  labels.resize(1);
  labels[0].number = "S-é-1";
  auto d = LayOutLabels(labels);
  EXPECT_TRUE(pdftest::BlackRects(d->Pages()[0]).empty());
  EXPECT_NE(pdftest::FindText(d->Pages()[0], "S-é-1"), nullptr);
}

TEST(LabelsTest, EmptyListGivesABlankDocument) {
  auto doc = SampleLabels({});
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->filename, "labels.pdf");
  pdftest::PdfFile f(*doc);
  EXPECT_EQ(f.Pages(), 1);
  // pdftotext ends a page with a form feed, so "\f" counts as blank here.
  EXPECT_EQ(pdftest::Squash(f.Text()).find_first_not_of(" \n\f"), std::string::npos);
}

}  // namespace
}  // namespace corv::pdf
