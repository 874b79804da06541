// Records filled as the printing service would fill them, for the tests and
// the benchmarks.
#pragma once

#include <string>
#include <vector>

#include "base/timeutil.h"
#include "pdf/records/receipt.h"
#include "pdf/records/register.h"

namespace corv::pdftest {

using domain::Paise;

// 5 Mar 2026, 2:07 PM in India.
inline Time SampleTime() { return timeutil::FromUnix(1772699820); }

// The other samples start from this record and add their own fields. Its fixed time and offset of
// 5 h 30 min make the printed time "5 Mar 2026, 14:07" on a machine in whatever zone.
inline pdf::Receipt SampleClinic() {
  pdf::Receipt r;
  r.clinic_name = "Sunrise Clinic";
  r.subtitle = "12 Lake Road, Pune";
  r.phone = "020 2345 6789";
  r.registration = "MH/PN/2211";
  r.credit_line = "Thank you - get well soon";
  r.issued_at = SampleTime();
  r.issued_utc_offset = 19800;
  return r;
}

// A bill slip of a visit with a token, two lines and a discount, unpaid.
inline pdf::Receipt SampleSlip() {
  pdf::Receipt r = SampleClinic();
  r.kind = "Bill";
  r.number = "IN-20260305140700123";
  r.patient_name = "Asha Kulkarni";
  r.patient_code = "P-000123";
  r.age_sex = "34 F";
  r.token = "A-023";
  r.room = "Room 4";
  r.doctor = "Dr. Meera Joshi";
  r.lines = {
      {.description = "Consultation - General Medicine",
       .qty = 1,
       .unit_price = Paise(50000),
       .amount = Paise(50000)},
      {.description = "Complete blood count",
       .qty = 3,
       .unit_price = Paise(35050),
       .amount = Paise(105150),
       .detail = "Fasting not needed"},
  };
  // The sums must agree: 50000 + 3 * 35050 = 155150, less 5100 is 150050. The slip tests look for
  // these amounts in print.
  r.subtotal = Paise(155150);
  r.discount = Paise(5100);
  r.total = Paise(150050);
  // With total_label empty, this mode together with the note below makes the slip print "DUE"
  // instead of "PAID".
  r.mode = "upi";
  r.note = "Please pay at the desk";
  r.exempt = true;
  // The amount in the link repeats the total, 150050 paise as 1500.50, so a change to one needs
  // the other changed too, and pay_note as well.
  r.pay_link = "upi://pay?pa=sunrise@okbank&pn=Sunrise+Clinic&am=1500.50&cu=INR&tn=IN-20260305140700123";
  r.pay_note = "Due Rs 1500.50 - scan to pay";
  return r;
}

inline pdf::Receipt SampleServiceBill() {
  pdf::Receipt r = SampleClinic();
  r.kind = "Bill";
  r.number = "IN-20260305140700123";
  r.patient_name = "Asha Kulkarni";
  r.patient_code = "P-000123";
  // Age and sex are separate fields here, where the slip sample gives them ready joined in
  // age_sex.
  r.age = 34;
  r.sex = "FEMALE";
  r.address = "4 Hill View, Kothrud";
  r.patient_phone = "98220 12345";
  r.token = "A-023";
  r.doctor = "Dr. Meera Joshi";
  r.doctor_quals = "MBBS, MD";
  r.doctor_reg_no = "MMC 55120";
  r.collected_by = "Ravi";
  r.lines = {
      {.description = "Consultation - General Medicine",
       .qty = 1,
       .unit_price = Paise(50000),
       .amount = Paise(50000)},
      {.description = "Health check - basic",
       .qty = 2,
       .unit_price = Paise(60000),
       .discount = Paise(10000),
       .amount = Paise(110000),
       .detail = "Includes CBC, lipid profile and fasting sugar"},
  };
  // The subtotal is before line discounts: 50000 + 2 * 60000 = 170000. The discount of 19950 holds
  // the second line's 10000 and 9950 on the whole bill, which leaves 150050.
  r.subtotal = Paise(170000);
  r.discount = Paise(19950);
  r.discount_reason = "Senior citizen";
  r.total = Paise(150050);
  r.mode = "cash";
  r.exempt = true;
  return r;
}

// The amount includes the tax, and bp is the rate in hundredths of a percent. The caller must pass
// a gst that fits both: 5600 with 600 of tax leaves 5000 taxable, and 12 % of that is 600. Nothing
// here checks it. With a quantity of 1 the amount also serves as the unit price.
inline pdf::Line Medicine(std::string name, int64_t bp, int64_t amount, int64_t gst) {
  return pdf::Line{.description = std::move(name),
                   .qty = 1,
                   .unit_price = Paise(amount),
                   .amount = Paise(amount),
                   .hsn = "3004",
                   .batch = "B2291",
                   .expiry = "2027-08",
                   .gst_rate_bp = bp,
                   .taxable = Paise(amount - gst),
                   .gst = Paise(gst),
                   .detail = "not printed here"};
}

// Lines at 12 %, 5 % and 12 % again: GST 1,071 paise at 12 %.
inline pdf::Receipt SampleTaxInvoice() {
  pdf::Receipt r = SampleClinic();
  r.kind = "Tax Invoice";
  r.number = "PH-20260305140700456";
  r.gstin = "27ABCDE1234F1Z5";
  r.patient_name = "Asha Kulkarni";
  r.patient_code = "P-000123";
  r.collected_by = "Nita";
  r.lines = {Medicine("Paracetamol 650 mg tablet strip of 15", 1200, 5600, 600),
             Medicine("ORS sachet", 500, 2100, 100), Medicine("Amoxicillin 500 mg", 1200, 4400, 471),
             Medicine("Zinc syrup", 250, 10250, 250)};
  // 5600 + 2100 + 4400 + 10250; there is no discount, so the total is the same.
  r.subtotal = Paise(22350);
  r.total = Paise(22350);
  r.mode = "card";
  return r;
}

inline pdf::Register SampleRegister(int rows) {
  pdf::Register reg;
  reg.receipt = SampleClinic();
  reg.receipt.kind = "OP Register";
  reg.receipt.number = "5 Mar, 2026";
  reg.receipt.collected_by = "Ravi";
  // The second value is the column's share of the table's width; the six add up to 1.
  reg.columns = {{"Token", 0.08, "C"},  {"Patient", 0.30, "L"}, {"Age/Sex", 0.10, "C"},
                 {"Doctor", 0.22, "L"}, {"Mode", 0.12, "C"},    {"Amount", 0.18, "R"}};
  for (int i = 0; i < rows; ++i) {
    reg.rows.push_back({"A-" + std::to_string(i + 1), "Patient number " + std::to_string(i + 1), "34 F",
                        "Dr. Meera Joshi", "Cash", "500.00"});
  }
  // The totals and the summary are fixed at 31 rows of 500.00 whatever rows is, so they match the
  // table only for SampleRegister(31). Tests with other counts use them just as text.
  reg.totals = {"", "Total", "", "", "", "15,500.00"};
  reg.summary = "31 visits · ₹15,500 collected";
  reg.empty = "No visits on this day";
  reg.note = "Visits by token";
  reg.signatures = {"Prepared by", "Verified by"};
  return reg;
}

}  // namespace corv::pdftest
