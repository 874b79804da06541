// Sample-tube labels, one 50 x 25 mm label a page.
#include <string>
#include <vector>

#include "pdf/code128.h"
#include "pdf/format.h"
#include "pdf/layouts.h"
#include "pdf/sheet.h"

namespace corv::pdf {

std::string LabelsFilename(const std::vector<SampleLabel>& labels) {
  if (labels.empty()) return "labels.pdf";
  return "labels-" + Safe(labels.front().number) + ".pdf";
}

std::unique_ptr<Document> LayOutLabels(const std::vector<SampleLabel>& labels) {
  auto doc = std::make_unique<Document>('P', "", 50, 25);
  Document& d = *doc;
  d.SetMargins(2, 1.5, 2);
  d.SetAutoPageBreak(false, 0);
  for (const SampleLabel& l : labels) {
    d.AddPage();
    d.SetTextColor(kInk);
    d.SetXY(2, 1.5);
    d.SetFont(Style::kBold, 7);
    d.Cell(34, 3.2, Trim(l.name, 24), "", 0, 'L');
    d.SetFont(Style::kRegular, 6.5);
    d.Cell(12, 3.2, l.age_sex, "", 1, 'R');
    DrawBarcode(d, l.number, 2, 5, 46, 9);
    d.SetXY(2, 14.6);
    d.SetFont(Style::kBold, 7);
    d.Cell(29, 3.2, l.number, "", 0, 'L');
    d.SetFont(Style::kRegular, 6);
    d.Cell(17, 3.2, Trim(l.tube, 16), "", 1, 'R');
    d.SetX(2);
    // Forty characters at 6 pt are wider than the label: what does not fit
    // ends in "…" inside the label rather than past its edge.
    d.Cell(46, 3, FitCell(d, Trim(l.tests, 40), 46), "", 1, 'L');
    d.SetX(2);
    d.SetTextColor(kMuted);
    d.Cell(46, 2.6, l.when, "", 1, 'L');
    d.SetTextColor(kInk);
  }
  d.Close();
  return doc;
}

Result<Doc> SampleLabels(const std::vector<SampleLabel>& labels) {
  auto d = LayOutLabels(labels);
  return Output(*d, LabelsFilename(labels));
}

}  // namespace corv::pdf
