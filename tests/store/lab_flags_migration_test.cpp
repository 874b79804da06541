// Lab values stored before the rule that reads them changed: an upgrade
// gives each the flag of the rule of its day, and the last one puts stored
// ranges and panic limits in order, on both engines. On
// PostgreSQL the migration role, bound to no clinic, still reaches a
// clinic's rows.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "domain/result_bounds.h"
#include "store/older_database.h"

namespace corv::store::testing {
namespace {

class LabFlagsMigration : public ::testing::TestWithParam<std::string> {};

TEST_P(LabFlagsMigration, AStoredNormalWithNothingToCompareBecomesNoFlag) {
  const bool hosted = GetParam() == "postgres";
  if (hosted) CORV_REQUIRE_POSTGRES();
  // The database as the release before this change left it.
  OlderDatabase older(GetParam(), hosted ? "0032" : "0047");
  ASSERT_EQ(older.error(), "");
  DB& db = older.db();

  struct Case {
    std::string what;
    Value num, low, high;
    std::string stored, want;
  };
  const Value none;
  const std::vector<Case> cases = {
      {"both bounds", 13.0, 12.0, 16.0, "normal", "normal"},
      {"only a low bound", 13.0, 12.0, none, "normal", "normal"},
      {"only a high bound", 90.0, none, 110.0, "normal", "normal"},
      {"neither bound", 14800.0, none, none, "normal", ""},
      {"a text value", none, 1.0, none, "normal", ""},
      // A flag the reports showed stays.
      {"flagged high without bounds kept", 20.0, none, none, "high", "high"},
  };
  // Binds the transaction to the clinic on PostgreSQL, where row security
  // hides every row of the migration role's own statements otherwise.
  int64_t clinic = 0;
  Error err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(clinic, older.NewClinic(tx));
    CORV_ASSIGN_OR_RETURN(
        int64_t patient, tx.InsertID("INSERT INTO patients (code, name) VALUES ('P-000001', 'Anita Desai')"));
    CORV_ASSIGN_OR_RETURN(
        int64_t visit,
        tx.InsertID("INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-03-02')", {patient}));
    CORV_ASSIGN_OR_RETURN(
        int64_t order,
        tx.InsertID("INSERT INTO orders (visit_id, kind, description) VALUES (?, 'lab', 'CBC')", {visit}));
    CORV_ASSIGN_OR_RETURN(int64_t result,
                          tx.InsertID("INSERT INTO lab_results (order_id) VALUES (?)", {order}));
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      auto r = tx.Exec(
          "INSERT INTO lab_result_values (lab_result_id, analyte, value_num, value_text, ref_low, ref_high, "
          "flag, "
          "sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {result, c.what, c.num, c.num.is_null() ? "Positive" : "", c.low, c.high, c.stored,
           static_cast<int64_t>(i)});
      if (!r.ok()) return r.error();
    }
    return {};
  });
  ASSERT_FALSE(err) << err.message();

  Result<std::vector<std::string>> applied = older.Upgrade();
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  ASSERT_FALSE(applied->empty());

  std::vector<std::string> got;
  err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(older.Bind(tx, clinic));
    CORV_ASSIGN_OR_RETURN(Rows rows, tx.Query("SELECT flag FROM lab_result_values ORDER BY sort_order"));
    for (const Row& r : rows) got.push_back(r.Text(0));
    // A value saved without a flag takes none.
    auto r =
        tx.Exec("INSERT INTO lab_result_values (lab_result_id, analyte) SELECT id, 'TLC' FROM lab_results");
    return r.ok() ? Error() : r.error();
  });
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].what;
  err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(older.Bind(tx, clinic));
    CORV_ASSIGN_OR_RETURN(Row row, tx.QueryRow("SELECT flag FROM lab_result_values WHERE analyte = 'TLC'"));
    EXPECT_EQ(row.Text(0), "");
    return {};
  });
  ASSERT_FALSE(err) << err.message();
  if (hosted) {
    // Row security is forced on the table again.
    Result<Row> forced =
        db.QueryRow(Ctx(), "SELECT relforcerowsecurity FROM pg_class WHERE relname = 'lab_result_values'");
    ASSERT_TRUE(forced.ok()) << forced.error().message();
    EXPECT_TRUE(forced->Bool(0));
  }
}

// Values filed before a panic limit was a bound to compare with: an upgrade
// flags those that were called in as past a panic limit, against the limits
// their test has now.
TEST_P(LabFlagsMigration, AValueCalledInPastAPanicLimitIsFlagged) {
  const bool hosted = GetParam() == "postgres";
  if (hosted) CORV_REQUIRE_POSTGRES();
  // The database as the release before this change left it.
  OlderDatabase older(GetParam(), hosted ? "0038" : "0053");
  ASSERT_EQ(older.error(), "");
  DB& db = older.db();

  struct Case {
    std::string what;
    bool own_limits;  // on the test with limits of its own (above 7), else on potassium's analyser code
                      // (2.5-6.5)
    std::string analyte;
    double value;
    bool called;
    std::string stored, want;
  };
  const std::vector<Case> cases = {
      {"past the code's high limit, called", false, "Potassium", 7.4, true, "", "high"},
      {"past the code's low limit, called", false, "Potassium", 2.1, true, "", "low"},
      {"past the limit, never called", false, "Potassium", 7.6, false, "", ""},
      {"inside today's limits, called", false, "Potassium", 6, true, "", ""},
      {"another analyte of the test, called", false, "Sodium", 190, true, "", ""},
      {"past the test's own limit, called", true, "Hb", 8, true, "", "high"},
      // A typed value is judged by its entry's limits, never by an
      // analyser's code: with none kept it keeps what it was filed with.
      {"stored normal, called, typed with no limits kept", false, "Potassium", 7.4, true, "normal", "normal"},
  };
  int64_t clinic = 0;
  Error err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(clinic, older.NewClinic(tx));
    CORV_ASSIGN_OR_RETURN(
        int64_t staff, tx.InsertID("INSERT INTO staff (name, role, pin_hash) VALUES ('Lata', 'lab', 'x')"));
    CORV_ASSIGN_OR_RETURN(
        int64_t patient, tx.InsertID("INSERT INTO patients (code, name) VALUES ('P-000001', 'Anita Desai')"));
    CORV_ASSIGN_OR_RETURN(
        int64_t visit,
        tx.InsertID("INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-03-02')", {patient}));
    CORV_ASSIGN_OR_RETURN(
        int64_t electrolytes,
        tx.InsertID("INSERT INTO rate_items (code, name, category) VALUES ('LYT', 'Electrolytes', 'lab')"));
    CORV_ASSIGN_OR_RETURN(
        int64_t hb,
        tx.InsertID(
            "INSERT INTO rate_items (code, name, category, panic_high) VALUES ('HB', 'Hb', 'lab', 7)"));
    CORV_ASSIGN_OR_RETURN(
        int64_t analyser,
        tx.InsertID("INSERT INTO analysers (name, protocol, port) VALUES ('Chemistry', 'astm', 0)"));
    auto code = tx.Exec(
        "INSERT INTO analyser_codes (analyser_id, code, rate_item_id, analyte, panic_low, panic_high) "
        "VALUES (?, 'K', ?, 'Potassium', 2.5, 6.5)",
        {analyser, electrolytes});
    if (!code.ok()) return code.error();
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      CORV_ASSIGN_OR_RETURN(int64_t order,
                            tx.InsertID("INSERT INTO orders (visit_id, kind, description, rate_item_id) "
                                        "VALUES (?, 'lab', ?, ?)",
                                        {visit, c.what, c.own_limits ? hb : electrolytes}));
      CORV_ASSIGN_OR_RETURN(int64_t result,
                            tx.InsertID("INSERT INTO lab_results (order_id) VALUES (?)", {order}));
      auto r = tx.Exec(
          "INSERT INTO lab_result_values (lab_result_id, analyte, value_num, flag, sort_order) VALUES (?, ?, "
          "?, ?, ?)",
          {result, c.analyte, c.value, c.stored, static_cast<int64_t>(i)});
      if (!r.ok()) return r.error();
      if (c.called) {
        r = tx.Exec(
            "INSERT INTO critical_calls (order_id, analyte, value, told_whom, told_by) VALUES (?, ?, ?, 'Dr "
            "Rao', ?)",
            {order, c.analyte, text::PlainDecimal(c.value), staff});
        if (!r.ok()) return r.error();
      }
    }
    return {};
  });
  ASSERT_FALSE(err) << err.message();

  Result<std::vector<std::string>> applied = older.Upgrade();
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  ASSERT_FALSE(applied->empty());

  std::vector<std::string> got;
  err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(older.Bind(tx, clinic));
    CORV_ASSIGN_OR_RETURN(Rows rows, tx.Query("SELECT flag FROM lab_result_values ORDER BY sort_order"));
    for (const Row& r : rows) got.push_back(r.Text(0));
    return {};
  });
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].what;
  if (hosted) {
    for (const char* table :
         {"lab_result_values", "lab_results", "orders", "analyser_codes", "rate_items", "critical_calls"}) {
      Result<Row> forced = db.QueryRow(Ctx(), "SELECT relforcerowsecurity FROM pg_class WHERE relname = ?",
                                       {std::string(table)});
      ASSERT_TRUE(forced.ok()) << forced.error().message();
      EXPECT_TRUE(forced->Bool(0)) << table;
    }
  }
}

// Values filed before one rule read every value: an upgrade puts stored
// ranges in order (a test's, an analyser code's, a filed value's), moves a
// panic limit out of the range it guards, and gives every filed value the
// flag that rule gives it, not only those stored without one.
TEST_P(LabFlagsMigration, EveryFiledValueTakesTodaysFlag) {
  const bool hosted = GetParam() == "postgres";
  if (hosted) CORV_REQUIRE_POSTGRES();
  // The database as the release before this change left it.
  OlderDatabase older(GetParam(), hosted ? "0039" : "0054");
  ASSERT_EQ(older.error(), "");
  DB& db = older.db();

  // The tests: electrolytes on the analyser's codes Sodium (normal below
  // 145, panic below 120) and Chloride (normal from 98, panic above 115);
  // Hb with its range saved the wrong way round (16 down to 12) on the test
  // and its code; calcium whose code's panic limit lies inside its range
  // (3-5, panic below 4); glucose with no code at all. Each value is its
  // own order's.
  struct Case {
    std::string what, item, analyte;
    double value;
    Value low, high;  // the range stored with the value
    std::string stored;
    bool called;
    std::string want;
  };
  const Value none;
  const std::vector<Case> cases = {
      {"sodium past its panic limit, called", "LYT", "Sodium", 118, none, 145.0, "normal", true, "low"},
      {"chloride past its panic limit, called", "LYT", "Chloride", 116, 98.0, none, "normal", true, "high"},
      {"sodium past today's panic limit, never called", "LYT", "Sodium", 118, none, 145.0, "normal", false,
       "normal"},
      {"glucose inside a range sent backwards", "GLU", "Glucose", 90, 110.0, 70.0, "low", false, "normal"},
      {"Hb inside its backwards range", "HB", "Haemoglobin", 14, 16.0, 12.0, "low", false, "normal"},
      {"Hb below its backwards range", "HB", "Haemoglobin", 11, 16.0, 12.0, "low", false, "low"},
      {"Hb above its backwards range", "HB", "Haemoglobin", 17, 16.0, 12.0, "high", false, "high"},
      // Called in: the flag the doctor was told stays.
      {"calcium inside its range, called past a limit inside it", "CAL", "Calcium", 3.8, 3.0, 5.0, "low",
       true, "low"},
      {"calcium below its range, called", "CAL", "Calcium", 2.5, 3.0, 5.0, "low", true, "low"},
      {"typed with its own limits, range open above, called", "GLU", "Potassium", 7.2, 3.5, none, "normal",
       true, "high"},
      {"typed with its own limits, no range, called", "GLU", "Potassium", 7.2, none, none, "", true, ""},
  };
  int64_t clinic = 0;
  Error err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(clinic, older.NewClinic(tx));
    CORV_ASSIGN_OR_RETURN(
        int64_t staff, tx.InsertID("INSERT INTO staff (name, role, pin_hash) VALUES ('Lata', 'lab', 'x')"));
    CORV_ASSIGN_OR_RETURN(
        int64_t patient, tx.InsertID("INSERT INTO patients (code, name) VALUES ('P-000001', 'Anita Desai')"));
    CORV_ASSIGN_OR_RETURN(
        int64_t visit,
        tx.InsertID("INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-03-02')", {patient}));
    std::map<std::string, int64_t> items;
    for (const char* code : {"LYT", "GLU", "HB", "CAL"}) {
      CORV_ASSIGN_OR_RETURN(items[code], tx.InsertID("INSERT INTO rate_items (code, name, category, "
                                                     "result_type) VALUES (?, ?, 'lab', 'number')",
                                                     {std::string(code), std::string(code)}));
    }
    auto hb = tx.Exec("UPDATE rate_items SET ref_low = 16, ref_high = 12 WHERE code = 'HB'");
    if (!hb.ok()) return hb.error();
    CORV_ASSIGN_OR_RETURN(
        int64_t analyser,
        tx.InsertID("INSERT INTO analysers (name, protocol, port) VALUES ('Chemistry', 'astm', 0)"));
    struct Code {
      const char* code;
      const char* item;
      const char* analyte;
      Value low, high, panic_low, panic_high;
    };
    for (const Code& c : std::vector<Code>{{"NA", "LYT", "Sodium", none, 145.0, 120.0, none},
                                           {"CL", "LYT", "Chloride", 98.0, none, none, 115.0},
                                           {"HGB", "HB", "Haemoglobin", 16.0, 12.0, none, none},
                                           {"CA", "CAL", "Calcium", 3.0, 5.0, 4.0, none}}) {
      auto r = tx.Exec(
          "INSERT INTO analyser_codes (analyser_id, code, rate_item_id, analyte, ref_low, ref_high, "
          "panic_low, "
          "panic_high) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {analyser, std::string(c.code), items[c.item], std::string(c.analyte), c.low, c.high, c.panic_low,
           c.panic_high});
      if (!r.ok()) return r.error();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      CORV_ASSIGN_OR_RETURN(int64_t order,
                            tx.InsertID("INSERT INTO orders (visit_id, kind, description, rate_item_id) "
                                        "VALUES (?, 'lab', ?, ?)",
                                        {visit, c.what, items[c.item]}));
      CORV_ASSIGN_OR_RETURN(int64_t result,
                            tx.InsertID("INSERT INTO lab_results (order_id) VALUES (?)", {order}));
      auto r = tx.Exec(
          "INSERT INTO lab_result_values (lab_result_id, analyte, value_num, ref_low, ref_high, flag, "
          "sort_order) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {result, c.analyte, c.value, c.low, c.high, c.stored, static_cast<int64_t>(i)});
      if (!r.ok()) return r.error();
      if (c.called) {
        r = tx.Exec(
            "INSERT INTO critical_calls (order_id, analyte, value, told_whom, told_by) VALUES (?, ?, ?, 'Dr "
            "Rao', ?)",
            {order, c.analyte, text::PlainDecimal(c.value), staff});
        if (!r.ok()) return r.error();
      }
    }
    return {};
  });
  ASSERT_FALSE(err) << err.message();

  Result<std::vector<std::string>> applied = older.Upgrade();
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  ASSERT_FALSE(applied->empty());

  auto num = [](const Row& r, size_t i) {
    return r.IsNull(i) ? std::string("-") : text::PlainDecimal(r.Double(i));
  };
  std::vector<std::string> got, ranges;
  std::map<std::string, std::string> codes;
  std::vector<std::string> faults;
  err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(older.Bind(tx, clinic));
    CORV_ASSIGN_OR_RETURN(
        Rows rows, tx.Query("SELECT flag, ref_low, ref_high FROM lab_result_values ORDER BY sort_order"));
    for (const Row& r : rows) {
      got.push_back(r.Text(0));
      ranges.push_back(num(r, 1) + " " + num(r, 2));
    }
    CORV_ASSIGN_OR_RETURN(Rows stored, tx.Query("SELECT code, ref_low, ref_high, panic_low, panic_high FROM "
                                                "analyser_codes UNION ALL SELECT code, ref_low, ref_high, "
                                                "panic_low, panic_high FROM rate_items"));
    for (const Row& r : stored) {
      std::string& c = codes[r.Text(0)];
      c += num(r, 1) + " " + num(r, 2) + " " + num(r, 3) + " " + num(r, 4);
      // What is stored can be saved again.
      const domain::ResultBounds b{r.OptDouble(1), r.OptDouble(2), r.OptDouble(3), r.OptDouble(4)};
      if (std::string f = b.Fault("the range", "its"); !f.empty()) faults.push_back(r.Text(0) + ": " + f);
    }
    return {};
  });
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].what;
  // Ranges stored backwards read in order.
  EXPECT_EQ(ranges[3], "70 110");
  EXPECT_EQ(ranges[4], "12 16");
  EXPECT_EQ(ranges[0], "- 145");
  EXPECT_EQ(codes["HGB"], "12 16 - -");
  EXPECT_EQ(codes["HB"], "12 16 - -");
  EXPECT_EQ(codes["CA"], "3 5 3 -") << "the code's panic limit moves out to its range's bound";
  EXPECT_EQ(codes["NA"], "- 145 120 -");
  EXPECT_EQ(codes["CL"], "98 - - 115");
  EXPECT_TRUE(faults.empty()) << faults[0];
  if (hosted) {
    for (const char* table :
         {"lab_result_values", "lab_results", "orders", "analyser_codes", "rate_items", "critical_calls"}) {
      Result<Row> forced = db.QueryRow(Ctx(), "SELECT relforcerowsecurity FROM pg_class WHERE relname = ?",
                                       {std::string(table)});
      ASSERT_TRUE(forced.ok()) << forced.error().message();
      EXPECT_TRUE(forced->Bool(0)) << table;
    }
  }
}

// The values a doctor was told of, and those filed from an analyser's run,
// after the upgrade of this release: on a clinic as the release before left
// it (each value as it was filed) and on one that already ran the earlier
// form of that upgrade (flags cleared by it, judged by another analyser's
// code or by limits widened since). Both end alike: a flag a doctor was
// told is kept or given back, and a value is judged by the run that
// produced it.
TEST_P(LabFlagsMigration, AFlagADoctorWasToldStaysAndAValueIsJudgedByItsOwnRun) {
  const bool hosted = GetParam() == "postgres";
  if (hosted) CORV_REQUIRE_POSTGRES();
  // Potassium is coded by three analysers: "Old chemistry" first, with a
  // panic limit above 8; "Chemistry", which produced the values, above 6.5;
  // and "Chemistry 2", whose limit was widened from 6.5 to 8 after its
  // values were filed. Glucose's code has no range, so a range the
  // analyser sends is the only one. Calcium's code: range 3-5, panic below 3.
  struct Case {
    std::string what, analyser, code, analyte, unit, text;
    Value run_low, run_high;      // the range the run sent
    Value low, high;              // the range filed with the value
    std::string filed, upgraded;  // the flag as filed; as the earlier upgrade left it
    std::string call;             // the call's value text, "" for none
    Value want_low, want_high;
    std::string want;
  };
  const Value none;
  const std::vector<Case> cases = {
      {"potassium called past its analyser's limit, another codes it above 8", "Chemistry", "K", "Potassium",
       "mmol/L", "7.4", none, none, none, none, "high", "", "7.4 mmol/L", none, none, "high"},
      {"potassium called past the limit then, widened since", "Chemistry 2", "K", "Potassium", "mmol/L",
       "7.4", none, none, none, none, "high", "", "7.4 mmol/L", none, none, "high"},
      {"potassium called below its limit", "Chemistry", "K", "Potassium", "mmol/L", "2.1", none, none, none,
       none, "low", "", "2.1 mmol/L", none, none, "low"},
      {"calcium called past a panic limit inside its range", "Chemistry", "CA", "Calcium", "mg/dL", "3.8",
       3.0, 5.0, 3.0, 5.0, "low", "normal", "3.8 mg/dL", 3.0, 5.0, "low"},
      {"potassium entered again after a call on another value", "Chemistry", "K", "Potassium", "mmol/L",
       "4.2", none, none, none, none, "", "", "7.4 mmol/L", none, none, ""},
      {"glucose filed without the range its analyser sent backwards", "Chemistry", "GLU", "Glucose", "mg/dL",
       "60", 110.0, 70.0, none, none, "", "", "", 70.0, 110.0, "low"},
      {"glucose inside the range sent backwards", "Chemistry", "GLU", "Glucose", "mg/dL", "90", 110.0, 70.0,
       none, none, "", "", "", 70.0, 110.0, "normal"},
      {"potassium past today's limit, never called", "Chemistry", "K", "Potassium", "mmol/L", "6.8", none,
       none, none, none, "", "", "", none, none, ""},
  };
  // "0054"/"0039": the release before; "0060"/"0045": a clinic that ran
  // the earlier form of this release's upgrade.
  for (const bool upgraded_before : {false, true}) {
    SCOPED_TRACE(upgraded_before ? "already upgraded" : "the release before");
    OlderDatabase older(GetParam(),
                        hosted ? (upgraded_before ? "0045" : "0039") : (upgraded_before ? "0060" : "0054"));
    ASSERT_EQ(older.error(), "");
    DB& db = older.db();
    int64_t clinic = 0;
    Error err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
      CORV_ASSIGN_OR_RETURN(clinic, older.NewClinic(tx));
      CORV_ASSIGN_OR_RETURN(
          int64_t staff, tx.InsertID("INSERT INTO staff (name, role, pin_hash) VALUES ('Lata', 'lab', 'x')"));
      CORV_ASSIGN_OR_RETURN(
          int64_t patient,
          tx.InsertID("INSERT INTO patients (code, name) VALUES ('P-000001', 'Anita Desai')"));
      CORV_ASSIGN_OR_RETURN(
          int64_t visit,
          tx.InsertID("INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-03-02')", {patient}));
      std::map<std::string, int64_t> items, analysers;
      for (const char* code : {"K", "GLU", "CA"}) {
        CORV_ASSIGN_OR_RETURN(items[code],
                              tx.InsertID("INSERT INTO rate_items (code, name, category, routes_to, "
                                          "result_type) VALUES (?, ?, 'lab', 'lab', 'number')",
                                          {std::string(code), std::string(code)}));
      }
      struct Code {
        const char* analyser;
        const char* code;
        const char* analyte;
        Value low, high, panic_low, panic_high;
      };
      for (const Code& c : std::vector<Code>{{"Old chemistry", "K", "Potassium", none, none, 2.5, 8.0},
                                             {"Chemistry", "K", "Potassium", none, none, 2.5, 6.5},
                                             {"Chemistry", "GLU", "Glucose", none, none, none, none},
                                             {"Chemistry", "CA", "Calcium", 3.0, 5.0, 3.0, none},
                                             {"Chemistry 2", "K", "Potassium", none, none, 2.5, 8.0}}) {
        if (!analysers.count(c.analyser)) {
          CORV_ASSIGN_OR_RETURN(
              analysers[c.analyser],
              tx.InsertID("INSERT INTO analysers (name, protocol, port) VALUES (?, 'hl7', 0)",
                          {std::string(c.analyser)}));
        }
        auto r = tx.Exec(
            "INSERT INTO analyser_codes (analyser_id, code, rate_item_id, analyte, ref_low, ref_high, "
            "panic_low, "
            "panic_high) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {analysers[c.analyser], std::string(c.code), items[c.code], std::string(c.analyte), c.low, c.high,
             c.panic_low, c.panic_high});
        if (!r.ok()) return r.error();
      }
      for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string n = "S" + std::to_string(i + 1);
        CORV_ASSIGN_OR_RETURN(
            int64_t sample,
            tx.InsertID("INSERT INTO lab_samples (number, visit_id, patient_id) VALUES (?, ?, ?)",
                        {n, visit, patient}));
        CORV_ASSIGN_OR_RETURN(int64_t order,
                              tx.InsertID("INSERT INTO orders (visit_id, kind, description, rate_item_id, "
                                          "sample_id, status, released_at) VALUES (?, 'lab', ?, ?, ?, "
                                          "'completed', '2026-03-02 04:00:00')",
                                          {visit, c.what, items[c.code], sample}));
        CORV_ASSIGN_OR_RETURN(int64_t run,
                              tx.InsertID("INSERT INTO analyser_runs (analyser_id, sample_number, sample_id, "
                                          "status, verified_by) VALUES (?, ?, ?, 'verified', ?)",
                                          {analysers[c.analyser], n, sample, staff}));
        auto r = tx.Exec(
            "INSERT INTO analyser_values (run_id, code, value_num, value_text, unit, ref_low, ref_high) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {run, c.code, std::stod(c.text), c.text, c.unit, c.run_low, c.run_high});
        if (!r.ok()) return r.error();
        CORV_ASSIGN_OR_RETURN(int64_t result,
                              tx.InsertID("INSERT INTO lab_results (order_id, number) VALUES (?, ?)",
                                          {order, "LB-" + std::to_string(i + 1)}));
        r = tx.Exec(
            "INSERT INTO lab_result_values (lab_result_id, analyte, value_num, value_text, unit, ref_low, "
            "ref_high, flag, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {result, c.analyte, std::stod(c.text), c.text, c.unit, c.low, c.high,
             upgraded_before ? c.upgraded : c.filed, static_cast<int64_t>(i)});
        if (!r.ok()) return r.error();
        if (!c.call.empty()) {
          r = tx.Exec(
              "INSERT INTO critical_calls (order_id, analyte, value, told_whom, told_by) VALUES (?, ?, ?, "
              "'Dr Rao', ?)",
              {order, c.analyte, c.call, staff});
          if (!r.ok()) return r.error();
        }
      }
      return {};
    });
    ASSERT_FALSE(err) << err.message();

    Result<std::vector<std::string>> applied = older.Upgrade();
    ASSERT_TRUE(applied.ok()) << applied.error().message();
    ASSERT_FALSE(applied->empty());

    auto num = [](const Row& r, size_t i) {
      return r.IsNull(i) ? std::string("-") : text::PlainDecimal(r.Double(i));
    };
    std::vector<std::string> got;
    err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
      CORV_RETURN_IF_ERROR(older.Bind(tx, clinic));
      CORV_ASSIGN_OR_RETURN(Rows rows, tx.Query("SELECT ref_low, ref_high, flag FROM lab_result_values "
                                                "ORDER BY sort_order"));
      for (const Row& r : rows) got.push_back(num(r, 0) + " " + num(r, 1) + " " + r.Text(2));
      return {};
    });
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      auto bound = [](const Value& v) {
        return v.is_null() ? std::string("-") : text::PlainDecimal(v.AsDouble());
      };
      EXPECT_EQ(got[i], bound(c.want_low) + " " + bound(c.want_high) + " " + c.want) << c.what;
    }
    if (hosted) {
      for (const char* table : {"lab_result_values", "lab_results", "orders", "analyser_codes",
                                "analyser_runs", "analyser_values", "rate_items", "critical_calls"}) {
        Result<bool> forced = older.RowSecurityForced(table);
        ASSERT_TRUE(forced.ok()) << forced.error().message();
        EXPECT_TRUE(*forced) << table;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, LabFlagsMigration, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corv::store::testing
