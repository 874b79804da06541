// The catalogue as it stood before medicines were searched by their name in
// lower case: an upgrade gives every stored medicine, in every clinic, its
// name in lower case, retired ones included, and the column follows a name
// changed later, so a line matched by it finds the medicine it found before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/older_database.h"

namespace corv::store::testing {
namespace {

class MedicinesByLowerNameMigration : public ::testing::TestWithParam<std::string> {};

TEST_P(MedicinesByLowerNameMigration, EveryMedicineIsFoundByItsNameInLowerCase) {
  const bool hosted = GetParam() == "postgres";
  if (hosted) CORV_REQUIRE_POSTGRES();
  // The database as the release before this change left it.
  OlderDatabase older(GetParam(), hosted ? "0049" : "0064");
  ASSERT_EQ(older.error(), "");
  DB& db = older.db();

  const int clinics = hosted ? 2 : 1;
  std::vector<int64_t> clinic_ids;
  for (int c = 0; c < clinics; ++c) {
    Error err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
      CORV_ASSIGN_OR_RETURN(int64_t clinic, older.NewClinic(tx));
      clinic_ids.push_back(clinic);
      auto r = tx.Exec(
          "INSERT INTO medicines (name, mrp_paise, active) VALUES ('PARACETAMOL 500', 200, 0), "
          "('Paracetamol 500', 250, 1), ('Amoxicillin 250', 900, 1)");
      return r.ok() ? Error() : r.error();
    });
    ASSERT_FALSE(err) << err.message();
  }

  Result<std::vector<std::string>> applied = older.Upgrade();
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  ASSERT_FALSE(applied->empty());

  for (int64_t clinic : clinic_ids) {
    Error err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
      CORV_RETURN_IF_ERROR(older.Bind(tx, clinic));
      CORV_ASSIGN_OR_RETURN(Rows rows, tx.Query("SELECT name_lower FROM medicines ORDER BY id"));
      std::vector<std::string> names;
      for (const Row& r : rows) names.push_back(r.Text(0));
      EXPECT_EQ(names, (std::vector<std::string>{"paracetamol 500", "paracetamol 500", "amoxicillin 250"}));
      // The first active medicine of the name, as the lists ask it.
      CORV_ASSIGN_OR_RETURN(Row first, tx.QueryRow("SELECT mrp_paise FROM medicines WHERE id = (SELECT MIN(m.id) "
                                                   "FROM medicines m WHERE m.active = 1 "
                                                   "AND m.name_lower = LOWER('Paracetamol 500'))"));
      EXPECT_EQ(first.Int(0), 250);
      CORV_ASSIGN_OR_RETURN(auto renamed,
                            tx.Exec("UPDATE medicines SET name = 'Amoxycillin 250' WHERE name = 'Amoxicillin 250'"));
      EXPECT_EQ(renamed.rows_affected, 1);
      CORV_ASSIGN_OR_RETURN(Row after, tx.QueryRow("SELECT COUNT(*) FROM medicines WHERE name_lower = 'amoxycillin 250'"));
      EXPECT_EQ(after.Int(0), 1);
      return {};
    });
    ASSERT_FALSE(err) << err.message();
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MedicinesByLowerNameMigration, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corv::store::testing
