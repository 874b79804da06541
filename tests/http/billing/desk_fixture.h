// The fixture of the refund and print route tests: the router with the
// billing, reads, printing, reception and report services over a test
// database of either engine, a clinic's staff signed in, one patient, and
// helpers that raise and settle bills through the routes and read PDFs back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "http/route_fixture.h"
#include "pdf/pdftools.h"
#include "realtime/hub.h"
#include "service/billing/printing.h"
#include "service/billing/reads.h"
#include "service/fixture.h"

namespace corv::http {

class DeskRoutesTest : public routetest::RouteTest<::testing::TestWithParam<servicetest::Engine>> {
 protected:
  void SetUp() override;

  std::string SignIn(int64_t staff_id) { return routetest::SessionCookie(*t, staff_id); }
  static std::string N(int64_t v) { return std::to_string(v); }
  static std::string Custom(const std::string& what, int64_t paise) {
    return "{\"description\":\"" + what + "\",\"unitPricePaise\":" + N(paise) + "}";
  }
  static std::string Item(int64_t rate_item) { return "{\"rateItemId\":" + N(rate_item) + "}"; }
  static std::string Medicine(int64_t medicine, int64_t qty) {
    return "{\"medicineId\":" + N(medicine) + ",\"qty\":" + N(qty) + "}";
  }
  // Raises a bill of the patient (and visit) through the bill route; lines
  // is the inside of the list. Answers the bill.
  json::Value Raise(const std::string& lines, const std::string& till = "reception", int64_t visit = 0);
  // Settles a bill in cash as the owner, at the reception desk.
  void Pay(int64_t bill, const std::string& mode = "cash");
  // Settles a bill in cash at the pharmacy counter, as the pharmacist's
  // dispense does.
  void PayAtCounter(int64_t bill);
  // Raises and settles at the bill's own till; answers the bill's id.
  int64_t Paid(const std::string& lines, const std::string& till = "reception", int64_t visit = 0);
  // The PDF of a GET that must answer 200 with one.
  pdf::Doc FetchPDF(const std::string& cookie, const std::string& path);
  // pdftotext of a document with its runs of blanks made one blank.
  static std::string Words(const pdf::Doc& doc);

  // Set before SetUp, the clinic is a database as an older release left
  // it, with the staff and patient filed before fill, then upgraded.
  std::optional<servicetest::TestDB::Older> older_;

  std::unique_ptr<servicetest::TestDB> t;
  std::shared_ptr<service::Billing> billing;
  std::shared_ptr<realtime::Hub> hub;
  int64_t owner_id = 0, rita_id = 0, phil_id = 0, doctor_id = 0, patient = 0;
  std::string owner, rita, phil, doctor;
};

}  // namespace corv::http
