// The printed layouts: the 80 mm slip, the A4 bill and tax invoice, the
// landscape register sheet and the sample-tube labels.
//
// Each call builds and owns its own document from the record it is given
// (which it only reads) and returns a finished Doc; calls may run at the same
// time on different threads. The only error is the rendering error
// "rendering the document: ..." with the PDF writer's error as its cause.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "pdf/document.h"
#include "pdf/records/doc.h"
#include "pdf/records/receipt.h"
#include "pdf/records/register.h"
#include "pdf/records/sample_label.h"

namespace corv::pdf {

// The 80 mm slip (token, bill or credit note): one page as tall as its
// content plus 5 mm. File "slip-<number or token>.pdf".
Result<Doc> TokenSlip(const Receipt& r);

// The same 80 mm slip as an SVG image, for showing on screen exactly what
// TokenSlip prints. Fails only when the faces cannot be loaded.
Result<std::string> SlipSVG(const Receipt& r);

// The A4 bill, or the tax invoice when gstin is set and a line carries GST.
// File "<number>.pdf".
Result<Doc> A4Bill(const Receipt& r);

// A register on landscape A4 with the letterhead, generated-on line and
// column head on every page. File "<kind in lower case>-<number>.pdf".
Result<Doc> RegisterSheet(const Register& reg);

// One 50 x 25 mm label a page. File "labels-<first number>.pdf", or
// "labels.pdf" without labels.
Result<Doc> SampleLabels(const std::vector<SampleLabel>& labels);

// The same layouts laid out but not yet rendered, for tests and benchmarks
// that look at the drawing itself.
std::unique_ptr<Document> LayOutSlip(const Receipt& r);
std::unique_ptr<Document> LayOutA4Bill(const Receipt& r);
std::unique_ptr<Document> LayOutRegister(const Register& reg);
std::unique_ptr<Document> LayOutLabels(const std::vector<SampleLabel>& labels);

// The file names the layouts give their documents.
std::string SlipFilename(const Receipt& r);
std::string A4BillFilename(const Receipt& r);
std::string RegisterFilename(const Register& reg);
std::string LabelsFilename(const std::vector<SampleLabel>& labels);

}  // namespace corv::pdf
