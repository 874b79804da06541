/*
 * Reads and saves the clinic's GST registration, works out the tax figures of a period from paid
 * bills, refunds and purchases, and writes them as CSV. Registration supplies the threshold basis
 * that Summary turns into an amount and a label, and Summary feeds the return summary export, so a
 * change to its figures shows there too. The two registers run their own queries and share
 * WriteRows for the output. Summary builds its line-level queries from two SQL fragments, which
 * take the start and then the end of the range as their arguments.
 */
#include "service/billing/tax.h"

#include <functional>
#include <map>

#include "base/json.h"
#include "domain/csv.h"
#include "domain/values.h"
#include "service/billing/math.h"
#include "store/settings.h"

namespace corv::service {

const Error ErrUnknownExport = Error::Sentinel(ErrorKind::kNotFound, "there is no such tax export");

namespace {

constexpr std::string_view kBasisKey = "tax.threshold_basis";

// The label is a view of a string literal, which lives as long as the program, so copies stay
// valid.
struct Threshold {
  int64_t paise;
  std::string_view label;
};

// Picks the limit by exact match on the stored basis. Services, an empty string or an unknown word
// falls to the last case of 20 lakh. Amounts are in paise: 40 lakh rupees, 4,000,000, is
// 400,000,000.
Threshold ThresholdFor(std::string_view basis) {
  // The literals break after the last hex escape because an escape takes in as many hex digits as
  // follow: joined up, \xB9 and 40 would be read as one oversized escape.
  if (basis == "goods")
    return {400000000,
            "Goods only \xE2\x80\x94 \xE2\x82\xB9"
            "40 lakh"};
  if (basis == "special")
    return {100000000,
            "Special category state \xE2\x80\x94 \xE2\x82\xB9"
            "10 lakh"};
  return {200000000,
          "Goods and services \xE2\x80\x94 \xE2\x82\xB9"
          "20 lakh"};
}

std::string Money(int64_t paise) { return domain::Paise(paise).String(); }

// 1200 basis points: "12.00".
std::string RatePercent(int64_t bp) {
  // The sign is taken off first and put back in front. For -50, dividing directly would give 0 and
  // lose the minus; this way it prints "-0.50".
  const int64_t mag = bp < 0 ? -bp : bp;
  std::string cents = std::to_string(mag % 100);
  // Pads to two digits: 1205 leaves 5, which becomes "05" and gives "12.05", not "12.5".
  if (cents.size() < 2) cents.insert(0, "0");
  return std::string(bp < 0 ? "-" : "") + std::to_string(mag / 100) + "." + cents;
}

// One sum over one query; 0 when nothing matched.
Result<int64_t> Sum(store::Runner& on, std::string_view query, const store::Args& args,
                    std::string_view doing) {
  // A SUM without GROUP BY gives one row even when nothing matches, but its value is then NULL.
  // The callers' queries wrap it in COALESCE(..., 0), and a new one needs the same.
  auto row = on.QueryRow(query, args);
  if (!row.ok()) return Error::Wrap(row.error(), doing);
  return row->Int(0);
}

// The lines of bills paid within [from, to).
constexpr std::string_view kPaidLines =
    " FROM invoice_items it JOIN invoices i ON i.id = it.invoice_id "
    "WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ?";
// The refund lines given within [from, to), each with the bill line it
// came off.
constexpr std::string_view kRefundLines =
    " FROM refund_items ri JOIN refunds r ON r.id = ri.refund_id "
    "JOIN invoice_items it ON it.id = ri.invoice_item_id WHERE r.created_at >= ? AND r.created_at < ?";

// Writes the records that rows give, one per row, after the header;
// flushes whatever was written.
Error WriteRows(std::ostream& out, const std::vector<std::string>& header, const Result<store::Rows>& rows,
                std::string_view reading, std::string_view reading_row,
                const std::function<Result<std::vector<std::string>>(const store::Row&)>& record) {
  domain::SafeCSV csv(out);
  // The lambda turns each early return into a value of err, so the flush after it runs whether the
  // query, a record or a write failed. A failed query is caught before the header, so nothing is
  // written then.
  Error err = [&]() -> Error {
    if (!rows.ok()) return Error::Wrap(rows.error(), reading);
    CORV_RETURN_IF_ERROR(csv.Write(header));
    for (const store::Row& r : *rows) {
      auto rec = record(r);
      if (!rec.ok()) return Error::Wrap(rec.error(), reading_row);
      CORV_RETURN_IF_ERROR(csv.Write(*rec));
    }
    return Error();
  }();
  csv.Flush();
  // The writer's own error counts only when nothing failed earlier, so the first cause is the one
  // reported.
  if (!err) err = csv.Err();
  return err;
}

}  // namespace

// When FinancialYear gives 2026 the pair is 1 April 2026 and 1 April 2027. The second is already
// part of the next year, which suits queries that test with >= and <.
std::pair<Time, Time> FinancialYearBounds(Time t) {
  const int year = FinancialYear(t);
  return {timeutil::LocalMidnight(Date{year, 4, 1}), timeutil::LocalMidnight(Date{year + 1, 4, 1})};
}

void TaxRegistration::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("registered", registered)
      .Field("gstin", gstin)
      .Field("stateCode", state_code)
      .Field("thresholdBasis", threshold_basis)
      .EndObject();
}

void TaxRegistration::ReadJSON(json::Fields& f) {
  f.Bool("registered", &registered)
      .Str("gstin", &gstin)
      .Str("stateCode", &state_code)
      .Str("thresholdBasis", &threshold_basis);
}

void SlabRow::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("rateBp", rate_bp)
      .Field("taxablePaise", taxable_paise)
      .Field("taxPaise", tax_paise)
      .Field("grossPaise", gross_paise)
      .EndObject();
}

void TaxSummary::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("registration");
  registration.WriteJSON(w);
  w.Key("period");
  period.WriteJSON(w);
  w.Key("slabs").BeginArray();
  for (const auto& s : slabs) s.WriteJSON(w);
  w.EndArray();
  w.Field("outputTaxPaise", output_tax_paise)
      .Field("inputTaxPaise", input_tax_paise)
      .Field("netTaxPaise", net_tax_paise)
      .Field("exemptSalesPaise", exempt_sales_paise)
      .Field("creditNotes", credit_notes)
      .Field("creditNoteTaxPaise", credit_note_tax_paise)
      .Field("goodsTurnoverFyPaise", goods_turnover_fy_paise)
      .Field("aggregateTurnoverFyPaise", aggregate_turnover_fy_paise)
      .Field("thresholdPaise", threshold_paise)
      .Field("thresholdBasis", threshold_basis)
      .Field("thresholdLabel", threshold_label)
      .Field("thresholdPercent", threshold_percent)
      .Field("mustRegisterSoon", must_register_soon)
      .EndObject();
}

Result<TaxRegistration> Tax::Registration(const Ctx& ctx) {
  auto on = db_->On(ctx);
  auto row = on.QueryRow("SELECT gst_registered, gstin, state_code FROM clinic WHERE id = 1");
  if (!row.ok()) return Error::Wrap(row.error(), "reading the tax registration");
  TaxRegistration reg;
  reg.registered = row->Bool(0);
  reg.gstin = row->Text(1);
  reg.state_code = row->Text(2);
  auto settings = store::ReadSettings(on, {kBasisKey});
  reg.threshold_basis = settings.ok() ? OrElse(settings->Get(kBasisKey), "services") : "services";
  return reg;
}

Error Tax::SetRegistration(const Ctx& ctx, bool registered, std::string_view gstin,
                           std::string_view state_code, std::string_view basis) {
  const Time now = clock_.Now();
  // The GSTIN and state code are emptied in the same statement that clears the flag, so an
  // unregistered clinic keeps no old number. Registering again needs both given anew.
  auto saved = db_->Exec(ctx,
                         "UPDATE clinic SET gst_registered = ?, gstin = ?, state_code = ?, updated_at = ? "
                         "WHERE id = 1",
                         {registered, registered ? gstin : std::string_view(),
                          registered ? state_code : std::string_view(), now});
  if (!saved.ok()) return Error::Wrap(saved.error(), "saving the tax registration");
  if (basis.empty()) return Error();
  if (Error err = store::SaveSettings(ctx, *db_, {{std::string(kBasisKey), std::string(basis)}}, now)) {
    return Error::Wrap(err, "saving the threshold basis");
  }
  return Error();
}

// The steps lean on one another: slabs are filled from sales before refunds come off them, and the
// net follows both. The first failing read ends the work with an error, not a partly filled
// summary.
Result<TaxSummary> Tax::Summary(const Ctx& ctx, const Period& period) {
  TaxSummary s;
  CORV_ASSIGN_OR_RETURN(s.registration, Registration(ctx));
  s.period = period;
  s.threshold_basis = s.registration.threshold_basis;
  const Threshold threshold = ThresholdFor(s.threshold_basis);
  s.threshold_paise = threshold.paise;
  s.threshold_label = std::string(threshold.label);

  auto on = db_->On(ctx);
  const auto [from, to] = period.Args();
  const store::Args in_period{from, to};

  // A line's amount_paise includes its GST, so the taxable value is the difference: 11200 with
  // 1200 of GST is 10000 taxable. Lines at rate 0 are left out because they are summed as exempt
  // sales further down.
  auto slabs = on.Query(
      "SELECT it.gst_rate_bp, SUM(it.amount_paise - it.gst_paise), SUM(it.gst_paise), "
      "SUM(it.amount_paise)" +
          std::string(kPaidLines) +
          " AND it.gst_rate_bp > 0 GROUP BY it.gst_rate_bp "
          "ORDER BY it.gst_rate_bp",
      in_period);
  if (!slabs.ok()) return Error::Wrap(slabs.error(), "reading tax slabs");
  for (const store::Row& r : *slabs) {
    s.slabs.push_back({static_cast<int>(r.Int(0)), r.Int(1), r.Int(2), r.Int(3)});
    s.output_tax_paise += r.Int(2);
  }

  // Amounts come from the refund line but the rate from the bill line it came off, so a refund
  // lands in the slab of its sale. The bill itself may have been paid in an earlier period.
  auto notes = on.Query(
      "SELECT it.gst_rate_bp, SUM(ri.amount_paise - ri.gst_paise), SUM(ri.gst_paise), "
      "SUM(ri.amount_paise), COUNT(DISTINCT r.id)" +
          std::string(kRefundLines) + " GROUP BY it.gst_rate_bp ORDER BY it.gst_rate_bp",
      in_period);
  if (!notes.ok()) return Error::Wrap(notes.error(), "reading credit notes");
  int64_t exempt_refunded = 0;
  for (const store::Row& r : *notes) {
    const int rate = static_cast<int>(r.Int(0));
    const int64_t taxable = r.Int(1), tax = r.Int(2), gross = r.Int(3);
    // Refunds at rate 0 have no slab. They are held back until the exempt sales are read, and do
    // not count as credit notes.
    if (rate == 0) {
      exempt_refunded += gross;
      continue;
    }
    s.credit_notes += r.Int(4);
    s.credit_note_tax_paise += tax;
    s.output_tax_paise -= tax;
    SlabRow* slab = nullptr;
    for (SlabRow& row : s.slabs) {
      if (row.rate_bp == rate) slab = &row;
    }
    // A rate refunded but not sold in the period starts from zero and goes negative: a refund of
    // 11200 with 1200 of GST leaves -10000, -1200 and -11200. The pointer is taken after the
    // vector has grown, since growing may move the rows.
    if (!slab) slab = &s.slabs.emplace_back(SlabRow{rate, 0, 0, 0});
    slab->taxable_paise -= taxable;
    slab->tax_paise -= tax;
    slab->gross_paise -= gross;
  }

  CORV_ASSIGN_OR_RETURN(int64_t exempt, Sum(on,
                                            "SELECT COALESCE(SUM(it.amount_paise), 0)" +
                                                std::string(kPaidLines) + " AND it.gst_rate_bp = 0",
                                            in_period, "reading exempt sales"));
  s.exempt_sales_paise = exempt - exempt_refunded;

  CORV_ASSIGN_OR_RETURN(s.input_tax_paise,
                        Sum(on,
                            "SELECT COALESCE(SUM(tax_paise), 0) FROM purchases WHERE created_at >= ? AND "
                            "created_at < ?",
                            in_period, "reading input tax"));
  // Output tax already has the refunds taken off. The result is negative when input tax is the
  // larger: 5000 less 8000 is -3000.
  s.net_tax_paise = s.output_tax_paise - s.input_tax_paise;

  // The turnover figures follow the clock and not the period asked for, so a summary of an old
  // month still shows the current financial year.
  const auto [year_start, year_end] = FinancialYearBounds(clock_.Now());
  const store::Args in_year{timeutil::Stored(year_start), timeutil::Stored(year_end)};
  // Fits both fragments because each names the bill line it, whose category decides; for a refund,
  // that is the category of the line refunded.
  constexpr std::string_view kGoods = " AND it.category IN ('medicine', 'consumable')";
  CORV_ASSIGN_OR_RETURN(
      int64_t goods,
      Sum(on, "SELECT COALESCE(SUM(it.amount_paise), 0)" + std::string(kPaidLines) + std::string(kGoods),
          in_year, "reading goods turnover"));
  CORV_ASSIGN_OR_RETURN(
      int64_t goods_refunded,
      Sum(on, "SELECT COALESCE(SUM(ri.amount_paise), 0)" + std::string(kRefundLines) + std::string(kGoods),
          in_year, "reading this year's credit notes"));
  s.goods_turnover_fy_paise = goods - goods_refunded;

  CORV_ASSIGN_OR_RETURN(int64_t billed,
                        Sum(on,
                            "SELECT COALESCE(SUM(total_paise), 0) FROM invoices WHERE status = 'paid' AND "
                            "paid_at >= ? AND paid_at < ?",
                            in_year, "reading aggregate turnover"));
  CORV_ASSIGN_OR_RETURN(int64_t refunded,
                        Sum(on, "SELECT COALESCE(SUM(ri.amount_paise), 0)" + std::string(kRefundLines),
                            in_year, "reading aggregate turnover"));
  s.aggregate_turnover_fy_paise = billed - refunded;

  if (s.threshold_paise > 0) {
    s.threshold_percent =
        static_cast<double>(s.aggregate_turnover_fy_paise) / static_cast<double>(s.threshold_paise) * 100;
  }
  // Set from 75 percent on, that figure included, and only while unregistered: 150,000,000 paise
  // against 200,000,000 gives exactly 75 and sets it.
  s.must_register_soon = !s.registration.registered && s.threshold_percent >= 75;
  return s;
}

// One CSV row per line of a paid bill, in order of payment, then bill number, then line. Refunds
// are not taken off here, so the totals can differ from the slabs in Summary.
Error Tax::ExportSalesRegister(const Ctx& ctx, std::ostream& out, const Period& period) {
  const auto [from, to] = period.Args();
  // The HSN comes from the rate item if the line has one, else from the medicine, else it is
  // empty; the LEFT JOINs keep a line with neither. The lambda below reads columns by position, so
  // change both together.
  auto rows = db_->Query(
      ctx,
      "SELECT i.paid_at, i.number, p.name, it.description, it.category, "
      "CASE WHEN ri.id IS NOT NULL THEN ri.hsn WHEN m.id IS NOT NULL THEN m.hsn ELSE '' END, "
      "it.qty, it.amount_paise, it.gst_rate_bp, it.gst_paise "
      "FROM invoice_items it JOIN invoices i ON i.id = it.invoice_id JOIN patients p ON p.id = i.patient_id "
      "LEFT JOIN rate_items ri ON ri.id = it.rate_item_id LEFT JOIN medicines m ON m.id = it.medicine_id "
      "WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ? ORDER BY i.paid_at, i.number, it.id",
      {from, to});
  return WriteRows(out,
                   {"Date", "Invoice", "Patient", "Item", "Category", "HSN", "Qty", "Taxable value",
                    "GST rate %", "GST", "Total"},
                   rows, "reading the sales register", "reading a sales row",
                   [](const store::Row& r) -> Result<std::vector<std::string>> {
                     // A time that cannot be parsed ends the export with the stored text in the
                     // message; no row goes out with a blank date.
                     const std::optional<Time> paid = r.Instant(0);
                     if (!paid) return Error::New("unreadable paid time " + r.Text(0));
                     const int64_t amount = r.Int(7), gst = r.Int(9);
                     return std::vector<std::string>{timeutil::RFC3339Local(*paid),
                                                     r.Text(1),
                                                     r.Text(2),
                                                     r.Text(3),
                                                     r.Text(4),
                                                     r.Text(5),
                                                     std::to_string(r.Int(6)),
                                                     Money(amount - gst),
                                                     RatePercent(r.Int(8)),
                                                     Money(gst),
                                                     Money(amount)};
                   });
}

// Purchases are chosen by created_at but dated and sorted by the supplier's invoice date, so one
// entered in the period may show an earlier date.
Error Tax::ExportPurchaseRegister(const Ctx& ctx, std::ostream& out, const Period& period) {
  const auto [from, to] = period.Args();
  auto rows =
      db_->Query(ctx,
                 "SELECT pu.invoice_date, pu.invoice_no, s.name, s.gstin, m.name, m.hsn, pi.qty, "
                 "pi.cost_paise * pi.qty, pi.tax_paise "
                 "FROM purchase_items pi JOIN purchases pu ON pu.id = pi.purchase_id "
                 "JOIN suppliers s ON s.id = pu.supplier_id JOIN medicines m ON m.id = pi.medicine_id "
                 "WHERE pu.created_at >= ? AND pu.created_at < ? "
                 "ORDER BY pu.invoice_date, pu.invoice_no, pi.id",
                 {from, to});
  // Unlike in the sales register, the tax is not part of the value: 10 units at 500 paise print as
  // 5000 taxable, and the GST stands beside it.
  return WriteRows(out,
                   {"Date", "Supplier invoice", "Supplier", "Supplier GSTIN", "Item", "HSN", "Qty",
                    "Taxable value", "Input GST"},
                   rows, "reading the purchase register", "reading a purchase row",
                   [](const store::Row& r) -> Result<std::vector<std::string>> {
                     return std::vector<std::string>{r.Text(0),
                                                     r.Text(1),
                                                     r.Text(2),
                                                     r.Text(3),
                                                     r.Text(4),
                                                     r.Text(5),
                                                     std::to_string(r.Int(6)),
                                                     Money(r.Int(7)),
                                                     Money(r.Int(8))};
                   });
}

Error Tax::ExportReturnSummary(const Ctx& ctx, std::ostream& out, const Period& period) {
  // The figures are all read before the writer exists, so a failed summary leaves out untouched.
  CORV_ASSIGN_OR_RETURN(TaxSummary s, Summary(ctx, period));
  std::vector<std::vector<std::string>> records{{"Section", "Rate %", "Taxable value", "Tax", "Total"}};
  for (const SlabRow& slab : s.slabs) {
    records.push_back({"Outward taxable supplies", RatePercent(slab.rate_bp), Money(slab.taxable_paise),
                       Money(slab.tax_paise), Money(slab.gross_paise)});
  }
  records.push_back(
      {"Outward exempt supplies", "0.00", Money(s.exempt_sales_paise), "0.00", Money(s.exempt_sales_paise)});
  records.push_back({"Total output tax", "", "", Money(s.output_tax_paise), ""});
  records.push_back({"Input tax credit", "", "", Money(s.input_tax_paise), ""});
  records.push_back({"Net tax payable", "", "", Money(s.net_tax_paise), ""});
  domain::SafeCSV csv(out);
  Error err = csv.WriteAll(records);
  csv.Flush();
  return err;
}

Error Tax::Export(const Ctx& ctx, std::ostream& out, std::string_view kind, const Period& period) {
  if (kind == "sales-register") return ExportSalesRegister(ctx, out, period);
  if (kind == "purchase-register") return ExportPurchaseRegister(ctx, out, period);
  if (kind == "gstr") return ExportReturnSummary(ctx, out, period);
  return ErrUnknownExport;
}

}  // namespace corv::service
