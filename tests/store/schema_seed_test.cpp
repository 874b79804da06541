// What a new clinic starts with in either edition, and the hosted form of
// every clinic table.
#include <gtest/gtest.h>

#include <map>

#include "store/migrate.h"
#include "store/provision.h"
#include "store/schema_fixture.h"
#include "store/seeded_settings.h"

namespace corv::store::testing {
namespace {

// The default rate card in table order: code, name, category, routes_to,
// result_type, unit, ref_low, ref_high, rate, per-unit label, open price,
// GST bp, HSN, tube.
const char* const kRateCard[] = {
    "REG|Registration fee|registration|none|none||||10000||0|0||",
    "OPC-GEN|OP consultation — General|consultation|doctor|none||||30000||0|0||",
    "OPC-SPL|OP consultation — Specialist|consultation|doctor|none||||50000||0|0||",
    "OPC-REV|Review consultation|consultation|doctor|none||||15000||0|0||",
    "LAB-BSF|Blood Sugar (Fasting)|lab|lab|number|mg/dL|70|100|8000||0|0||fluoride",
    "LAB-BSR|Blood Sugar (Random)|lab|lab|number|mg/dL|70|140|8000||0|0||fluoride",
    "LAB-CBC|CBC — Complete Blood Count|lab|lab|pdf||||35000||0|0||edta",
    "LAB-TSH|TSH — Free T4|lab|lab|multi||||45000||0|0||plain",
    "LAB-A1C|HbA1c|lab|lab|number|%|4|5.6|55000||0|0||edta",
    "LAB-LIP|Lipid Profile|lab|lab|pdf||||70000||0|0||plain",
    "LAB-URE|Urine Routine|lab|lab|pdf||||15000||0|0||urine",
    "PRC-INJ|Injection — IM|procedure|nurse|none||||15000||0|0||",
    "PRC-NEB|Nebulisation|procedure|nurse|none||||20000||0|0||",
    "PRC-DRS|Wound Dressing|procedure|nurse|none||||25000||0|0||",
    "PRC-BND|Banding|procedure|nurse|none||||150000||0|0||",
    "PRC-IVF|IV fluids|procedure|nurse|none||||40000||0|0||",
    "EMG-ATT|Emergency attendance|emergency|doctor|none||||80000||0|0||",
    "EMG-CLN|Wound cleaning & debridement|emergency|nurse|none||||60000||0|0||",
    "EMG-SUT|Suturing|emergency|doctor|none||||20000|per stitch|0|0||",
    "EMG-NRS|Nurse assistance|emergency|nurse|none||||45000|per 30 min|0|0||",
    "EMG-OBS|Observation|emergency|nurse|none||||15000|per hour|0|0||",
    "EMG-LAV|Gastric lavage|emergency|doctor|none||||90000||0|0||",
    "CON-SUT|Suture — 3-0 nylon|consumable|stock|none||||21000||0|1200|3006|",
    "CON-DRS|Gauze, betadine, saline|consumable|stock|none||||18000||0|1200|3005|",
    "CON-GLV|Gloves, syringe, band aid|consumable|stock|none||||22000||0|1200|3005|",
    "EXT-USG|USG Abdomen|outside|prints_only|none||||0||0|0||",
    "EXT-MRI|MRI Brain|outside|prints_only|none||||0||0|0||",
    "EXT-XRY|X-Ray|outside|prints_only|none||||0||0|0||",
    "EXT-ECHO|Echocardiogram|outside|prints_only|none||||0||0|0||",
    "OPN-CUS|Custom charge|emergency|none|none||||0||1|0||",
};

// Each line reads package code, rate item code, default quantity, sort order.
// "PKG-SUT|EMG-SUT|4|3" puts four of the per-stitch suturing item third in the suturing package.
// The sort order restarts at 1 in each package, while the lines as a whole stand in insertion
// order, because the test reads them back by id.
const char* const kPackageLines[] = {
    "PKG-SUT|EMG-ATT|1|1",  "PKG-SUT|EMG-CLN|1|2",  "PKG-SUT|EMG-SUT|4|3",  "PKG-SUT|PRC-INJ|2|4",
    "PKG-SUT|EMG-NRS|1|5",  "PKG-SUT|CON-SUT|1|6",  "PKG-SUT|CON-DRS|1|7",  "PKG-BITE|EMG-ATT|1|1",
    "PKG-BITE|EMG-CLN|1|2", "PKG-BITE|PRC-INJ|2|3", "PKG-BITE|PRC-DRS|1|4", "PKG-BITE|CON-DRS|1|5",
    "PKG-POI|EMG-ATT|1|1",  "PKG-POI|EMG-LAV|1|2",  "PKG-POI|PRC-IVF|1|3",  "PKG-POI|EMG-OBS|4|4",
    "PKG-POI|EMG-NRS|2|5",  "PKG-BRN|EMG-ATT|1|1",  "PKG-BRN|EMG-CLN|1|2",  "PKG-BRN|PRC-DRS|1|3",
    "PKG-BRN|PRC-INJ|1|4",  "PKG-BRN|CON-DRS|1|5",
};

// Flattens a row to one string so that a whole table can be compared as a list and a mismatch
// prints readably. The bar is not escaped, so a seeded value must not contain one.
std::string Joined(const Row& r) {
  std::string out;
  for (size_t i = 0; i < r.size(); ++i) {
    if (i) out += "|";
    // Doubles go through %g so that the text matches the hand-written list: 70.0 prints as "70"
    // and 5.6 as "5.6". It keeps six significant digits, enough for the reference ranges here.
    if (r.At(i).is_double()) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%g", r.Double(i));
      out += buf;
    } else {
      out += r.Text(i);
    }
  }
  return out;
}

// Rows come back in the order the SQL gives, so a query that can return several needs its own
// ORDER BY. It runs under the fixture's context, not a plain one, because the hosted tables show
// no rows to an unbound connection.
std::vector<std::string> Lines(SchemaDB& s, const std::string& sql) {
  Result<Rows> rows = s.db().Query(s.ctx(), sql);
  // EXPECT rather than ASSERT, since gtest's fatal checks need a function returning void. After a
  // failed query the list stays empty, and the caller's comparison fails as well.
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  std::vector<std::string> out;
  if (rows.ok()) {
    for (const Row& r : *rows) out.push_back(Joined(r));
  }
  return out;
}

// A map, because the order of settings has no meaning and SeededSettings returns the same type.
// Should a key come back twice, the later row would replace the earlier one here.
std::map<std::string, std::string> StoredSettings(SchemaDB& s) {
  std::map<std::string, std::string> out;
  Result<Rows> rows = s.db().Query(s.ctx(), "SELECT key, value FROM settings");
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  if (rows.ok()) {
    for (const Row& r : *rows) out[r.Text(0)] = r.Text(1);
  }
  return out;
}

using SchemaSeed = BothEngines;

TEST_P(SchemaSeed, ANewClinicStartsWithTheRateCardPackagesAndSettings) {
  // Each edition has its own set of scripts, so the counts move separately: a script added to one
  // edition raises that edition's number only.
  EXPECT_EQ(s_->applied().size(), s_->hosted() ? 50u : 65u);

  // Ids follow the table order, also in a new hosted clinic (per clinic, its own rows).
  EXPECT_EQ(Lines(*s_,
                  "SELECT code, name, category, routes_to, result_type, unit, ref_low, ref_high, rate_paise, "
                  "per_unit_label, is_open_price, gst_rate_bp, hsn, tube FROM rate_items ORDER BY id"),
            std::vector<std::string>(std::begin(kRateCard), std::end(kRateCard)));
  // Checks the columns that the list above leaves out. All the conditions stand in one WHERE, so a
  // single row that departs from any of them brings the count below 30, the length of kRateCard.
  EXPECT_EQ(s_->Int("SELECT COUNT(*) FROM rate_items WHERE active = 1 AND modality = '' AND reported_by = "
                    "'radiologist' AND panic_low IS NULL AND retired_at IS NULL"),
            30);
  EXPECT_EQ(
      Lines(*s_, "SELECT code, name, kind, price_paise, instructions, active FROM packages ORDER BY id"),
      (std::vector<std::string>{"PKG-SUT|Wound suturing|casualty|0||1", "PKG-BITE|Dog bite|casualty|0||1",
                                "PKG-POI|Poisoning|casualty|0||1", "PKG-BRN|Burns dressing|casualty|0||1"}));
  // Joins back to the codes, so the expected lines don't depend on which ids the engine gave out
  // for packages and rate items.
  EXPECT_EQ(Lines(*s_,
                  "SELECT p.code, r.code, i.default_qty, i.sort_order FROM package_items i "
                  "JOIN packages p ON p.id = i.package_id JOIN rate_items r ON r.id = i.rate_item_id "
                  "ORDER BY i.id"),
            std::vector<std::string>(std::begin(kPackageLines), std::end(kPackageLines)));

  // In the clinic edition this name is expected in the clinic row and the letterhead but not in
  // the settings: SeededSettings uses it only when hosted and otherwise leaves brand.hospital_name
  // empty.
  const std::string name = s_->hosted() ? "Sunrise Clinic" : "My Clinic";
  EXPECT_EQ(StoredSettings(*s_), SeededSettings(s_->hosted(), name));

  // Comparing with a one-element list also proves that just one clinic row is visible, with id 1
  // in both editions.
  EXPECT_EQ(Lines(*s_, "SELECT id, name, closing_time FROM clinic"),
            std::vector<std::string>{"1|" + name + "|21:00"});
  // The hosted letterhead takes the clinic's name at sign-up; its footer and
  // subtitle keep what the seed wrote from the unnamed clinic row.
  EXPECT_EQ(Lines(*s_, "SELECT name, is_default, clinic_name, subtitle, footer_text FROM letterheads"),
            std::vector<std::string>{s_->hosted() ? "Default|1|Sunrise Clinic| · Ph |My Clinic"
                                                  : "Default|1|My Clinic||My Clinic"});
}

INSTANTIATE_TEST_SUITE_P(Editions, SchemaSeed, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

class HostedSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    CORV_REQUIRE_POSTGRES();
    s_ = std::make_unique<SchemaDB>("postgres");
    // A fatal failure in SetUp keeps the test body from running, so the tests below can use s_
    // without checking it again.
    ASSERT_TRUE(s_->error().empty()) << s_->error();
  }
  std::unique_ptr<SchemaDB> s_;
};

// Reads Postgres's own catalogue instead of a list of tables, so a new table is checked as soon as
// a script creates it. It must either meet every rule below or be named among the exceptions in
// the query.
TEST_F(HostedSchema, EveryClinicTableIsIsolatedByItsClinic) {
  Result<Rows> tables = s_->migrator().Query(
      Ctx(),
      "SELECT c.relname, c.relrowsecurity, c.relforcerowsecurity, "
      "  (SELECT a.attnum FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attname = 'clinic_id'), "
      "  (SELECT a.attnotnull FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attname = 'clinic_id'), "
      "  (SELECT pg_get_expr(d.adbin, d.adrelid) FROM pg_attrdef d JOIN pg_attribute a "
      "     ON a.attrelid = d.adrelid AND a.attnum = d.adnum WHERE d.adrelid = c.oid AND a.attname = "
      "'clinic_id'), "
      "  (SELECT COUNT(*) FROM pg_constraint k JOIN pg_attribute a ON a.attrelid = k.conrelid "
      "     AND a.attnum = ANY (k.conkey) WHERE k.conrelid = c.oid AND k.contype = 'f' AND a.attname = "
      "'clinic_id' "
      "     AND k.confrelid = 'clinics'::regclass AND k.confdeltype = 'c'), "
      "  (SELECT COUNT(*) FROM pg_policy p WHERE p.polrelid = c.oid AND p.polname = 'clinic_isolation') "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = 'public' AND c.relkind = 'r' "
      "  AND c.relname NOT IN ('clinics', 'logins', 'password_resets', 'schema_migrations', "
      "    'sign_in_misses') "
      "ORDER BY c.relname");
  ASSERT_TRUE(tables.ok()) << tables.error().message();
  // Without this count an empty result would pass, as the loop would check nothing. A new clinic
  // table raises it by one.
  EXPECT_EQ(tables->size(), 73u);
  for (const Row& t : *tables) {
    const std::string table = t.Text(0);
    // Enabling alone would leave the table's owner exempt from the policies; forcing applies them
    // to the owner too.
    EXPECT_TRUE(t.Bool(1) && t.Bool(2)) << table << ": row-level security enabled and forced";
    EXPECT_EQ(t.Int(3), table == "agreements" ? 2 : 1) << table << ": clinic_id's place";
    EXPECT_TRUE(t.Bool(4)) << table << ": clinic_id NOT NULL";
    // This default lets an INSERT leave clinic_id out and still land in the bound clinic, which
    // the next test's statements rely on.
    EXPECT_EQ(t.Text(5), "corvantile_current_clinic()") << table;
    EXPECT_EQ(t.Int(6), 1) << table << ": clinic_id references clinics, deleted with it";
    EXPECT_EQ(t.Int(7), 1) << table << ": the clinic_isolation policy";
  }
}

TEST_F(HostedSchema, KeysAreUniquePerClinicAndRowsStayWithTheirClinic) {
  Ctx ctx;
  Result<postgres::Registered> other =
      postgres::Register(ctx, s_->db(), "Lakeview Clinic", "Dr Kumar", "kumar@lakeview.example", "hash");
  ASSERT_TRUE(other.ok()) << other.error().message();
  Result<Bound> b = s_->db().Bind(ctx, other->clinic_id);
  ASSERT_TRUE(b.ok()) << b.error().message();
  // A failed ASSERT returns from the middle of the test, so the binding is given back by a
  // destructor, which runs on every way out.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{b->release};

  // The same patient code, bill number and token in two clinics.
  const std::string patient = "INSERT INTO patients (code, name) VALUES ('P-000001', 'Anita')";
  // The second insert shows that another clinic may use the same code, the third that the code is
  // still unique within one clinic.
  ASSERT_EQ(RefusalOf(s_->Exec(patient)), "ok");
  ASSERT_EQ(RefusalOf(s_->db().Exec(b->ctx, patient).error()), "ok");
  ASSERT_EQ(RefusalOf(s_->db().Exec(b->ctx, patient).error()), "unique");
  // Both clinics hold a P-000001 by now. The inner SELECT finds one row only because each clinic
  // sees its own; with both visible, Postgres would refuse a subquery that returns two rows.
  const std::string visit =
      "INSERT INTO visits (patient_id, token, token_date) "
      "VALUES ((SELECT id FROM patients WHERE code = 'P-000001'), 'T-001', '2026-03-02')";
  ASSERT_EQ(RefusalOf(s_->Exec(visit)), "ok");
  ASSERT_EQ(RefusalOf(s_->db().Exec(b->ctx, visit).error()), "ok");
  ASSERT_EQ(RefusalOf(s_->db().Exec(b->ctx, visit).error()), "unique");

  // Each clinic sees its own rows only; an unbound connection sees none and
  // cannot write into a clinic table.
  EXPECT_EQ(s_->Int("SELECT COUNT(*) FROM rate_items"), 30);
  EXPECT_EQ(s_->Int("SELECT COUNT(*) FROM patients"), 1);
  // The plain context names no clinic. Reading then succeeds with a count of 0 instead of failing,
  // so a forgotten binding looks like an empty table, while the write below is refused.
  Result<Row> unbound = s_->db().QueryRow(ctx, "SELECT COUNT(*) FROM rate_items");
  ASSERT_TRUE(unbound.ok()) << unbound.error().message();
  EXPECT_EQ(unbound->Int(0), 0);
  EXPECT_TRUE(s_->db().Exec(ctx, patient).error());
}

}  // namespace
}  // namespace corv::store::testing
