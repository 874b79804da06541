/*
 * Saves rate items through RateCard and reads them back to show how input is cleaned, refused,
 * versioned and retired. Item builds a valid input that each test then bends, and Find looks a
 * code up in the listing, where retired items do not appear. Save answers with an Error alone, so
 * a test that needs the new id selects it from the table by code. Price history is read through
 * History, and rows that the service would not write itself are put in with SQL.
 */
#include "service/billing/rate_card.h"

#include <gtest/gtest.h>

#include "service/fixture.h"

namespace corv::service {
namespace {

using servicetest::Engine;
using servicetest::TestDB;

// clock is declared first and card last, so the card is destroyed before the database and the
// clock it was built with.
class RateCardTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    card = std::make_unique<RateCard>(t->db, Logger::Discard(), clock);
    owner = t->AddStaff("Owner", "owner");
  }

  // The defaults make a lab item that Save accepts, so a test that changes one field knows which
  // field caused the outcome.
  RateItemInput Item(std::string code, std::string name, std::string category = "lab",
                     std::string routes = "lab", int64_t rate = 10000) {
    RateItemInput in;
    in.code = std::move(code);
    in.name = std::move(name);
    in.category = std::move(category);
    in.routes_to = std::move(routes);
    in.result_type = "none";
    in.rate_paise = rate;
    return in;
  }

  // Compares codes exactly, so pass the stored form: LAB-T4, not lab-t4. The item is returned by
  // value and does not depend on the list, which is gone when the call ends.
  std::optional<domain::RateItem> Find(const std::string& code) {
    auto list = card->List(t->ctx);
    EXPECT_TRUE(list.ok());
    for (auto& it : *list) {
      if (it.code == code) return it;
    }
    return std::nullopt;
  }

  FixedClock clock{*timeutil::ParseRFC3339("2026-03-05T08:00:00Z")};
  std::unique_ptr<TestDB> t;
  std::unique_ptr<RateCard> card;
  int64_t owner = 0;
};

TEST_P(RateCardTest, SaveNormalises) {
  // Blanks around the code, name and unit are there to be trimmed, and the code is lower case to
  // be raised.
  RateItemInput lab = Item("  lab-t4 ", "  Free T4 ");
  lab.tube = "edta";
  lab.result_type = "number";
  lab.unit = " ng/dL ";
  lab.ref_low = 0.8;
  lab.ref_high = 1.8;
  ASSERT_FALSE(card->Save(t->ctx, owner, lab));

  // The inputs from here on are all accepted, but several carry a field that does not fit their
  // kind of item. Save drops or replaces such a field without reporting an error.
  RateItemInput nurse = Item("T-NRS", "Dressing", "procedure", "nurse");
  nurse.tube = "edta";
  RateItemInput consult = Item("T-OPC", "Consultation", "consultation", "doctor");
  // Tax rate and HSN are cleared for this consultation, while the gloves below keep theirs.
  consult.gst_rate_bp = 1800;
  consult.hsn = "9993";
  RateItemInput goods = Item("T-GLV", "Gloves", "consumable", "stock");
  goods.gst_rate_bp = 1200;
  goods.hsn = " 3005 ";
  RateItemInput usg = Item("T-USG", "USG", "procedure", "nurse");
  usg.modality = "usg";
  // Both studies ask for the ordering doctor as reporter. The ultrasound is changed to a
  // radiologist and the X-ray keeps the request.
  usg.reported_by = "ordering";
  RateItemInput xray = Item("T-XR", "X-ray", "procedure", "doctor");
  xray.modality = "xray";
  xray.reported_by = "ordering";
  RateItemInput multi = Item("T-MUL", "Panel");
  // A result with several values keeps its unit but loses the single reference range.
  multi.result_type = "multi";
  multi.unit = "mg";
  multi.ref_low = 1;
  // Each input has its own code, since a code that is already taken would be refused.
  for (auto* in : {&nurse, &consult, &goods, &usg, &xray, &multi}) {
    Error err = card->Save(t->ctx, owner, *in);
    ASSERT_FALSE(err) << in->code << ": " << err.message();
  }

  auto got = Find("LAB-T4");
  ASSERT_TRUE(got) << "code trimmed and upper-cased";
  EXPECT_EQ(got->name, "Free T4");
  EXPECT_EQ(got->tube, "edta");
  EXPECT_EQ(got->unit, "ng/dL");
  // Compared exactly, so the value must come back from the database as the same double that went
  // in.
  EXPECT_EQ(got->ref_low, std::optional<double>(0.8));
  EXPECT_TRUE(got->active);
  EXPECT_FALSE(got->is_open_price);
  EXPECT_EQ(Find("T-NRS")->tube, "") << "only lab items keep a tube";
  EXPECT_EQ(Find("T-OPC")->gst_rate_bp, 0);
  EXPECT_EQ(Find("T-OPC")->hsn, "");
  EXPECT_EQ(Find("T-GLV")->gst_rate_bp, 1200);
  EXPECT_EQ(Find("T-GLV")->hsn, "3005");
  EXPECT_EQ(Find("T-USG")->reported_by, "radiologist");
  EXPECT_EQ(Find("T-USG")->routes_to, "none") << "a study reaches radiology by its modality";
  EXPECT_EQ(Find("T-XR")->reported_by, "ordering");
  EXPECT_EQ(Find("T-MUL")->ref_low, std::nullopt);
  EXPECT_EQ(Find("T-MUL")->unit, "mg");
}

TEST_P(RateCardTest, Refusals) {
  // want is the full text shown to the user, and is names the error that callers test for with Is.
  // Both are checked because several texts share one error.
  struct Case {
    RateItemInput in;
    std::string want;
    Error is;
  };
  // Starts from a valid item and lets fn break it, so each refusal has one cause.
  auto with = [&](auto fn) {
    RateItemInput in = Item("T-X", "Thing");
    fn(in);
    return in;
  };
  // The listed words are matched by exact letter case: Lab and EDTA are refused here although lab
  // and edta are accepted above.
  const Case cases[] = {
      {with([](auto& i) { i.name = "  "; }), "An item needs a name.", ErrRateItemInvalid},
      {with([](auto& i) { i.category = "Lab"; }), "That is not a category the clinic bills under.",
       ErrRateItemInvalid},
      {with([](auto& i) { i.routes_to = "bench"; }), "That is not a queue an item can be sent to.",
       ErrRateItemInvalid},
      {with([](auto& i) { i.result_type = "text"; }), "That is not a way of recording a result.",
       ErrRateItemInvalid},
      {with([](auto& i) { i.rate_paise = -1; }), "A price cannot be negative.", ErrRateItemInvalid},
      {with([](auto& i) { i.tube = "EDTA"; }), "That is not a tube the lab draws into.", ErrRateItemInvalid},
      {with([](auto& i) { i.modality = "mri"; }), "An item is an X-ray, an ultrasound, or neither.",
       ErrRateItemInvalid},
      {with([](auto& i) {
         // Two fields are set because the refusal is about the pair: the modality is valid and so
         // is the category, but not together.
         i.modality = "xray";
         i.category = "outside";
       }),
       "An X-ray or scan the clinic does itself is not an outside test.", ErrRateItemInvalid},
      {with([](auto& i) { i.code = " "; }), "A new item needs a code.", ErrRateItemInvalid},
      {with([](auto& i) { i.id = 987654; }), "That item no longer exists.", ErrRateItemGone},
  };
  for (const auto& c : cases) {
    // The cases use EXPECT, so one wrong text does not hide the results of the cases after it.
    Error err = card->Save(t->ctx, owner, c.in);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(err.Is(c.is)) << c.want;
  }

  // A code in use, in any letter case, also once retired.
  ASSERT_FALSE(card->Save(t->ctx, owner, Item("T-CBC", "CBC")));
  int64_t id = t->Int("SELECT id FROM rate_items WHERE code = 'T-CBC'");
  ASSERT_FALSE(card->Retire(t->ctx, id));
  // The code is trimmed and raised before it is compared, so this collides with T-CBC, and the
  // message shows the cleaned form.
  Error dup = card->Save(t->ctx, owner, Item(" t-cbc", "Another"));
  EXPECT_EQ(dup.message(), "Another item already uses the code T-CBC.");
  EXPECT_TRUE(dup.Is(ErrRateItemCodeTaken));
  EXPECT_FALSE(Find("T-CBC")) << "retired items are listed nowhere";
  EXPECT_TRUE(card->Retire(t->ctx, 424242).Is(ErrRateItemGone)) << "an unknown id is not found";
  EXPECT_FALSE(card->Retire(t->ctx, id)) << "retiring again still matches the row";

  // A negative GST rate on goods, where the rate is kept, is refused before
  // the table sees it.
  RateItemInput goods = Item("T-NEG", "Bad goods", "consumable", "stock");
  // The consultation in the test above shows a tax rate being dropped. Goods are used here because
  // they keep it, so a bad value matters.
  goods.gst_rate_bp = -5;
  Error neg = card->Save(t->ctx, owner, goods);
  EXPECT_EQ(neg.message(), "A tax rate cannot be negative.");
  EXPECT_TRUE(neg.Is(ErrRateItemInvalid));
  EXPECT_FALSE(Find("T-NEG"));
}

TEST_P(RateCardTest, EditsKeepTheCodeAndLeaveAPriceHistory) {
  ASSERT_FALSE(card->Save(t->ctx, owner, Item("T-CBC", "CBC", "lab", "lab", 30000)));
  int64_t id = t->Int("SELECT id FROM rate_items WHERE code = 'T-CBC'");

  // The edit sends a different code on purpose. The row is found by id, and the code that was sent
  // is ignored.
  RateItemInput edit = Item("T-OTHER", "CBC (full)", "lab", "lab", 30000);
  edit.id = id;
  ASSERT_FALSE(card->Save(t->ctx, owner, edit));
  EXPECT_EQ(Find("T-CBC")->name, "CBC (full)") << "the code never changes";
  // The first save leaves no history either; a row appears when a price is replaced.
  EXPECT_EQ(card->History(t->ctx, id)->changes.size(), 0u) << "a name change is no price change";

  edit.rate_paise = 35000;
  ASSERT_FALSE(card->Save(t->ctx, owner, edit));
  auto h = card->History(t->ctx, id);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->name, "CBC (full)");
  EXPECT_EQ(h->current_paise, 35000);
  ASSERT_EQ(h->changes.size(), 1u);
  // History holds the price that was replaced, 30000, while the new 35000 is reported as the
  // current one.
  EXPECT_EQ(h->changes[0].rate_paise, 30000);
  EXPECT_EQ(h->changes[0].by, "Owner");

  // A retired item stays retired through an edit and keeps its history.
  ASSERT_FALSE(card->Retire(t->ctx, id));
  edit.rate_paise = 36000;
  ASSERT_FALSE(card->Save(t->ctx, owner, edit));
  // Editing does not bring an item back; unlike a package, which becomes active again when saved.
  EXPECT_EQ(t->Int("SELECT active FROM rate_items WHERE id = ?", {id}), 0);
  EXPECT_FALSE(t->Text("SELECT retired_at FROM rate_items WHERE id = ?", {id}).empty());

  // 150 changes list the newest 100, newest first; no author reads "the system".
  for (int i = 0; i < 150; ++i) {
    // The row names no author, which is what History reports as the system. Prices run from 1000
    // to 1149, one second apart.
    t->Exec("INSERT INTO rate_item_history (rate_item_id, rate_paise, changed_at) VALUES (?, ?, ?)",
            {id, 1000 + i,
             "2027-01-01 00:" + std::string(i / 60 < 10 ? "0" : "") + std::to_string(i / 60) + ":" +
                 (i % 60 < 10 ? "0" : "") + std::to_string(i % 60)});
  }
  h = card->History(t->ctx, id);
  ASSERT_TRUE(h.ok()) << h.error().message();
  ASSERT_EQ(h->changes.size(), 100u);
  EXPECT_EQ(h->changes[0].rate_paise, 1149);
  // With 1149 first, the hundredth row is 1149 - 99 = 1050; the older rows are cut off.
  EXPECT_EQ(h->changes[99].rate_paise, 1050);
  EXPECT_EQ(h->changes[0].by, "the system");
  // The last row has i = 149, which is 2 minutes and 29 seconds.
  EXPECT_EQ(timeutil::RFC3339UTC(h->changes[0].when), "2027-01-01T00:02:29Z");

  EXPECT_TRUE(card->History(t->ctx, 987654).error().Is(ErrRateItemGone));
}

// Runs each test once per engine, with the engine's name as suffix.
INSTANTIATE_TEST_SUITE_P(Engines, RateCardTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::service
