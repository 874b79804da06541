// The prescription template routes through the real router on 127.0.0.1,
// on a SQLite file and on PostgreSQL (hosted edition).
#include "http/clinical/clinical_fixture.h"

namespace corv::http {
namespace {

// Adds three request helpers to the clinical fixture, each of which goes through the HTTP routes.
// The tests read the table directly where the replies do not show enough, such as the star, the
// owner's id or a deleted row. The tests run on both engines.
class TemplatesAt : public ClinicalRoutesTest {
 protected:
  // Saves a template and answers its id (0 when refused).
  int64_t Save(const std::string& cookie, const std::string& body) {
    auto r = Post(cookie, "/api/rx-templates", body);
    // EXPECT and not ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value. A refused save therefore marks the test failed and hands back 0, and the
    // caller carries on with that id.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? IntAt(Parse(r.body), "id") : 0;
  }
  // Posts an empty body to the template's sub-route and checks the status against the one the
  // caller wants. The body is handed back because a copy answers with the new template's id, which
  // the caller has to parse out.
  std::string Action(const std::string& cookie, int64_t id, const std::string& what, int want) {
    auto r = Post(cookie, "/api/rx-templates/" + std::to_string(id) + "/" + what, "");
    EXPECT_EQ(r.status, want) << what << " " << r.body;
    return r.body;
  }
  // "name|mine|owner|used" of each listed template, in order.
  std::vector<std::string> Listed(const std::string& cookie) {
    auto r = Get(cookie, "/api/rx-templates");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    // The parsed reply needs a name of its own: the loop walks items inside it, and a temporary
    // would be gone before the first round.
    const json::Value reply = Parse(r.body);
    for (const auto& t : reply.Find("templates")->items()) {
      out.push_back(TextAt(t, "name") + "|" + (t.Find("mine")->boolean() ? "mine" : "theirs") + "|" +
                    TextAt(t, "owner") + "|" + std::to_string(IntAt(t, "used")));
    }
    return out;
  }
};

TEST_P(TemplatesAt, SavingChecksWhatATemplateHolds) {
  // The item is added first and then switched off, so its id belongs to a real row. That makes it
  // a different case from rateItemId 0, which names no row at all, though both get the same error.
  const int64_t retired = t->AddRateItem("T-OLD", "Old test", "lab", "lab", 100);
  t->Exec("UPDATE rate_items SET active = 0 WHERE id = ?", {retired});
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::string old = std::to_string(retired);
  // A retired test is refused under "orders" but accepted under "advised". A drug of blanks counts
  // as no drug and blank advice as no advice, so a template holding just those is treated as
  // empty.
  const std::vector<Case> cases = {
      {R"({"name":"  ","advice":"rest"})", 400, "a template needs a name"},
      {R"({"name":"Dx only","diagnosis":"Fever"})", 400,
       "a template needs at least one drug, test or line of advice"},
      {R"({"name":"Blank drugs","prescription":[{"drug":"  ","dose":"1"}],"advice":" "})", 400,
       "a template needs at least one drug, test or line of advice"},
      {R"({"name":"Retired","orders":[{"rateItemId":)" + old + R"(,"qty":1}]})", 400,
       "a test in that template is no longer on the rate card"},
      {R"({"name":"No item","orders":[{"rateItemId":0,"qty":1}]})", 400,
       "a test in that template is no longer on the rate card"},
      {R"({"name":"Advice only","advice":"  Plenty of fluids "})", 200, ""},
      {R"({"name":"Advised retired","advised":[{"rateItemId":)" + old + R"(,"text":"Old test"}]})", 200, ""},
      {R"({"name":"x","prescription":"many"})", 400, "That template could not be read."},
  };
  // The expectations do not stop the loop, so one wrong case still lets the rest run. An empty
  // error text means that the status alone is checked.
  for (const Case& c : cases) {
    auto r = Post(doctor, "/api/rx-templates", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(r), c.error) << c.body;
    }
  }
  // The advice was sent with two spaces in front and one behind, and is stored without them.
  EXPECT_EQ(t->Text("SELECT advice FROM rx_templates WHERE name = 'Advice only'"), "Plenty of fluids");

  // Lines without a drug are dropped, the others kept whole and in order.
  const int64_t id = Save(doctor, R"({"name":" Fever ","diagnosis":" Viral fever ","prescription":[)"
                                  R"({"drug":"Paracetamol 650","dose":"1","frequency":"TDS","days":3,)"
                                  R"("instructions":"after food"},{"drug":" "}],"orders":[{"rateItemId":)" +
                                      std::to_string(cbc) + R"(,"qty":1}],"used":40})");
  // The list also holds the two templates saved by the loop above, so the new one is looked up by
  // its id and not by its position.
  auto r = Get(doctor, "/api/rx-templates");
  const json::Value* saved = nullptr;
  const json::Value reply = Parse(r.body);
  // The pointer kept here leads into the reply, which has to stay alive for the checks that
  // follow.
  for (const auto& tpl : reply.Find("templates")->items()) {
    if (IntAt(tpl, "id") == id) saved = &tpl;
  }
  // Must be an ASSERT: the lines below dereference the pointer.
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(TextAt(*saved, "name"), "Fever");
  EXPECT_EQ(TextAt(*saved, "diagnosis"), "Viral fever");
  EXPECT_EQ(
      saved->Find("prescription")->Dump(),
      R"([{"drug":"Paracetamol 650","dose":"1","frequency":"TDS","days":3,"instructions":"after food"}])");
  EXPECT_EQ(saved->Find("orders")->Dump(), R"([{"rateItemId":)" + std::to_string(cbc) + R"(,"qty":1}])");
  // The body sent no "advised" at all, yet the reply carries an empty list and not a missing
  // field.
  EXPECT_EQ(saved->Find("advised")->Dump(), "[]");
  // The body claimed 40 uses. The count starts at 0 whatever the client sends.
  EXPECT_EQ(IntAt(*saved, "used"), 0);
}

// The steps build on one another: names taken early decide what the copy is called, and the uses
// and the star set along the way decide the final order of the list.
TEST_P(TemplatesAt, OwnershipNamesSharingAndCopies) {
  const int64_t mine = Save(doctor, R"({"name":"Fever","advice":"fluids"})");
  // Takes the first free suffix on purpose, so that the later copy has to move on to (3). The raw
  // string has the delimiter j because the name ends in a bracket and a quote, which would close a
  // plain raw string.
  const int64_t second = Save(doctor, R"j({"name":"Fever (2)","advice":"rest"})j");
  auto dup = Post(doctor, "/api/rx-templates", R"({"name":"Fever","advice":"again"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(ErrorOf(dup), "you already have a template with that name");
  // A body with an id changes that template instead of adding one, and the rule of one name per
  // owner holds there too.
  auto rename = Post(doctor, "/api/rx-templates",
                     R"({"id":)" + std::to_string(second) + R"(,"name":"Fever","advice":"x"})");
  EXPECT_EQ(rename.status, 409);
  EXPECT_EQ(ErrorOf(rename), "you already have a template with that name");

  // A colleague may have the same name; theirs is shared, then copied.
  const int64_t theirs =
      Save(colleague, R"({"name":"Fever","advice":"theirs","shared":true,"starred":true})");
  // Saved without "shared", so the doctor must not learn that it exists.
  const int64_t hidden = Save(colleague, R"({"name":"Cough","advice":"hidden"})");

  // The doctor can see this shared template, so the refusal is a 409 that explains itself, not a
  // 404.
  for (const std::string what : {"delete", "star", "unstar"}) {
    auto r = Post(doctor, "/api/rx-templates/" + std::to_string(theirs) + "/" + what, "");
    EXPECT_EQ(r.status, 409) << what;
    EXPECT_EQ(ErrorOf(r), "that template is someone else's — copy it to change it") << what;
  }
  auto overwrite = Post(doctor, "/api/rx-templates",
                        R"({"id":)" + std::to_string(theirs) + R"(,"name":"Mine now","advice":"x"})");
  EXPECT_EQ(overwrite.status, 409);
  EXPECT_EQ(ErrorOf(overwrite), "that template is someone else's — copy it to change it");
  // A colleague's private template answers 404, just as the unknown id 999999 does below.
  Action(doctor, hidden, "used", 404);
  Action(doctor, hidden, "copy", 404);
  Action(doctor, 999999, "delete", 404);
  EXPECT_EQ(ErrorOf(Post(doctor, "/api/rx-templates/x/copy", "")), "That template could not be identified.");

  // Uses of a shared template count for its owner's row.
  Action(doctor, theirs, "used", 200);
  Action(colleague, theirs, "used", 200);
  EXPECT_EQ(t->Int("SELECT used FROM rx_templates WHERE id = ?", {theirs}), 2);

  // "Fever" and "Fever (2)" are taken among the doctor's own, so the copy becomes "Fever (3)". The
  // advice comes along, while the star and the sharing, both set on the source, go back to 0 and
  // the doctor becomes the owner.
  const int64_t copy = IntAt(Parse(Action(doctor, theirs, "copy", 200)), "id");
  EXPECT_EQ(t->Text("SELECT name || '|' || advice || '|' || starred || '|' || shared || '|' || staff_id "
                    "FROM rx_templates WHERE id = ?",
                    {copy}),
            "Fever (3)|theirs|0|0|" + std::to_string(doctor_id));

  // The star lifts "Fever (2)" with 0 uses above "Fever" with 1, which in turn comes before "Fever
  // (3)" with 0. The colleague's shared one stays last in spite of its 2 uses, and the private
  // "Cough" is not listed.
  Action(doctor, second, "star", 200);
  Action(doctor, mine, "used", 200);
  // Own first (starred, then most used, then name), then the shared ones.
  EXPECT_EQ(Listed(doctor), (std::vector<std::string>{"Fever (2)|mine|Dr Rao|0", "Fever|mine|Dr Rao|1",
                                                      "Fever (3)|mine|Dr Rao|0", "Fever|theirs|Dr Iyer|2"}));
  Action(doctor, mine, "delete", 200);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM rx_templates WHERE id = ?", {mine}), 0);
  // A nurse may not even read the list.
  EXPECT_EQ(Get(nurse, "/api/rx-templates").status, 403);
}

// Runs each test above once per engine and puts the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, TemplatesAt, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
