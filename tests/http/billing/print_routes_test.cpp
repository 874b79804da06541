// Printed bills, token slips, credit notes and the day registers, fetched
// through the real router on 127.0.0.1 and read back with pdftotext and
// zbarimg, on a SQLite file and on PostgreSQL.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/day_registers.h"
#include "desk_fixture.h"
#include "service/billing/billing.h"

namespace corv::http {
namespace {

using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::TextAt;

constexpr char kRupee[] = "\xE2\x82\xB9";
constexpr char kDot[] = " \xC2\xB7 ";

class PrintRoutesTest : public DeskRoutesTest {
 protected:
  std::string InvoicePath(int64_t bill, const std::string& query = "") {
    return "/api/print/invoice/" + N(bill) + ".pdf" + query;
  }
  std::string Copies(int64_t bill) {
    return t->Text(
        "SELECT COALESCE(GROUP_CONCAT(c, ','), '') FROM (SELECT copy_no || ':' || paper AS c FROM "
        "invoice_prints "
        "WHERE invoice_id = ? ORDER BY copy_no) x",
        {bill});
  }
  // The QR codes on the first page.
  static std::vector<std::string> QRs(const pdf::Doc& doc) {
    std::vector<std::string> out;
    for (const std::string& code : pdftest::PdfFile(doc).Barcodes(1, 300)) {
      if (code.rfind("QR-Code:", 0) == 0) out.push_back(code);
    }
    return out;
  }
  std::string Today() { return timeutil::LocalDate(Clock::System().Now()).String(); }
};

TEST_P(PrintRoutesTest, BillsPrintOnTheSlipAndA4AndEveryCopyIsCounted) {
  t->SetGSTRegistered(true);
  // The default letterhead's name stands in for the clinic's own.
  t->Exec("UPDATE clinic SET name = 'Quorin Health LLP', gstin = '27ABCDE1234F1Z5' WHERE id = 1");
  t->Exec("DELETE FROM letterheads");
  t->Exec("INSERT INTO letterheads (name, is_default, clinic_name) VALUES ('Main', 1, 'Quorin Clinic')");
  const int64_t tabs = t->AddMedicine("Paracetamol 500", 11200, 1200);

  // A taxed medicine makes the pharmacy's A4 bill a tax invoice with the
  // CGST/SGST split of the 12.00 inside 112.00.
  const int64_t pharmacy = Paid(Medicine(tabs, 1), "pharmacy");
  std::string a4 = Words(FetchPDF(owner, InvoicePath(pharmacy, "?paper=a4")));
  for (const std::string& want :
       std::vector<std::string>{"TAX INVOICE", "GSTIN 27ABCDE1234F1Z5", "CGST", "SGST",
                                std::string("12% ") + kRupee + "100.00 " + kRupee + "6.00 " + kRupee + "6.00",
                                std::string("Quorin Clinic \xE2\x80\x94 Pharmacy")}) {
    EXPECT_NE(a4.find(want), std::string::npos) << want << "\n" << a4;
  }

  // A bill without a taxed line is a plain bill without the GSTIN, on the
  // slip and on A4; an unpaid one says so.
  const int64_t visit = t->AddVisit(patient);
  t->Exec("UPDATE visits SET token = 'A-7' WHERE id = ?", {visit});
  const auto bill = Raise(Custom("Dressing", 25000), "reception", visit);
  const int64_t id = IntAt(bill, "id");
  const std::string number = TextAt(bill, "number");
  EXPECT_NE(Words(FetchPDF(rita, InvoicePath(id))).find("DUE"), std::string::npos);
  const std::string unpaid = Words(FetchPDF(rita, InvoicePath(id, "?paper=a4")));
  EXPECT_NE(unpaid.find("This bill is not yet settled."), std::string::npos) << unpaid;
  EXPECT_EQ(unpaid.find("Collected by"), std::string::npos) << unpaid;
  Pay(id);

  auto slip = FetchPDF(rita, InvoicePath(id));
  EXPECT_EQ(slip.filename, "inline; filename=\"slip-" + number + ".pdf\"");
  const std::string paid = Words(slip);
  for (const std::string& want :
       std::vector<std::string>{number, std::string("Dressing"), std::string("A-7"), std::string("34 F")}) {
    EXPECT_NE(paid.find(want), std::string::npos) << want << "\n" << paid;
  }
  EXPECT_EQ(paid.find("not yet settled"), std::string::npos);
  a4 = Words(FetchPDF(rita, InvoicePath(id, "?paper=a4")));
  EXPECT_NE(a4.find(number), std::string::npos);
  EXPECT_EQ(a4.find("GSTIN"), std::string::npos) << a4;
  EXPECT_EQ(a4.find("TAX INVOICE"), std::string::npos) << a4;

  // The visit's token slip is one more copy of its paid bill; a paper that
  // is not exactly "a4" is the slip.
  EXPECT_NE(Words(FetchPDF(rita, "/api/print/token/" + N(visit) + ".pdf")).find(number), std::string::npos);
  FetchPDF(doctor, InvoicePath(id, "?paper=A4"));
  EXPECT_EQ(Copies(id), "1:80mm,2:a4,3:80mm,4:a4,5:80mm,6:80mm");
  EXPECT_EQ(t->Int("SELECT printed_by FROM invoice_prints WHERE invoice_id = ? AND copy_no = 6", {id}),
            doctor_id);
  EXPECT_EQ(
      t->Int("SELECT COUNT(*) FROM record_access WHERE patient_id = ? AND action = 'print' AND context = "
             "'Bill a4'",
             {patient}),
      3);

  // Prints of one bill at once each take the next copy.
  const int64_t busy = Paid(Custom("Dressing", 1000));
  std::vector<std::thread> threads;
  std::atomic<int> printed{0};
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) printed += Get(rita, InvoicePath(busy)).status == 200;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(printed.load(), 36);
  EXPECT_EQ(t->Int("SELECT MAX(copy_no) FROM invoice_prints WHERE invoice_id = ?", {busy}), 36);

  // What cannot be printed records nothing.
  struct Refusal {
    std::string path;
    int status;
    std::string error;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {"/api/print/invoice/987654.pdf", 404, "That record no longer exists."},
           {"/api/print/invoice/bill.pdf", 400, "That bill could not be identified."},
           {"/api/print/token/987654.pdf", 404, "That record no longer exists."},
           {"/api/print/token/x.pdf", 400, "That visit could not be identified."},
       }) {
    auto r = Get(rita, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(ErrorOf(r), c.error) << c.path;
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM invoice_prints WHERE invoice_id = 987654"), 0);
}

TEST_P(PrintRoutesTest, SlipsCarryTheQROfWhatTheVisitStillOwes) {
  ASSERT_EQ(Post(owner, "/api/settings/upi", "{\"id\":\"front.desk@pay\",\"payee\":\"Quorin\"}").status, 200);
  const int64_t visit = t->AddVisit(patient);
  t->Exec("UPDATE visits SET token = 'B-3' WHERE id = ?", {visit});
  const int64_t unpaid = IntAt(Raise(Custom("Dressing", 15050), "reception", visit), "id");
  const std::string link = billing->UPIFor(t->ctx, unpaid)->link;
  const std::string qr = "QR-Code:" + link;

  // No paid bill yet: the token-only slip, named after the token, with the
  // QR of the bill that is waiting. A bill's own slip carries its QR.
  auto token = FetchPDF(rita, "/api/print/token/" + N(visit) + ".pdf");
  EXPECT_EQ(token.filename, "inline; filename=\"slip-B-3.pdf\"");
  EXPECT_EQ(QRs(token), std::vector<std::string>{qr});
  EXPECT_NE(Words(token).find("Due Rs 150.50 - scan to pay"), std::string::npos) << Words(token);
  EXPECT_EQ(QRs(FetchPDF(rita, InvoicePath(unpaid))), std::vector<std::string>{qr});
  EXPECT_EQ(Copies(unpaid), "1:80mm");

  // With a paid bill beside it the token slip is the paid bill's slip and
  // still carries the unpaid bill's QR; A4 carries none.
  const int64_t paid = Paid(Custom("Consultation", 50000), "reception", visit);
  token = FetchPDF(rita, "/api/print/token/" + N(visit) + ".pdf");
  EXPECT_NE(Words(token).find(t->Text("SELECT number FROM invoices WHERE id = ?", {paid})),
            std::string::npos);
  EXPECT_EQ(QRs(token), std::vector<std::string>{qr});
  EXPECT_TRUE(QRs(FetchPDF(rita, InvoicePath(unpaid, "?paper=a4"))).empty());

  // Once nothing is owed, no QR.
  Pay(unpaid);
  EXPECT_TRUE(QRs(FetchPDF(rita, InvoicePath(paid))).empty());
}

// The texts of an SVG image, in order, with the markup's escapes undone.
std::vector<std::string> SVGTexts(const std::string& svg) {
  std::vector<std::string> out;
  for (size_t at = svg.find("<text"); at != std::string::npos; at = svg.find("<text", at + 1)) {
    const size_t from = svg.find('>', at) + 1;
    std::string text = svg.substr(from, svg.find("</text>", from) - from);
    for (const auto& [escaped, plain] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
      for (size_t e = text.find(escaped); e != std::string::npos; e = text.find(escaped, e + plain.size())) {
        text.replace(e, escaped.size(), plain);
      }
    }
    out.push_back(text);
  }
  return out;
}

// The token slip's preview is the slip that prints, from the same reads:
// with three bills on the visit, the newest paid one, its lines, its tax
// and its paid time; without one the token-only slip, dated when the visit
// arrived. Looking at it counts no copy.
TEST_P(PrintRoutesTest, TheTokenSlipPreviewIsTheSlipThatPrints) {
  t->SetGSTRegistered(true);
  const int64_t visit = t->AddVisit(patient);
  t->Exec("UPDATE visits SET token = 'C-4', arrived_at = ? WHERE id = ?",
          {store::SQLTime(Clock::System().Now() - std::chrono::hours(3)), visit});
  const std::string preview_path = "/api/print/token/" + N(visit) + "/preview";
  const std::string pdf_path = "/api/print/token/" + N(visit) + ".pdf";
  auto preview = [&] {
    auto r = Get(rita, preview_path);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body);
  };

  // No paid bill: the token-only slip, the same on every look.
  json::Value only = preview();
  EXPECT_EQ(IntAt(only, "invoiceId"), 0);
  EXPECT_EQ(TextAt(only, "number"), "");
  EXPECT_EQ(TextAt(preview(), "svg"), TextAt(only, "svg"));
  std::string printed = Words(FetchPDF(rita, pdf_path));
  for (const std::string& text : SVGTexts(TextAt(only, "svg"))) {
    EXPECT_NE(printed.find(text), std::string::npos) << text << "\n" << printed;
  }

  const int64_t consult = Paid(Custom("Consultation", 50000), "reception", visit);
  Paid(Custom("CBC", 35000), "reception", visit);
  const int64_t tabs = t->AddMedicine("Amoxicillin 500", 13200, 1200);
  const int64_t medicine = Paid(Medicine(tabs, 1), "pharmacy", visit);
  json::Value slip = preview();
  EXPECT_EQ(IntAt(slip, "invoiceId"), medicine);
  EXPECT_EQ(TextAt(slip, "number"), t->Text("SELECT number FROM invoices WHERE id = ?", {medicine}));
  EXPECT_EQ(IntAt(slip, "totalPaise"), 13200);
  const std::vector<std::string> texts = SVGTexts(TextAt(slip, "svg"));
  std::string shown;
  for (const std::string& text : texts) shown += text + "\n";
  for (const std::string& want :
       {TextAt(slip, "number"), std::string("Amoxicillin 500"), std::string("C-4"), std::string("PAID (Cash)")}) {
    EXPECT_NE(shown.find(want), std::string::npos) << want << "\n" << shown;
  }
  for (const char* other : {"Consultation", "CBC", "GST exempt"}) {
    EXPECT_EQ(shown.find(other), std::string::npos) << other << "\n" << shown;
  }
  EXPECT_EQ(Copies(medicine), "");
  EXPECT_EQ(Copies(consult), "");

  // What prints is what was shown, text for text, and counts one copy.
  printed = Words(FetchPDF(rita, pdf_path));
  for (const std::string& text : texts) EXPECT_NE(printed.find(text), std::string::npos) << text << "\n" << printed;
  EXPECT_EQ(Copies(medicine), "1:80mm");
  EXPECT_EQ(TextAt(preview(), "svg"), TextAt(slip, "svg"));

  for (const auto& [path, status, error] : std::vector<std::tuple<std::string, int, std::string>>{
           {"/api/print/token/987654/preview", 404, "That record no longer exists."},
           {"/api/print/token/x/preview", 400, "That visit could not be identified."}}) {
    auto r = Get(rita, path);
    EXPECT_EQ(r.status, status) << path;
    EXPECT_EQ(ErrorOf(r), error) << path;
  }
}

// A reprint of a bill's slip, through its visit's token slip or the bill
// itself, and its A4, say what stands once money went back: what is left
// of it, or that all of it went back; the preview shows the same.
TEST_P(PrintRoutesTest, AReprintSaysWhatStandsOfARefundedBill) {
  const int64_t visit = t->AddVisit(patient);
  t->Exec("UPDATE visits SET token = 'C-7' WHERE id = ?", {visit});
  const int64_t consultation = t->AddRateItem("CONS", "Consultation", "consultation", "doctor", 40000);
  const int64_t bill = Paid(Item(consultation), "reception", visit);
  const int64_t line = t->Int("SELECT id FROM invoice_items WHERE invoice_id = ?", {bill});
  const std::string r400 = std::string(kRupee) + "400", minus = std::string("\xE2\x88\x92 ") + kRupee;
  struct Case {
    int64_t back;  // given back before this look
    std::vector<std::string> slip, not_slip, a4;
  };
  for (const Case& c : std::vector<Case>{
           {0,
            {"PAID (Cash) " + r400},
            {"Refunded", "NET PAID"},
            {"Total paid (Cash) " + r400 + ".00 Rupees"}},
           {10000,
            {"Paid (Cash) " + r400, "Refunded " + minus + "100", "NET PAID " + std::string(kRupee) + "300"},
            {"PAID (Cash)", "REFUNDED"},
            {"Total paid (Cash) " + r400 + ".00 Refunded " + minus + "100.00 Net paid " + kRupee + "300.00"}},
           // The rest: the visit, not yet seen, is cancelled with it.
           {30000,
            {"Paid (Cash) " + r400, "REFUNDED " + r400},
            {"PAID (Cash)", "NET PAID"},
            {"Total paid (Cash) " + r400 + ".00 Refunded " + r400 + ".00 Rupees"}},
       }) {
    SCOPED_TRACE(c.back);
    if (c.back > 0) {
      auto r = Post(owner, "/api/billing/invoices/" + N(bill) + "/refund",
                    "{\"reason\":\"doctor_away\",\"mode\":\"cash\",\"lines\":[{\"itemId\":" + N(line) +
                        ",\"amountPaise\":" + N(c.back) + "}]}");
      ASSERT_EQ(r.status, 200) << r.body;
    }
    auto preview = Get(rita, "/api/print/token/" + N(visit) + "/preview");
    ASSERT_EQ(preview.status, 200) << preview.body;
    std::string shown;
    for (const std::string& text : SVGTexts(TextAt(Parse(preview.body), "svg"))) shown += text + " ";
    for (const std::string& printed : {Words(FetchPDF(rita, "/api/print/token/" + N(visit) + ".pdf")),
                                       Words(FetchPDF(rita, InvoicePath(bill))), shown}) {
      for (const std::string& want : c.slip)
        EXPECT_NE(printed.find(want), std::string::npos) << want << "\n" << printed;
      for (const std::string& other : c.not_slip) {
        EXPECT_EQ(printed.find(other), std::string::npos) << other << "\n" << printed;
      }
    }
    const std::string a4 = Words(FetchPDF(rita, InvoicePath(bill, "?paper=a4")));
    for (const std::string& want : c.a4) EXPECT_NE(a4.find(want), std::string::npos) << want << "\n" << a4;
  }
  EXPECT_EQ(t->Text("SELECT status FROM visits WHERE id = ?", {visit}), "cancelled");
}

TEST_P(PrintRoutesTest, ACreditNotePrintsForWhoeverMaySeeIt) {
  const int64_t tabs = t->AddMedicine("Cetirizine", 500, 0);
  const int64_t bill = Paid(Medicine(tabs, 4) + "," + Custom("Syringe", 2000), "pharmacy");
  const std::string bill_number = t->Text("SELECT number FROM invoices WHERE id = ?", {bill});
  const int64_t tab_line = t->Int("SELECT MIN(id) FROM invoice_items WHERE invoice_id = ?", {bill});
  const int64_t syringe = t->Int("SELECT MAX(id) FROM invoice_items WHERE invoice_id = ?", {bill});
  auto r = Post(phil, "/api/billing/invoices/" + N(bill) + "/refund",
                "{\"reason\":\"medicine_returned\",\"note\":\"rash\",\"mode\":\"cash\",\"lines\":["
                "{\"itemId\":" +
                    N(tab_line) + ",\"qty\":2},{\"itemId\":" + N(syringe) + ",\"amountPaise\":700}]}");
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t refund = IntAt(Parse(r.body), "id");
  const std::string number = TextAt(Parse(r.body), "number");

  const auto slip = FetchPDF(phil, "/api/print/credit-note/" + N(refund) + ".pdf");
  EXPECT_EQ(slip.filename, "inline; filename=\"slip-" + number + ".pdf\"");
  const std::string text = Words(slip);
  for (const std::string& want :
       std::vector<std::string>{std::string("CREDIT NOTE"), number, "Against bill " + bill_number + ".",
                                std::string("Medicine returned: rash."),
                                std::string("Received ") + kRupee + "17.00 in cash: ____________________",
                                std::string("REFUNDED (CASH)")}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("Approved by"), std::string::npos) << text;
  // The syringe went back without units: one unit at the refunded amount.
  // The tablets are counted in their pack unit.
  EXPECT_NE(text.find("Syringe"), std::string::npos);
  EXPECT_NE(text.find("Cetirizine \u00d72 tablets"), std::string::npos) << text;
  const std::string a4 = Words(FetchPDF(owner, "/api/print/credit-note/" + N(refund) + ".pdf?paper=a4"));
  for (const std::string& want :
       {"Refunded (CASH)", "Syringe 1 7.00", "Cetirizine 2 tablets 5.00", "Given by Phil"}) {
    EXPECT_NE(a4.find(want), std::string::npos) << want << "\n" << a4;
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM record_access WHERE context = 'Credit note a4'"), 1);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM invoice_prints"), 0);

  // The desk did not give it, and reprints it: a reprint gives nothing back.
  EXPECT_NE(Words(FetchPDF(rita, "/api/print/credit-note/" + N(refund) + ".pdf")).find(number),
            std::string::npos);

  struct Refusal {
    std::string cookie, path;
    int status;
    std::string error;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {doctor, "/api/print/credit-note/" + N(refund) + ".pdf", 403,
            "Your role does not have access to this."},
           {phil, "/api/print/credit-note/987654.pdf", 404, "That record no longer exists."},
           {phil, "/api/print/credit-note/cn.pdf", 400, "That credit note could not be identified."},
       }) {
    auto reply = Get(c.cookie, c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(ErrorOf(reply), c.error) << c.path;
  }
}

// What staff read off a print is whole and stands clear of its
// neighbours: a clinic address as long as set-up takes, item names longer
// than their column, and a police intimation number in the OP register.
TEST_P(PrintRoutesTest, LongTextsPrintWholeAndClearOfEachOther) {
  const std::string address =
      "Plot 14, 2nd Main Road, 3rd Cross, Jayanagar 4th Block, Near Ashoka Pillar, Bengaluru 560011";
  t->SetGSTRegistered(true);
  t->Exec("UPDATE clinic SET gstin = '27ABCDE1234F1Z5' WHERE id = 1");
  t->Exec("DELETE FROM letterheads");
  t->Exec(
      "INSERT INTO letterheads (name, is_default, clinic_name, subtitle) VALUES ('Main', 1, 'Quorin Clinic', "
      "?)",
      {address});
  const std::string medicine = "Amoxicillin and potassium clavulanate 625 mg tablet";
  const std::string service = "Wound cleaning & debridement of the left forearm";
  const int64_t tabs = t->AddMedicine(medicine, 11200, 1200);
  const int64_t visit = t->AddVisit(patient);
  struct Case {
    const char* what;
    std::string path, item;
    double left, right;  // the item's column, mm
  } cases[] = {
      {"A4 tax invoice", InvoicePath(Paid(Medicine(tabs, 1), "pharmacy"), "?paper=a4"), medicine,
       16 + 0.04 * 178, 16 + 0.28 * 178},
      {"A4 bill", InvoicePath(Paid(Custom(service, 25000), "reception", visit), "?paper=a4"), service,
       16 + 0.06 * 178, 16 + 0.5 * 178},
      {"80 mm bill", InvoicePath(Paid(Custom(service, 25000), "reception", visit)), service, 4,
       4 + 0.62 * 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pdftest::PdfFile f(FetchPDF(owner, c.path));
    const auto words = f.Words(1);
    EXPECT_EQ(pdftest::Overprints(words), std::vector<std::string>{});
    EXPECT_EQ(f.Text().find("\xE2\x80\xA6"), std::string::npos) << f.Text();
    pdftest::ExpectWithin(words, c.item, c.left, c.right);
    // On A4 the address keeps to the letterhead's left block.
    if (c.right > 60) pdftest::ExpectWithin(words, address, 30, 16 + 0.6 * 178);
  }

  const int64_t casualty = t->AddVisit(t->AddPatient("Bharat"), "in_service");
  t->Exec("UPDATE visits SET kind = 'casualty' WHERE id = ?", {casualty});
  t->Exec(
      "INSERT INTO casualty_cases (visit_id, case_type, is_mlc, mlc_number) "
      "VALUES (?, 'assault', 1, 'JNR/MLC/1187/2026')",
      {casualty});
  pdftest::PdfFile reg(FetchPDF(rita, "/api/print/register/op/" + Today() + ".pdf"));
  const auto words = reg.Words(1);
  EXPECT_EQ(pdftest::Overprints(words), std::vector<std::string>{});
  // Sl to Complaint take 0.689 of the 273 mm table; MLC No the next 0.1.
  pdftest::ExpectWithin(words, "JNR/MLC/1187/2026", 12 + 0.689 * 273, 12 + 0.789 * 273);
}

TEST_P(PrintRoutesTest, DayRegistersListTheDayAndItsTotals) {
  // An empty day, and the dates a register cannot be drawn for.
  const std::string op_empty = Words(FetchPDF(rita, "/api/print/register/op/2024-04-02.pdf"));
  for (const std::string& want :
       std::vector<std::string>{std::string("OP REGISTER"), std::string("Tuesday, 2 April 2024"),
                                std::string("No patients were seen on this day."),
                                std::string("0 patients") + kDot + "billed " + kRupee + "0.00" + kDot +
                                    "collected " + kRupee + "0.00",
                                std::string("Rita")}) {
    EXPECT_NE(op_empty.find(want), std::string::npos) << want << "\n" << op_empty;
  }
  auto empty = Get(owner, "/api/print/register/bills/2024-04-02.pdf");
  EXPECT_EQ(empty.Header("Content-Disposition"),
            "inline; filename=\"bill-register-Tuesday_-2-April-2024.pdf\"; "
            "filename*=UTF-8''bill-register-Tuesday%2C-2-April-2024.pdf");
  EXPECT_NE(Words(pdf::Doc{"", empty.body}).find("No bills were raised on this day."), std::string::npos);
  const std::string tomorrow = timeutil::LocalDate(Clock::System().Now()).Add(0, 0, 1).String();
  for (const auto& [path, error] : std::vector<std::pair<std::string, std::string>>{
           {"/api/print/register/op/2024-02-30.pdf", "That is not a date this register can be drawn for."},
           {"/api/print/register/bills/yesterday.pdf", "That is not a date this register can be drawn for."},
           // Days before any bill could be stored, which the bill register's
           // period cannot hold.
           {"/api/print/register/bills/1969-12-31.pdf", "That is not a date this register can be drawn for."},
           {"/api/print/register/op/0001-01-01.pdf", "That is not a date this register can be drawn for."},
           {"/api/print/register/op/" + tomorrow + ".pdf", "That day has not happened yet."},
       }) {
    auto r = Get(rita, path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(ErrorOf(r), error) << path;
  }
  EXPECT_EQ(Get(phil, "/api/print/register/op/2024-04-02.pdf").status, 403);

  // Today: a medico-legal casualty that came at 11:00 is listed before the
  // OP visit of 09:00; a cancelled visit is not listed.
  const Time midnight = timeutil::LocalMidnight(timeutil::LocalDate(Clock::System().Now()));
  const int64_t op = t->AddVisit(patient, "closed", std::nullopt, doctor_id);
  const int64_t casualty = t->AddVisit(t->AddPatient("Bharat"), "in_service");
  t->Exec("UPDATE visits SET kind = 'casualty', arrived_at = ? WHERE id = ?",
          {store::SQLTime(midnight + std::chrono::hours(11)), casualty});
  t->Exec("UPDATE visits SET token = 'A-1', reason = 'Fever', arrived_at = ? WHERE id = ?",
          {store::SQLTime(midnight + std::chrono::hours(9)), op});
  t->Exec("INSERT INTO casualty_cases (visit_id, case_type, is_mlc) VALUES (?, 'accident', 1)", {casualty});
  t->AddVisit(t->AddPatient("Chitra"), "cancelled");
  Paid(Custom("Consultation", 50000), "reception", op);
  const int64_t cancelled = IntAt(Raise(Custom("X-ray", 30000), "reception", op), "id");
  t->Exec("UPDATE invoices SET status = 'cancelled' WHERE id = ?", {cancelled});
  Raise(Custom("Dressing", 20000), "reception", op);

  const std::string today = Words(FetchPDF(rita, "/api/print/register/op/" + Today() + ".pdf"));
  for (const std::string& want :
       std::vector<std::string>{std::string("2 patients") + kDot + "billed " + kRupee + "700.00" + kDot +
                                    "collected " + kRupee + "500.00" + kDot + "1 case medico-legal",
                                std::string("YES"),
                                timeutil::Format(midnight, "2 Jan 2006") + ", 09:00",
                                std::string("Dr Rao"),
                                std::string("Fever"), std::string("Total 700.00 500.00")}) {
    EXPECT_NE(today.find(want), std::string::npos) << want << "\n" << today;
  }
  EXPECT_LT(today.find("Bharat"), today.find("Asha")) << today;
  EXPECT_EQ(today.find("Chitra"), std::string::npos);

  // The bill register: the day's four bills of 1,500.00 in all, whatever
  // their status, and two credit notes after them, numbered on.
  auto refund = [&](int64_t bill, int64_t paise) {
    const int64_t line = t->Int("SELECT MIN(id) FROM invoice_items WHERE invoice_id = ?", {bill});
    auto r = Post(owner, "/api/billing/invoices/" + N(bill) + "/refund",
                  "{\"reason\":\"mistake\",\"mode\":\"upi\",\"lines\":[{\"itemId\":" + N(line) +
                      ",\"amountPaise\":" + N(paise) + "}]}");
    EXPECT_EQ(r.status, 200) << r.body;
    return TextAt(Parse(r.body), "number");
  };
  const auto raised = Raise(Custom("Consultation", 50000), "reception", op);
  const int64_t first = IntAt(raised, "id");
  Pay(first);
  const std::string first_note = refund(first, 15000);
  const std::string second_note = refund(first, 50000 - 15000);
  const std::string bills = Words(FetchPDF(owner, "/api/print/register/bills/" + Today() + ".pdf"));
  // Every number prints whole, so the filed register tells bills apart.
  for (const std::string& number : {TextAt(raised, "number"), first_note, second_note}) {
    EXPECT_NE(bills.find(number + " "), std::string::npos) << number << "\n" << bills;
  }
  for (const std::string& want : std::vector<std::string>{
           std::string("4 bills") + kDot + kRupee + "1,500.00" + kDot + "2 credit notes" + kDot + "- " +
               kRupee + "500.00" + kDot + "kept " + kRupee + "1,000.00",
           "5 CN-", "6 CN-", "Credit note against IN-", "- 150.00 UPI Refund Olga Owner",
           "Dressing 200.00 Unpaid", "X-ray 300.00 Cancelled", "Consultation 500.00 Cash Paid Olga Owner",
           "Total 1,500.00"}) {
    EXPECT_NE(bills.find(want), std::string::npos) << want << "\n" << bills;
  }
}

// The bill register files each bill under the till whose drawer took its
// money, as the shift summary and revenue count it, and dates every time
// in full: a bill of the day may be paid on the next.
TEST_P(PrintRoutesTest, TheBillRegisterFilesABillUnderTheTillThatTookItsMoney) {
  const int64_t tabs = t->AddMedicine("Cetirizine", 500, 0);
  const Date today = timeutil::LocalDate(Clock::System().Now());
  const Time noon = timeutil::LocalMidnight(today) + std::chrono::hours(12) + std::chrono::minutes(5);
  struct Case {
    std::string bill_till;
    std::optional<std::string> paid_till;  // absent: unpaid; "": paid before tills were kept
    std::string label;
  } cases[] = {
      {"reception", "reception", "Reception"},
      {"pharmacy", "reception", "Reception"},  // paid at the desk
      {"pharmacy", "pharmacy", "Pharmacy"},    // paid at the counter
      {"pharmacy", "", "Pharmacy"},
      {"reception", "", "Reception"},
      {"pharmacy", std::nullopt, "Pharmacy"},
  };
  std::vector<std::string> numbers;
  for (const Case& c : cases) {
    const int64_t id = IntAt(Raise(c.bill_till == "pharmacy" ? Medicine(tabs, 1) : Custom("Dressing", 500),
                                   c.bill_till),
                             "id");
    if (c.paid_till) {
      Pay(id);
      t->Exec("UPDATE payments SET till = ? WHERE invoice_id = ?",
              {c.paid_till->empty() ? store::Value() : store::Value(*c.paid_till), id});
    }
    t->Exec("UPDATE invoices SET created_at = ? WHERE id = ?", {store::SQLTime(noon), id});
    t->Exec("UPDATE invoices SET paid_at = ? WHERE id = ? AND paid_at IS NOT NULL", {store::SQLTime(noon), id});
    numbers.push_back(t->Text("SELECT number FROM invoices WHERE id = ?", {id}));
  }
  // Raised late yesterday and paid today: on yesterday's register, with
  // today's date on its time.
  const int64_t late = Paid(Custom("Dressing", 700));
  t->Exec("UPDATE invoices SET created_at = ?, paid_at = ? WHERE id = ?",
          {store::SQLTime(timeutil::LocalMidnight(today) - std::chrono::minutes(10)), store::SQLTime(noon), late});

  const std::string at = timeutil::Format(noon, "2 Jan 2006") + ", 12:05";
  const std::string bills = Words(FetchPDF(owner, "/api/print/register/bills/" + today.String() + ".pdf"));
  for (size_t i = 0; i < numbers.size(); ++i) {
    const std::string want = numbers[i] + " " + at + " Asha " + cases[i].label + " ";
    EXPECT_NE(bills.find(want), std::string::npos) << want << "\n" << bills;
  }
  const std::string before =
      Words(FetchPDF(owner, "/api/print/register/bills/" + today.Add(0, 0, -1).String() + ".pdf"));
  const std::string number = t->Text("SELECT number FROM invoices WHERE id = ?", {late});
  EXPECT_NE(before.find(number + " " + at + " Asha Reception Dressing"), std::string::npos) << before;
  EXPECT_EQ(before.find(" AM "), std::string::npos) << before;
  EXPECT_EQ(before.find(" PM "), std::string::npos) << before;
}

TEST_P(PrintRoutesTest, TheClinicEditionWritesYesterdaysAndTodaysRegisters) {
  testkit::TempDir data;
  config::Config cfg;
  cfg.data_dir = data.path();
  service::Printing printing(t->db, billing, std::make_shared<service::Reads>(t->db));
  const Date today = timeutil::LocalDate(Clock::System().Now());
  const std::string old = data.Join("registers/" + today.Add(0, 0, -1).String() + "-op.pdf");
  std::filesystem::create_directories(data.Join("registers"));
  { std::ofstream(old) << "stale"; }

  app::WriteDayRegisters(t->ctx, printing, cfg, *Logger::Discard(), Clock::System());
  struct stat dir {};
  ASSERT_EQ(::stat(data.Join("registers").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0755u);
  for (const Date& day : {today.Add(0, 0, -1), today}) {
    for (const std::string sheet : {"op", "bills"}) {
      const std::string path = data.Join("registers/" + day.String() + "-" + sheet + ".pdf");
      struct stat file {};
      ASSERT_EQ(::stat(path.c_str(), &file), 0) << path;
      EXPECT_EQ(file.st_mode & 0777, 0644u) << path;
      std::ifstream in(path, std::ios::binary);
      const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(body.rfind("%PDF", 0), 0u) << path;
      // Drawn by no one.
      EXPECT_EQ(Words(pdf::Doc{"", body}).find("Rita"), std::string::npos);
    }
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data.Join("registers")),
                          std::filesystem::directory_iterator()),
            4);
}

INSTANTIATE_TEST_SUITE_P(Engines, PrintRoutesTest,
                         ::testing::Values(servicetest::Engine::kSQLite, servicetest::Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
