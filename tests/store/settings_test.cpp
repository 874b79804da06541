// Reading and saving the clinic's settings on either engine.
#include <gtest/gtest.h>

#include <map>

#include "store/schema_fixture.h"
#include "store/settings.h"

namespace corv::store::testing {
namespace {

class SettingsStore : public BothEngines {
 protected:
  std::string StampOf(const std::string& key) {
    return s_->Text("SELECT updated_at FROM settings WHERE key = ?", {key});
  }
};

TEST_P(SettingsStore, SavesNewAndSeededKeysStampedWithTheTimeGiven) {
  const Time at = *ParseSQLTime("2026-03-05 08:37:00");
  ASSERT_FALSE(SaveSettings(s_->ctx(), s_->db(), {{"brand.accent", "plum"}, {"test.fresh", "1"}}, at));

  auto on = s_->db().On(s_->ctx());
  Result<Settings> read = ReadSettings(on, {"brand.accent", "test.fresh", "test.absent"});
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->Get("brand.accent"), "plum");  // the seeded "teal" replaced
  EXPECT_EQ(read->Get("test.fresh"), "1");
  EXPECT_FALSE(read->Has("test.absent"));
  EXPECT_EQ(read->Get("test.absent"), "");
  EXPECT_EQ(StampOf("brand.accent"), "2026-03-05T08:37:00Z");
  EXPECT_EQ(StampOf("test.fresh"), "2026-03-05T08:37:00Z");

  // Without a time the database's clock stamps the replaced row too.
  ASSERT_FALSE(SaveSettings(s_->ctx(), s_->db(), {{"test.fresh", "2"}}, std::nullopt));
  EXPECT_EQ(s_->Text("SELECT value FROM settings WHERE key = 'test.fresh'"), "2");
  const std::string stamp = StampOf("test.fresh");
  EXPECT_NE(stamp, "2026-03-05T08:37:00Z");
  EXPECT_TRUE(ParseSQLTime(stamp).has_value()) << stamp;
}

TEST_P(SettingsStore, ReadsNamedKeysAndWholeGroupsOnly) {
  ASSERT_FALSE(SaveSettings(s_->ctx(), s_->db(),
                            {{"grp.a", "1"},
                             {"grp.b.c", "2"},
                             {"grp", "no dot"},
                             {"grpx.d", "other group"},
                             {"u_s.e", "3"},
                             {"uXs.f", "'_' is no wildcard"},
                             {"one.key", "4"},
                             {"one.key2", "longer name"}},
                            std::nullopt));
  const std::map<std::string, std::string, std::less<>> want = {
      {"grp.a", "1"}, {"grp.b.c", "2"}, {"u_s.e", "3"}, {"one.key", "4"}};

  auto on = s_->db().On(s_->ctx());
  Result<Settings> outside = ReadSettings(on, {"grp.", "u_s.", "one.key"});
  ASSERT_TRUE(outside.ok()) << outside.error().message();
  EXPECT_EQ(outside->values(), want);

  // Inside a transaction the rows read are locked; the read is the same.
  Error err = s_->db().InTx(s_->ctx(), [&](Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(Settings inside, LockSettings(tx, {"grp.", "u_s.", "one.key"}));
    EXPECT_EQ(inside.values(), want);
    return SaveSettings(tx, {{"grp.a", inside.Get("grp.a") + "0"}}, std::nullopt);
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s_->Text("SELECT value FROM settings WHERE key = 'grp.a'"), "10");
}

INSTANTIATE_TEST_SUITE_P(Engines, SettingsStore, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corv::store::testing
