/*
 * Checks the first-run installation: what Install writes, in which order it refuses a bad request,
 * and that it succeeds once only. SetupTest starts from a database holding just the placeholder
 * owner, and Good() builds a valid request that each test then alters. Results are read through
 * State and also straight from the settings, letterheads, staff and agreements tables. The last
 * two tests check CheckWritable, the folder check, on its own and from several threads.
 */
#include "auth/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "auth/fixture.h"
#include "auth/service.h"

namespace corv::auth {
namespace {

class SetupTest : public ::testing::Test {
 protected:
  authtest::SQLiteDB sql;
  std::shared_ptr<Service> svc = std::make_shared<Service>(sql.db, Logger::Discard());
  auth::Setup setup{sql.db, svc, sql.dir.path()};
  Ctx ctx;

  // Runs before each SetupTest, so the role already has a row that Install must replace and State
  // must not report as an owner.
  void SetUp() override { authtest::AddStaff(*sql.db, kPlaceholderOwner, "owner", "0000"); }

  // The texts have spaces around them on purpose, so tests can tell which fields are trimmed and
  // which are stored as sent.
  InstallRequest Good() {
    InstallRequest r;
    r.clinic_name = "  Sunrise Clinic ";
    r.address = " 12 MG Road ";
    r.phone = " 98450 12345 ";
    r.owner_name = " Dr. Asha Rao ";
    r.owner_pin = "2580";
    r.accept_terms = r.accept_privacy = true;
    return r;
  }
  std::string Setting(const std::string& key) {
    return sql.db->QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", {key})->Text(0);
  }
  std::string Subtitle() {
    return sql.db->QueryRow(ctx, "SELECT subtitle FROM letterheads WHERE is_default = 1")->Text(0);
  }
};

TEST_F(SetupTest, InstallWritesEverythingOnce) {
  auto before = setup.State(ctx);
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_FALSE(before->completed);
  // The placeholder row exists at this point, yet it does not count as an owner.
  EXPECT_FALSE(before->has_owner);
  EXPECT_TRUE(before->accepted_by.empty());

  InstallRequest r = Good();
  // The folder does not exist yet and its path is padded with spaces; Install has to trim the path
  // and create the folder.
  r.backup_dir = "  " + sql.dir.Join("backups/daily") + " ";
  r.check_in = true;
  ASSERT_TRUE(setup.Install(ctx, r).ok());

  auto after = setup.State(ctx);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->completed);
  EXPECT_TRUE(after->has_owner);
  EXPECT_EQ(after->clinic_name, "  Sunrise Clinic ");  // names are kept as sent
  EXPECT_EQ(after->backup_dir, sql.dir.Join("backups/daily"));
  EXPECT_TRUE(after->terms_accepted && after->privacy_accepted);
  EXPECT_EQ(after->accepted_by, "Dr. Asha Rao");  // blank: the owner, trimmed
  EXPECT_FALSE(after->accepted_at.empty());
  EXPECT_TRUE(std::filesystem::is_directory(sql.dir.Join("backups/daily")));
  // The file written to test the folder must not stay behind.
  EXPECT_FALSE(std::filesystem::exists(sql.dir.Join("backups/daily/.corvantile-write-test")));

  EXPECT_EQ(Setting("checkin.enabled"), "1");
  EXPECT_EQ(Setting("brand.hospital_name"), "  Sunrise Clinic ");
  // Without a logo the setting reads as empty text.
  EXPECT_EQ(Setting("brand.logo_asset_id"), "");
  // The completion time is stored with the Indian offset, not in UTC.
  EXPECT_NE(Setting("setup.completed").find("+05:30"), std::string::npos);
  // Unlike the clinic name, address and phone are trimmed before they are joined.
  EXPECT_EQ(Subtitle(), "12 MG Road · Ph 98450 12345");

  auto owners = sql.db->Query(ctx,
                              "SELECT name, discount_cap_percent, can_approve_discount FROM staff "
                              "WHERE role = 'owner'");
  ASSERT_EQ(owners->size(), 1u);  // the placeholder is gone
  EXPECT_EQ((*owners)[0].Text(0), " Dr. Asha Rao ");
  EXPECT_EQ((*owners)[0].Int(1), 100);

  // A request that is valid in itself is refused once setup is complete.
  EXPECT_TRUE(setup.Install(ctx, Good()).Is(ErrAlreadySetUp));
}

TEST_F(SetupTest, RefusalsComeInOrderAndWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(InstallRequest&)> change;
    Error want;
  };
  // The order checked is agreements, clinic name, owner name, PIN, then folder. Most cases add a
  // later fault to show that it isn't the one reported. /proc takes no new directories, so that
  // folder fails even for root.
  const std::vector<Case> cases = {
      // Several faults at once: the earliest check wins.
      {"no privacy, no names",
       [](InstallRequest& r) {
         r.accept_privacy = false;
         r.clinic_name = " ";
       },
       ErrAgreementsNeeded},
      {"no terms", [](InstallRequest& r) { r.accept_terms = false; }, ErrAgreementsNeeded},
      {"clinic blank, owner blank",
       [](InstallRequest& r) {
         r.clinic_name = " \t";
         r.owner_name = "";
       },
       ErrClinicNeedsName},
      {"owner blank, bad PIN",
       [](InstallRequest& r) {
         r.owner_name = "  ";
         r.owner_pin = "12";
       },
       ErrOwnerNeedsName},
      {"bad PIN, bad folder",
       [](InstallRequest& r) {
         r.owner_pin = "12ab";
         r.backup_dir = "/proc/nope";
       },
       ErrPINFormat},
      {"bad folder", [](InstallRequest& r) { r.backup_dir = "/proc/nope"; }, ErrFolderNotWritable},
  };
  for (const auto& c : cases) {
    InstallRequest r = Good();
    c.change(r);
    Error err = setup.Install(ctx, r);
    EXPECT_TRUE(err.Is(c.want)) << c.name << ": " << err.message();
  }
  // Checked once after all the refusals. Any of them that had written something would show here,
  // and would also have made later cases fail with ErrAlreadySetUp.
  EXPECT_FALSE(setup.State(ctx)->completed);
  EXPECT_EQ(sql.db->QueryRow(ctx, "SELECT COUNT(*) FROM agreements")->Int(0), 0);
  EXPECT_EQ(sql.db->QueryRow(ctx, "SELECT name FROM staff WHERE role = 'owner'")->Text(0), kPlaceholderOwner);
}

TEST_F(SetupTest, LetterheadSubtitleAndLogo) {
  struct Case {
    const char* address;
    const char* phone;
    const char* want;
  };
  for (const Case& c :
       {Case{" 12 MG Road ", "", "12 MG Road"}, Case{"", " 080 2222 ", "Ph 080 2222"}, Case{"", "", ""}}) {
    // A new database for each case, because one database accepts only one installation.
    authtest::SQLiteDB fresh;
    auth::Setup s(fresh.db, svc, fresh.dir.path());
    InstallRequest r = Good();
    r.address = c.address;
    r.phone = c.phone;
    // The logo is a real row, so its id can be compared in both places it is stored: as a number
    // in the letterhead and as text in the settings.
    r.logo_asset_id =
        *fresh.db->InsertID(ctx, "INSERT INTO brand_assets (kind, name, path) VALUES ('logo', 'l', 'l.png')");
    Error err = s.Install(ctx, r);
    ASSERT_TRUE(err.ok()) << err.message();
    auto row =
        fresh.db->QueryRow(ctx, "SELECT subtitle, logo_asset_id FROM letterheads WHERE is_default = 1");
    EXPECT_EQ(row->Text(0), c.want);
    EXPECT_EQ(row->Int(1), *r.logo_asset_id);
    EXPECT_EQ(
        fresh.db->QueryRow(ctx, "SELECT value FROM settings WHERE key = 'brand.logo_asset_id'")->Text(0),
        std::to_string(*r.logo_asset_id));
  }
}

TEST_F(SetupTest, AnOwnerNamedLikeThePlaceholderStaysButIsNotCounted) {
  InstallRequest r = Good();
  r.owner_name = "Clinic Owner";
  r.accepted_by = "  Front desk ";
  ASSERT_TRUE(setup.Install(ctx, r).ok());
  auto st = setup.State(ctx);
  // Owners are told from the placeholder by name, so this installation is complete and still
  // reports no owner.
  EXPECT_FALSE(st->has_owner);
  // A given name is trimmed and takes the place of the owner's as the one who accepted.
  EXPECT_EQ(st->accepted_by, "Front desk");
  EXPECT_EQ(sql.db->QueryRow(ctx, "SELECT COUNT(*) FROM staff WHERE role = 'owner'")->Int(0), 1);
}

TEST_F(SetupTest, TwoFormsAtOnceOnlyOneSucceeds) {
  Error a, b;
  std::thread ta([&] { a = setup.Install(ctx, Good()); });
  std::thread tb([&] {
    InstallRequest r = Good();
    r.owner_name = "Second";
    b = setup.Install(ctx, r);
  });
  // Both threads must finish before a and b are read, as each writes one of them.
  ta.join();
  tb.join();
  // Exactly one may succeed, whichever it is; the other must see a finished setup and not some
  // database error.
  EXPECT_NE(a.ok(), b.ok()) << a.message() << " / " << b.message();
  EXPECT_TRUE((a.ok() ? b : a).Is(ErrAlreadySetUp));
  EXPECT_EQ(sql.db->QueryRow(ctx, "SELECT COUNT(*) FROM staff WHERE role = 'owner'")->Int(0), 1);
  // One row each for terms and privacy, from the winner alone. Four would mean that the loser had
  // written too.
  EXPECT_EQ(sql.db->QueryRow(ctx, "SELECT COUNT(*) FROM agreements")->Int(0), 2);
}

TEST(CheckWritableTest, RefusalWrapsTheValueAndNamesTheFolder) {
  testkit::TempDir dir;
  // Missing parent folders are created along with the last one.
  EXPECT_TRUE(CheckWritable(dir.Join("a/b/c")).ok());
  struct stat st {};
  ASSERT_EQ(stat(dir.Join("a/b/c").c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Read and enter only: the folder exists, but no file can be created in it.
  ASSERT_EQ(chmod(dir.Join("a/b/c").c_str(), 0555), 0);
  Error err = CheckWritable(dir.Join("a/b/c"));
  if (geteuid() != 0) {  // root writes anywhere
    EXPECT_TRUE(err.Is(ErrFolderNotWritable));
    EXPECT_EQ(err.message(), "that folder cannot be written to: " + dir.Join("a/b/c"));
  }
  chmod(dir.Join("a/b/c").c_str(), 0755);
}

TEST(CheckWritableTest, ChecksOfOneFolderAtOnceAllPass) {
  testkit::TempDir dir;
  std::vector<std::thread> threads;
  // Threads only count failures here, and the assertion is made once they have all been joined.
  std::atomic<int> failed{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        // Six threads make 1800 checks of one folder. A check that disturbed another's test file
        // would be counted as failed.
        if (!CheckWritable(dir.path()).ok()) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace corv::auth
