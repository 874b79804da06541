// The backup service on a migrated SQLite file: the folder setting, the
// last backup's state, and archives that restore to the same clinic.
#include "service/system/backup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "auth/setup.h"
#include "service/fixture.h"
#include "service/system/archive.h"
#include "service/system/restore.h"
#include "store/settings.h"
#include "store/sqlite.h"
#include "testkit/testkit.h"

namespace corv::service {
namespace {

namespace fs = std::filesystem;
using servicetest::Engine;
using servicetest::TestDB;

const Time kNow = Time(std::chrono::seconds(1741163820));  // 5 Mar 2025 14:07 IST

struct BackupCase {
  TestDB t{Engine::kSQLite};
  FixedClock clock{kNow};
  Backups backups{t.db, "1.1.4", clock};
  testkit::TempDir drive;
  std::string data_dir() const { return fs::path(t.sqlite_path()).parent_path().string(); }
};

TEST(Backups, InfoTellsHowOldTheLastBackupIs) {
  BackupCase c;
  auto none = c.backups.Info(c.t.ctx, c.t.sqlite_path());
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(none->days_since, -1);
  EXPECT_TRUE(none->stale);
  EXPECT_EQ(none->last_at, "");
  EXPECT_EQ(none->database_size_bytes, static_cast<int64_t>(fs::file_size(c.t.sqlite_path())));

  struct {
    std::string created_at;
    int64_t days;
    bool stale;
  } cases[] = {
      {store::SQLTime(kNow - std::chrono::hours(23)), 0, false},
      {store::SQLTime(kNow - std::chrono::hours(25)), 1, true},
      {store::SQLTime(kNow - std::chrono::hours(24 * 9 + 1)), 9, true},
      {"last Tuesday", -1, true},
  };
  for (const auto& k : cases) {
    c.t.Exec(
        "INSERT INTO backups (path, size_bytes, reason, created_at) VALUES ('/b/x.cvbk', 42, 'manual', ?)",
        {k.created_at});
    auto info = c.backups.Info(c.t.ctx, c.t.sqlite_path());
    ASSERT_TRUE(info.ok());
    // The text as the handle gives it back, which turns readable times into RFC 3339.
    if (k.days >= 0) {
      EXPECT_EQ(store::ParseSQLTime(info->last_at), store::ParseSQLTime(k.created_at));
    } else {
      EXPECT_EQ(info->last_at, k.created_at);
    }
    EXPECT_EQ(info->last_path, "/b/x.cvbk");
    EXPECT_EQ(info->last_size_bytes, 42);
    EXPECT_EQ(info->days_since, k.days) << k.created_at;
    EXPECT_EQ(info->stale, k.stale) << k.created_at;
  }
}

TEST(Backups, FolderOfSpacesIsNone) {
  BackupCase c;
  std::ofstream(c.drive.Join("file")) << "x";
  Error err = c.backups.SetBackupDir(c.t.ctx, c.drive.Join("file/below"));
  EXPECT_TRUE(err.Is(auth::ErrFolderNotWritable)) << err.message();

  ASSERT_FALSE(c.backups.SetBackupDir(c.t.ctx, c.drive.path()));
  ASSERT_FALSE(c.backups.SetBackupDir(c.t.ctx, "   "));
  EXPECT_EQ(c.t.Text("SELECT value FROM settings WHERE key = 'storage.backup_dir'"), "");
  auto path = c.backups.Backup(c.t.ctx, c.t.sqlite_path(), c.data_dir(), kBackupManual, 0);
  ASSERT_FALSE(path.ok());
  EXPECT_TRUE(path.error().Is(ErrNoBackupDir));
  EXPECT_EQ(path.error().message(), "no backup folder is set \xE2\x80\x94 choose one in Settings");
}

TEST(Backups, ArchiveRestoresTheSameRowsAndFiles) {
  BackupCase c;
  c.t.Exec("UPDATE clinic SET name = 'Asha Clinic' WHERE id = 1");
  const int64_t doctor = c.t.AddStaff("Dr Rao", "doctor");
  for (const char* name : {"Meera", "Arjun", "Kavya"}) c.t.AddVisit(c.t.AddPatient(name));
  fs::create_directories(c.data_dir() + "/lab-reports/2025");
  std::ofstream(c.data_dir() + "/lab-reports/2025/r1.pdf") << "report one";
  ASSERT_FALSE(c.backups.SetBackupDir(c.t.ctx, c.drive.path()));

  auto path = c.backups.Backup(c.t.ctx, c.t.sqlite_path(), c.data_dir(), kBackupScheduled, doctor);
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, c.drive.Join("corvantile-2025-03-05-1407.cvbk"));
  // Only the archive: no temporary copy or part file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(c.drive.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(
      c.t.Text("SELECT path || '|' || size_bytes || '|' || reason || '|' || taken_by || '|' || created_at "
               "FROM backups"),
      *path + "|" + std::to_string(fs::file_size(*path)) + "|scheduled|" + std::to_string(doctor) + "|" +
          "2025-03-05 08:37:00");
  auto m = ReadArchiveManifest(*path);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->clinic_name, "Asha Clinic");
  EXPECT_EQ(m->version, "1.1.4");
  EXPECT_EQ(m->taken_at, kNow);
  EXPECT_EQ(m->file_count, 1);

  testkit::TempDir restored;
  const std::string into = restored.Join("data");
  auto r = RestoreArchive(*path, into, c.clock);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto db = store::sqlite::Open(Ctx(), into + "/corvantile.db");
  ASSERT_TRUE(db.ok()) << db.error().message();
  const std::string rows =
      "SELECT (SELECT group_concat(name, ',') FROM (SELECT name FROM patients ORDER BY id)) || '/' || "
      "(SELECT COUNT(*) FROM visits) || '/' || (SELECT COUNT(*) FROM staff) || '/' || "
      "(SELECT name FROM clinic WHERE id = 1)";
  EXPECT_EQ((*db)->QueryRow(Ctx(), rows)->Text(0), c.t.Text(rows));
  EXPECT_EQ((*db)->QueryRow(Ctx(), "PRAGMA integrity_check")->Text(0), "ok");
  (*db)->Close();
  std::ifstream report(into + "/lab-reports/2025/r1.pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(report), {}), "report one");
}

TEST(Backups, TwoAtOnceInTheSameMinuteBothFinish) {
  BackupCase c;
  for (int i = 0; i < 200; ++i) c.t.AddPatient("Patient " + std::to_string(i));
  ASSERT_FALSE(c.backups.SetBackupDir(c.t.ctx, c.drive.path()));
  Result<std::string> a = Error::New("not run"), b = Error::New("not run");
  std::thread ta([&] { a = c.backups.Backup(c.t.ctx, c.t.sqlite_path(), c.data_dir(), kBackupManual, 0); });
  std::thread tb(
      [&] { b = c.backups.Backup(c.t.ctx, c.t.sqlite_path(), c.data_dir(), kBackupScheduled, 0); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(std::distance(fs::directory_iterator(c.drive.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(ReadArchiveManifest(*a).ok());
  EXPECT_EQ(c.t.Int("SELECT COUNT(*) FROM backups"), 2);
}

// Lab reports of random bytes (Deflate cannot shrink them, so writing
// them takes a while).
void FillLabReports(const std::string& data_dir, int files, size_t bytes) {
  fs::create_directories(data_dir + "/lab-reports");
  std::mt19937_64 rng(7);
  std::string content(bytes, '\0');
  for (int i = 0; i < files; ++i) {
    for (size_t k = 0; k + 8 <= content.size(); k += 8) {
      const uint64_t v = rng();
      std::memcpy(&content[k], &v, 8);
    }
    std::ofstream(data_dir + "/lab-reports/r" + std::to_string(i) + ".pdf", std::ios::binary) << content;
  }
}

// A backup whose context ends while the archive is written (the server
// shutting down) stops within moments, answers a cancellation and leaves
// nothing in the backup folder.
TEST(Backups, ABackupStopsWhenItsContextEndsAndLeavesNothing) {
  BackupCase c;
  FillLabReports(c.data_dir(), 12, 8 << 20);
  ASSERT_FALSE(c.backups.SetBackupDir(c.t.ctx, c.drive.path()));

  // How long the whole backup takes here.
  auto started = std::chrono::steady_clock::now();
  auto whole = c.backups.Backup(c.t.ctx, c.t.sqlite_path(), c.data_dir(), kBackupManual, 0);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  const auto full = std::chrono::steady_clock::now() - started;
  fs::remove(*whole);

  // Cut short while the files are read, and while they are compressed.
  for (int percent : {10, 40}) {
    auto [ctx, cancel] = c.t.ctx.WithCancel();
    std::thread stopper([&, cancel = cancel] {
      std::this_thread::sleep_for(full * percent / 100);
      cancel.Cancel();
    });
    started = std::chrono::steady_clock::now();
    auto cut = c.backups.Backup(ctx, c.t.sqlite_path(), c.data_dir(), kBackupScheduled, 0);
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    ASSERT_FALSE(cut.ok()) << percent;
    EXPECT_TRUE(cut.error().Is(ErrCanceled)) << cut.error().message();
    EXPECT_EQ(cut.error().message().rfind("writing the backup: ", 0), 0u) << cut.error().message();
    EXPECT_LT(took, full * (percent + 45) / 100) << percent << "%: the backup ran on after its context ended";
    EXPECT_TRUE(fs::is_empty(c.drive.path())) << percent;
  }
  EXPECT_EQ(c.t.Int("SELECT COUNT(*) FROM backups"), 1);
}

// What a backup killed mid-way left in the folder goes at the next backup;
// the folder's other files stay.
TEST(Backups, TheNextBackupRemovesWhatAKilledOneLeft) {
  BackupCase c;
  ASSERT_FALSE(c.backups.SetBackupDir(c.t.ctx, c.drive.path()));
  const char* stale[] = {"corvantile-2025-03-04-1407.cvbk.0123456789abcdef.part",
                         "corvantile-2025-03-04-1407.cvbk.0123456789abcdef.part.Ab3dEf",
                         ".corvantile-backup-x1Y2z3", ".corvantile-backup-x1Y2z3-journal"};
  const char* kept[] = {"corvantile-2025-03-01-0900.cvbk", "notes.part", "corvantile-notes.txt"};
  for (const char* n : stale) std::ofstream(c.drive.Join(n)) << "left behind";
  for (const char* n : kept) std::ofstream(c.drive.Join(n)) << "the owner's";

  auto path = c.backups.Backup(c.t.ctx, c.t.sqlite_path(), c.data_dir(), kBackupManual, 0);
  ASSERT_TRUE(path.ok()) << path.error().message();
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(c.drive.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"corvantile-2025-03-01-0900.cvbk", "notes.part", "corvantile-notes.txt",
                                         "corvantile-2025-03-05-1407.cvbk"}));
}

TEST(Backups, HostedDatabaseIsNeverBackedUp) {
  CORV_REQUIRE_POSTGRES();
  TestDB t(Engine::kPostgres);
  testkit::TempDir drive;
  Backups backups(t.db, "1.1.4");
  ASSERT_FALSE(backups.SetBackupDir(t.ctx, drive.path()));
  auto path = backups.Backup(t.ctx, "", drive.path(), kBackupManual, 0);
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().message().rfind("preparing the database for backup: ", 0), 0u)
      << path.error().message();
  EXPECT_TRUE(fs::is_empty(drive.path()));
}

}  // namespace
}  // namespace corv::service
