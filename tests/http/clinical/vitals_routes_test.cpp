// The vitals routes through the real router on 127.0.0.1, on a SQLite file
// and on PostgreSQL (hosted edition).
#include "http/clinical/clinical_fixture.h"

namespace corv::http {
namespace {

using VitalsRoutesTest = ClinicalRoutesTest;

// Drives the vitals routes over HTTP with a cookie for each role, then checks the reply, the table
// and the event sent to a listener. The first test moves visits through the nurse's pending list:
// a visit stays there until its first reading is posted, and a later reading adds a row without
// bringing it back. The second test reads and writes the clinic's default figures, which are kept
// as text in the settings table. Row counts carry over from step to step within a test, so the
// order of the posts matters.
TEST_P(VitalsRoutesTest, ReadingsAndTheNursesPendingList) {
  int64_t first = Visit("op", "waiting");
  int64_t second = Visit("op", "with_doctor");
  // Still waiting from yesterday: the nurse keeps it, marked with its day.
  int64_t yesterday = Visit("op", "waiting", Day(-1));
  Visit("op", "closed", Day(-1));
  Visit("op", "cancelled");
  Visit("op", "closed");
  // Each call asks the route again, so the same check can be made before and after a reading is
  // posted.
  auto pending = [&] {
    auto r = Get(nurse, "/api/nurse/vitals-pending");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<int64_t> ids;
    // The reply needs a name of its own: a range-for over the items of a temporary would read them
    // after the temporary was gone.
    const json::Value reply = Parse(r.body);
    for (const auto& item : reply.Find("pending")->items()) ids.push_back(IntAt(item, "visitId"));
    return ids;
  };
  EXPECT_EQ(pending(), (std::vector<int64_t>{first, second, yesterday}));
  const json::Value list = Parse(Get(nurse, "/api/nurse/vitals-pending").body);
  EXPECT_EQ(TextAt(list.Find("pending")->items()[2], "tokenDate"), Day(-1));
  // The day is sent only where it tells the nurse something: yesterday's visit has a tokenDate,
  // while today's first one has no such key at all.
  EXPECT_EQ(list.Find("pending")->items()[0].Find("tokenDate"), nullptr);
  auto row = list.Find("pending")->items()[0];
  EXPECT_EQ(IntAt(row, "orderId"), first);
  EXPECT_EQ(TextAt(row, "ageSex"), "34 male");
  EXPECT_EQ(TextAt(row, "allergies"), "penicillin");
  EXPECT_EQ(TextAt(row, "doctor"), "Dr Rao");
  EXPECT_EQ(TextAt(row, "status"), "waiting");

  // The listener must be in place before the post, or the event would have gone by unheard.
  auto everyone = Listen(desk_id, "receptionist");
  const std::string path = "/api/visits/" + std::to_string(first) + "/vitals";
  ASSERT_EQ(Post(nurse, path, R"({"pulse":72})").status, 200);
  EXPECT_EQ(everyone->Take(), std::vector<std::string>{"tokens/vitals_recorded"});
  // A reading may hold a single figure, and the ones left out are stored as NULL, not 0. COALESCE
  // is needed because joining a NULL with || would make the whole text NULL.
  EXPECT_EQ(t->Text("SELECT COALESCE(CAST(bp_systolic AS TEXT), 'null') || '|' || pulse || '|' || "
                    "COALESCE(CAST(temp_f AS TEXT), 'null') || '|' || recorded_by FROM vitals WHERE visit_id = ?",
                    {first}),
            "null|72|null|" + std::to_string(nurse_id));
  EXPECT_EQ(pending(), (std::vector<int64_t>{second, yesterday}));
  ASSERT_EQ(Post(doctor, path,
                 R"({"bpSystolic":130,"bpDiastolic":85,"pulse":80,"tempF":99.5,"spo2":97,"weightKg":61.5,)"
                 R"("heightCm":162,"headCircumferenceCm":null})")
                .status,
            200);
  // The doctor's reading is added beside the nurse's and does not overwrite it, so the visit now
  // has two rows.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM vitals WHERE visit_id = ?", {first}), 2);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM vitals WHERE visit_id = ? AND temp_f = 99.5 AND weight_kg = 61.5",
                   {first}),
            1);
  EXPECT_EQ(pending(), (std::vector<int64_t>{second, yesterday}));

  // Anything but a number (a whole one for the whole-number figures) is
  // refused before it reaches the table.
  for (const std::string& body : {R"({"pulse":"72"})", R"({"pulse":72.5})", R"({"spo2":true})",
                                  R"({"tempF":"hot"})", R"({"bpSystolic":[120]})", R"({"weightKg":{}})", "72"}) {
    // The last body, 72, is sound JSON but not an object, and it gets the same refusal as a figure
    // of the wrong type.
    auto r = Post(nurse, path, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(ErrorOf(r), "Those vitals could not be read.") << body;
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM vitals"), 2);
  EXPECT_EQ(ErrorOf(Post(nurse, "/api/visits/v/vitals", "{}")), "That visit could not be identified.");
  EXPECT_EQ(Post(nurse, "/api/visits/999999/vitals", "{}").status, 404);
  EXPECT_EQ(Post(desk, path, "{}").status, 403);
  EXPECT_EQ(Get(doctor, "/api/nurse/vitals-pending").status, 403);
  // Another clinic's visit exists only in the hosted edition. It must answer 404, as an unknown id
  // does, so the reply does not reveal that the visit exists.
  if (GetParam() == Engine::kPostgres) {
    auto foreign = t->AddForeignClinic();
    EXPECT_EQ(Post(nurse, "/api/visits/" + std::to_string(foreign.visit) + "/vitals", "{}").status, 404);
  }
}

TEST_P(VitalsRoutesTest, TheClinicsDefaultFigures) {
  // A fresh clinic of either edition starts from the usual figures.
  auto r = Get(desk, "/api/vitals/defaults");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"systolic\":120,\"diastolic\":80,\"pulse\":78,\"tempF\":98.6,\"spo2\":98}\n");

  // A figure left out is stored as 0.
  r = Post(owner, "/api/vitals/defaults", R"({"systolic":110,"diastolic":70,"pulse":72,"tempF":99.05})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The spo2 left out becomes 0 and does not keep the earlier 98, so a caller must send every
  // figure it wants to keep.
  EXPECT_EQ(Get(nurse, "/api/vitals/defaults").body,
            "{\"systolic\":110,\"diastolic\":70,\"pulse\":72,\"tempF\":99.05,\"spo2\":0}\n");
  EXPECT_EQ(t->Text("SELECT value FROM settings WHERE key = 'vitals.default_temp_f'"), "99.05");

  for (const std::string& body : {R"({"pulse":72.5})", R"({"tempF":"98"})", "x"}) {
    r = Post(owner, "/api/vitals/defaults", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(ErrorOf(r), "That could not be read.") << body;
  }
  EXPECT_EQ(Post(nurse, "/api/vitals/defaults", "{}").status, 403);
  // A stored figure that is not a number reads as 0.
  t->Exec("UPDATE settings SET value = 'abc' WHERE key = 'vitals.default_pulse'");
  EXPECT_EQ(IntAt(Parse(Get(nurse, "/api/vitals/defaults").body), "pulse"), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, VitalsRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
