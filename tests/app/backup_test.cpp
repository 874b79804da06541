// Backups in the assembled program: the daily backup pass, a backup taken
// while the front desk registers patients, and a restore staged for the
// next start of the real executable.
#include "service/system/backup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "app/daily_backup.h"
#include "app/fixture.h"
#include "auth/service.h"
#include "base/json.h"
#include "http/client.h"
#include "service/fixture.h"
#include "service/system/archive.h"
#include "service/system/restore.h"
#include "service/system/restore_swap.h"
#include "store/db.h"
#include "store/migrated_db.h"
#include "store/sqlite.h"
#include "testkit/testkit.h"

namespace corv {
namespace {

namespace fs = std::filesystem;
using servicetest::Engine;
using servicetest::TestDB;

const Time kNow = Time(std::chrono::seconds(1741163820));  // 5 Mar 2025 14:07 IST

TEST(DailyBackup, TakenWhenTheLastOneIsADayOld) {
  struct {
    const char* what;
    bool folder;
    std::optional<std::string> last;  // created_at of the latest backup
    bool hosted;
    bool taken;
  } cases[] = {
      {"no folder", false, std::nullopt, false, false},
      {"never taken", true, std::nullopt, false, true},
      {"manual 20 hours ago", true, store::SQLTime(kNow - std::chrono::hours(20)), false, false},
      {"ahead of the clock", true, store::SQLTime(kNow + std::chrono::hours(10)), false, false},
      {"25 hours ago", true, store::SQLTime(kNow - std::chrono::hours(25)), false, true},
      {"unreadable time", true, "not a time", false, true},
      {"hosted edition", true, std::nullopt, true, false},
  };
  for (const auto& k : cases) {
    TestDB t(Engine::kSQLite);
    testkit::TempDir drive;
    FixedClock clock(kNow);
    service::Backups backups(t.db, "1.1.4", clock);
    if (k.folder) ASSERT_FALSE(backups.SetBackupDir(t.ctx, drive.path()));
    if (k.last) {
      t.Exec("INSERT INTO backups (path, reason, created_at) VALUES ('/old.cvbk', 'manual', ?)", {*k.last});
    }
    config::Config cfg;
    cfg.edition = k.hosted ? config::Edition::Saas : config::Edition::Offline;
    cfg.data_dir = fs::path(t.sqlite_path()).parent_path().string();
    std::string log;
    Logger logger([&](std::string_view line) { log.append(line); });

    app::AutoBackup(t.ctx, backups, cfg, logger, clock);
    const std::string archive = drive.Join("corvantile-2025-03-05-1407.cvbk");
    EXPECT_EQ(fs::exists(archive), k.taken) << k.what;
    if (k.taken) {
      EXPECT_NE(log.find("level=INFO msg=\"daily backup written\" path=" + archive), std::string::npos)
          << log;
      EXPECT_EQ(t.Text("SELECT reason FROM backups ORDER BY id DESC LIMIT 1"), "scheduled");
      EXPECT_EQ(t.Int("SELECT COUNT(*) FROM backups WHERE taken_by IS NULL"), k.last ? 2 : 1);
    } else {
      EXPECT_EQ(log, "") << k.what;
    }
  }
}

TEST(DailyBackup, AFolderThatCannotBeWrittenIsLogged) {
  TestDB t(Engine::kSQLite);
  testkit::TempDir drive;
  FixedClock clock(kNow);
  service::Backups backups(t.db, "1.1.4", clock);
  ASSERT_FALSE(backups.SetBackupDir(t.ctx, drive.Join("usb")));
  fs::remove(drive.Join("usb"));
  std::ofstream(drive.Join("usb")) << "the drive is gone; a file took its name";
  config::Config cfg;
  cfg.data_dir = fs::path(t.sqlite_path()).parent_path().string();
  std::string log;
  Logger logger([&](std::string_view line) { log.append(line); });
  app::AutoBackup(t.ctx, backups, cfg, logger, clock);
  EXPECT_NE(
      log.find("level=ERROR msg=\"the daily backup did not run\" error=\"that folder cannot be written to: " +
               drive.Join("usb") + "\""),
      std::string::npos)
      << log;
}

// A backup taken while desks register patients is one consistent moment of
// the clinic: the restored database passes SQLite's integrity check and
// every registered out-patient visit has its bill.
TEST(BackupWhileServing, RestoresToAConsistentClinic) {
  apptest::Running app;
  app.Start();
  const std::string owner = app.SessionCookie(app.AddStaff("Olga Owner", "owner"));
  const int64_t doctor = app.AddStaff("Dr Rao", "doctor");
  const testhttp::HeaderList json = {{"Content-Type", "application/json"}};
  auto with = [&](const std::string& cookie) {
    testhttp::HeaderList h = json;
    h.push_back({"Cookie", cookie});
    return h;
  };
  const std::string drive = app.dir.Join("drive");
  ASSERT_EQ(app.Do("POST", "/api/system/backup-dir", with(owner), "{\"dir\":\"" + drive + "\"}").status, 200);

  constexpr int kDesks = 4;
  std::vector<std::string> desks;
  for (int i = 0; i < kDesks; ++i) {
    desks.push_back(app.SessionCookie(app.AddStaff("Desk " + std::to_string(i), "receptionist")));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> registered{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kDesks; ++i) {
    threads.emplace_back([&, i] {
      testhttp::Client c(app.port());
      for (int n = 0; !stop && n < 200; ++n) {
        std::string phone = std::to_string(9100000000LL + i * 1000 + n);
        auto r = c.Do("POST", "/api/patients/register", with(desks[i]),
                      "{\"name\":\"Caller " + phone + "\",\"phone\":\"" + phone +
                          "\",\"doctorId\":" + std::to_string(doctor) + ",\"reason\":\"Fever\"}");
        (r.status == 200 ? registered : failed)++;
      }
    });
  }
  while (registered < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto backup = app.Do("POST", "/api/system/backup", with(owner));
  const int during = registered;
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_EQ(backup.status, 200) << backup.body;
  EXPECT_EQ(failed, 0);
  ASSERT_GT(registered, during - 1);

  auto path = json::Value::Parse(backup.body)->Find("path")->text();
  testkit::TempDir restored;
  auto r = service::RestoreArchive(path, restored.Join("data"), Clock::System());
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto db = store::sqlite::Open(Ctx(), restored.Join("data/corvantile.db"));
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ((*db)->QueryRow(Ctx(), "PRAGMA integrity_check")->Text(0), "ok");
  EXPECT_GT((*db)->QueryRow(Ctx(), "SELECT COUNT(*) FROM visits")->Int(0), 0);
  EXPECT_EQ((*db)
                ->QueryRow(Ctx(),
                           "SELECT COUNT(*) FROM visits v WHERE NOT EXISTS "
                           "(SELECT 1 FROM invoices i WHERE i.visit_id = v.id)")
                ->Int(0),
            0);
  (*db)->Close();
}

// Starts the real executable on data, calls serving with its port once it
// runs, stops it and returns its log. A data folder without a database is
// given the tests' migrated one first, as a first start leaves it once its
// migrations have run.
std::string RunOnce(const std::string& cwd, const std::string& data,
                    const std::function<void(int port)>& serving = {}) {
  if (!fs::exists(data + "/corvantile.db")) {
    fs::create_directories(data);
    store::testing::MigratedSQLite(data + "/corvantile.db")->Close();
  }
  const int port = testkit::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  testkit::Child c(
      {testkit::ExePath(), "serve"}, cwd,
      {{"CORVANTILE_ADDR", addr}, {"CORVANTILE_DATA_DIR", data}, {"CORVANTILE_TLS_ADDR", "off"}});
  EXPECT_TRUE(c.WaitForOutput("Corvantile is running", 60000)) << c.Output();
  if (serving) serving(port);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20000), 0) << c.Output();
  return c.Output();
}

TEST(StagedRestoreAtStart, ReplacesTheClinicBeforeTheDatabaseOpens) {
  testkit::TempDir dir;
  // A backup of one clinic...
  const std::string source = dir.Join("lakeview");
  RunOnce(dir.path(), source);
  {
    auto db = store::sqlite::Open(Ctx(), source + "/corvantile.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Exec(Ctx(), "UPDATE clinic SET name = 'Lakeview Clinic' WHERE id = 1").ok());
    (*db)->Close();
  }
  fs::create_directories(source + "/branding");
  std::ofstream(source + "/branding/logo.png") << "logo";
  service::ArchiveManifest m;
  m.version = "1.1.4";
  m.clinic_name = "Lakeview Clinic";
  m.taken_at = kNow;
  m.reason = "manual";
  ASSERT_TRUE(service::WriteArchive(dir.Join("lakeview.cvbk"), source + "/corvantile.db", source, m).ok());

  // ...staged in another installation.
  const std::string data = dir.Join("data");
  RunOnce(dir.path(), data);
  fs::create_directories(data + "/restore");
  fs::copy_file(dir.Join("lakeview.cvbk"), service::StagedRestorePath(data));

  std::string out = RunOnce(dir.path(), data);
  EXPECT_NE(out.find("msg=\"restored the clinic from a backup\" clinic=\"Lakeview Clinic\" "
                     "takenAt=\"5 March 2025, 2:07 PM\" files=1"),
            std::string::npos)
      << out;
  EXPECT_LT(out.find("restored the clinic from a backup"), out.find("Corvantile is running"));
  EXPECT_FALSE(fs::exists(service::StagedRestorePath(data)));
  auto db = store::sqlite::Open(Ctx(), data + "/corvantile.db");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ((*db)->QueryRow(Ctx(), "SELECT name FROM clinic WHERE id = 1")->Text(0), "Lakeview Clinic");
  (*db)->Close();
  EXPECT_TRUE(fs::exists(data + "/branding/logo.png"));
  int set_aside = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("data-replaced-", 0) == 0) ++set_aside;
  }
  EXPECT_EQ(set_aside, 1);

  // The next start finds nothing staged.
  out = RunOnce(dir.path(), data);
  EXPECT_EQ(out.find("restore"), std::string::npos) << out;
}

// The clinic's name in the database of data.
std::string ClinicName(const std::string& data) {
  auto db = store::sqlite::Open(Ctx(), data + "/corvantile.db");
  EXPECT_TRUE(db.ok());
  if (!db.ok()) return "";
  std::string name = (*db)->QueryRow(Ctx(), "SELECT name FROM clinic WHERE id = 1")->Text(0);
  (*db)->Close();
  return name;
}

void Rename(const std::string& data, const std::string& name) {
  auto db = store::sqlite::Open(Ctx(), data + "/corvantile.db");
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->Exec(Ctx(), "UPDATE clinic SET name = ? WHERE id = 1", {name}).ok());
  (*db)->Close();
}

// Names in dir beginning with prefix.
int CountBeginning(const std::string& dir, const std::string& prefix) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind(prefix, 0) == 0;
  return n;
}

// A staged archive whose database is not a database (put there by hand or
// by an older version) is refused before anything is set aside, and the
// clinic starts as it was.
TEST(StagedRestoreAtStart, AnArchiveWithoutADatabaseLeavesTheClinicAsItWas) {
  testkit::TempDir dir;
  const std::string data = dir.Join("data");
  RunOnce(dir.path(), data);
  Rename(data, "Riverside Clinic");
  std::ofstream(dir.Join("garbage.db")) << "not a database at all";
  service::ArchiveManifest m;
  m.version = "1.1.4";
  m.clinic_name = "Garbage";
  m.taken_at = kNow;
  m.reason = "manual";
  ASSERT_TRUE(service::WriteArchive(dir.Join("garbage.cvbk"), dir.Join("garbage.db"), dir.Join("none"), m).ok());
  fs::create_directories(data + "/restore");
  fs::copy_file(dir.Join("garbage.cvbk"), service::StagedRestorePath(data));

  const std::string out = RunOnce(dir.path(), data);
  EXPECT_NE(out.find("msg=\"a staged backup could not be restored; the clinic is unchanged\" "
                     "error=\"this backup's database cannot be used: it is not a database (file is not a "
                     "database)\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Corvantile is running"), std::string::npos) << out;
  EXPECT_EQ(ClinicName(data), "Riverside Clinic");
  EXPECT_EQ(CountBeginning(dir.path(), "data-"), 0);
  EXPECT_FALSE(fs::exists(service::StagedRestorePath(data)));

  // The backup is kept, is not tried again, and the set-up page is told
  // why.
  const std::string kept = data + "/restore/not-restored.cvbk";
  EXPECT_EQ(testkit::ReadFile(kept), testkit::ReadFile(dir.Join("garbage.cvbk")));
  std::string failed;
  const std::string again = RunOnce(dir.path(), data, [&](int port) {
    testhttp::Reply st = testhttp::Fetch(port, "GET", "/api/setup");
    EXPECT_EQ(st.status, 200) << st.body;
    auto v = json::Value::Parse(st.body);
    ASSERT_TRUE(v.ok()) << st.body;
    const json::Value* f = v->Find("restoreFailed");
    ASSERT_TRUE(f && f->is_object()) << st.body;
    failed = f->Find("reason")->text() + " | " + f->Find("kept")->text();
  });
  EXPECT_EQ(failed,
            "this backup's database cannot be used: it is not a database (file is not a database) | " + kept);
  EXPECT_EQ(again.find("restore"), std::string::npos) << again;
  EXPECT_TRUE(fs::exists(kept));
}

// A backup of a clinic made by the real executable in dir/name, changed by
// sql (statements run in order), named clinic in its manifest.
std::string Backup(const testkit::TempDir& dir, const std::string& name, const std::string& clinic,
                   const std::vector<std::string>& sql) {
  const std::string source = dir.Join(name);
  RunOnce(dir.path(), source);
  {
    auto db = store::sqlite::Open(Ctx(), source + "/corvantile.db");
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return "";
    for (const std::string& q : sql) {
      auto done = (*db)->Exec(Ctx(), q);
      EXPECT_TRUE(done.ok()) << q << ": " << done.error().message();
    }
    (*db)->Close();
  }
  EXPECT_FALSE(store::sqlite::Snapshot(source + "/corvantile.db", dir.Join(name + ".db")));
  fs::create_directories(source + "/branding");
  std::ofstream(source + "/branding/logo.png") << "logo of " << clinic;
  service::ArchiveManifest m;
  m.version = "1.1.4";
  m.clinic_name = clinic;
  m.taken_at = kNow;
  m.reason = "manual";
  const std::string path = dir.Join(name + ".cvbk");
  EXPECT_TRUE(service::WriteArchive(path, dir.Join(name + ".db"), source, m).ok());
  return path;
}

// Patients in the clinic of data.
int64_t Patients(const std::string& data) {
  auto db = store::sqlite::Open(Ctx(), data + "/corvantile.db");
  EXPECT_TRUE(db.ok());
  if (!db.ok()) return -1;
  int64_t n = (*db)->QueryRow(Ctx(), "SELECT COUNT(*) FROM patients")->Int(0);
  (*db)->Close();
  return n;
}

// A data folder that is a mount point of its own (a second disk, a
// container's volume) cannot be renamed, and what lies beside it is on
// another disk: the restore unpacks within it and sets the previous clinic
// aside inside it; a restored clinic that cannot start is put back the same
// way; one that does not fit is kept, with the figures, and told; and a
// start killed in the middle of the swap (here once the folder for the
// previous clinic is made and two of its entries moved) is finished by the
// next one, the previous clinic whole where it was set aside.
TEST(StagedRestoreAtStart, AppliesInADataFolderThatIsAMountPoint) {
  testkit::TempDir dir;
  const std::string lakeview = Backup(dir, "lakeview", "Lakeview Clinic",
                                      {"UPDATE clinic SET name = 'Lakeview Clinic' WHERE id = 1"});
  // No staff, and no staff number left for the owner a start makes: it
  // passes the checks and cannot start.
  const std::string broken = Backup(dir, "broken", "Broken",
                                    {"UPDATE clinic SET name = 'Broken' WHERE id = 1", "PRAGMA foreign_keys = OFF",
                                     "DELETE FROM staff",
                                     "UPDATE sqlite_sequence SET seq = 9223372036854775807 WHERE name = 'staff'"});
  struct {
    const char* what;
    std::string archive;
    const char* size;
    const char* clinic;          // served after the start
    const char* inside;          // the folder the data folder holds after it
    const char* inside_clinic;   // the clinic in that folder
    std::string failed_prefix;   // what the set-up page is told; "" for nothing
    std::optional<size_t> killed_after = std::nullopt;  // steps of the swap a start took before it was killed
  } cases[] = {
      {"restored", lakeview, "400m", "Lakeview Clinic", "data-replaced-", "Riverside Clinic", ""},
      {"cannot start", broken, "400m", "Riverside Clinic", "data-restore-failed-", "Broken",
       "the restored clinic could not be opened: "},
      {"no room", lakeview, "48m", "Riverside Clinic", "", "",
       "there is not enough free disk space to restore this backup: it needs "},
      {"killed in the swap", lakeview, "400m", "Lakeview Clinic", "data-replaced-", "Riverside Clinic", "",
       3},
  };
  for (const auto& k : cases) {
    testkit::TempDir place;
    testkit::SmallDisk disk(place.Join("data"), k.size);
    if (!disk.mounted()) GTEST_SKIP() << "a data folder that is a mount point needs root to mount a tmpfs";
    const std::string data = disk.path();
    // The clinic a first start makes, made once.
    if (!fs::exists(dir.Join("first/corvantile.db"))) RunOnce(dir.path(), dir.Join("first"));
    for (auto& e : fs::directory_iterator(dir.Join("first"))) {
      fs::copy(e.path(), fs::path(data) / e.path().filename(), fs::copy_options::recursive);
    }
    Rename(data, "Riverside Clinic");
    {
      auto db = store::sqlite::Open(Ctx(), data + "/corvantile.db");
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE((*db)->Exec(Ctx(), "INSERT INTO patients (code, name) VALUES ('P-1', 'Meena')").ok());
      (*db)->Close();
    }
    const std::map<std::string, std::string> beside_db = {{"lab-reports/2025/r1.pdf", "report"},
                                                          {"registers/2025-03.csv", "rows"},
                                                          {"tls/ca.pem", "authority"}};
    for (const auto& [rel, content] : beside_db) {
      fs::create_directories(fs::path(data + "/" + rel).parent_path());
      std::ofstream(data + "/" + rel) << content;
    }
    fs::create_directories(data + "/restore");
    fs::copy_file(k.archive, service::StagedRestorePath(data));
    if (k.killed_after) {
      Logger quiet([](std::string_view) {});
      ASSERT_FALSE(service::ApplyPendingRestore(data, quiet, Clock::System(), nullptr, *k.killed_after));
    }

    std::string told;
    const std::string out = RunOnce(dir.path(), data, [&](int port) {
      auto v = json::Value::Parse(testhttp::Fetch(port, "GET", "/api/setup").body);
      const json::Value* f = v.ok() ? v->Find("restoreFailed") : nullptr;
      if (f && f->is_object()) told = f->Find("reason")->text();
    });
    EXPECT_EQ(out.find("Device or resource busy"), std::string::npos) << k.what << ": " << out;
    EXPECT_EQ(out.find("first run"), std::string::npos) << k.what << ": " << out;
    EXPECT_EQ(ClinicName(data), k.clinic) << k.what << ": " << out;
    EXPECT_EQ(told.rfind(k.failed_prefix, 0), 0u) << k.what << ": " << told;
    EXPECT_EQ(told.empty(), k.failed_prefix.empty()) << k.what << ": " << told;
    // Nothing beside the mount; the previous clinic, or the restored one
    // that could not start, inside it, on its disk.
    EXPECT_EQ(CountBeginning(place.path(), "data-"), 0) << k.what;
    std::vector<std::string> inside;
    for (auto& e : fs::directory_iterator(data)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("data-", 0) == 0 || n.rfind(".restoring-", 0) == 0) inside.push_back(n);
    }
    if (*k.inside) {
      ASSERT_EQ(inside.size(), 1u) << k.what;
      EXPECT_EQ(inside[0].rfind(k.inside, 0), 0u) << k.what << ": " << inside[0];
      EXPECT_EQ(ClinicName(data + "/" + inside[0]), k.inside_clinic) << k.what;
      const std::string previous =
          k.inside_clinic == std::string("Riverside Clinic") ? data + "/" + inside[0] : data;
      EXPECT_EQ(Patients(previous), 1) << k.what;
      for (const auto& [rel, content] : beside_db)
        EXPECT_EQ(testkit::ReadFile(previous + "/" + rel), content) << k.what;
    } else {
      EXPECT_TRUE(inside.empty()) << k.what;
      EXPECT_TRUE(fs::exists(data + "/restore/not-restored.cvbk")) << k.what;
    }
    struct stat db {}, mount {};
    ASSERT_EQ(::stat((data + "/corvantile.db").c_str(), &db), 0);
    ASSERT_EQ(::stat(data.c_str(), &mount), 0);
    EXPECT_EQ(db.st_dev, mount.st_dev) << k.what;
  }
}

// A restored clinic that passes the checks but still cannot start (here it
// has no staff, and no staff number is left for the owner a start makes)
// is undone: the previous clinic is put back and
// started, and the log says so.
TEST(StagedRestoreAtStart, ARestoredClinicThatCannotStartIsPutBack) {
  testkit::TempDir dir;
  const std::string broken = dir.Join("broken");
  RunOnce(dir.path(), broken);
  {
    auto db = store::sqlite::Open(Ctx(), broken + "/corvantile.db");
    ASSERT_TRUE(db.ok());
    for (const char* sql : {"PRAGMA foreign_keys = OFF", "DELETE FROM staff",
                            "UPDATE sqlite_sequence SET seq = 9223372036854775807 WHERE name = 'staff'"}) {
      auto done = (*db)->Exec(Ctx(), sql);
      ASSERT_TRUE(done.ok()) << sql << ": " << done.error().message();
    }
    (*db)->Close();
  }
  ASSERT_FALSE(store::sqlite::Snapshot(broken + "/corvantile.db", dir.Join("broken.db")));
  service::ArchiveManifest m;
  m.version = "1.1.4";
  m.clinic_name = "Broken";
  m.taken_at = kNow;
  m.reason = "manual";
  ASSERT_TRUE(service::WriteArchive(dir.Join("broken.cvbk"), dir.Join("broken.db"), broken, m).ok());

  const std::string data = dir.Join("data");
  RunOnce(dir.path(), data);
  Rename(data, "Riverside Clinic");
  fs::create_directories(data + "/restore");
  fs::copy_file(dir.Join("broken.cvbk"), service::StagedRestorePath(data));

  const std::string out = RunOnce(dir.path(), data);
  EXPECT_NE(out.find("msg=\"restored the clinic from a backup\" clinic=Broken"), std::string::npos) << out;
  EXPECT_NE(out.find("level=ERROR msg=\"the restored backup could not be opened; the clinic as it was before "
                     "the restore is back\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("restoredKeptAt=" + dir.Join("data-restore-failed-")), std::string::npos) << out;
  EXPECT_NE(out.find("Corvantile is running"), std::string::npos) << out;
  EXPECT_EQ(ClinicName(data), "Riverside Clinic");
  EXPECT_EQ(CountBeginning(dir.path(), "data-restore-failed-"), 1);
  EXPECT_EQ(CountBeginning(dir.path(), "data-replaced-"), 0);

  // The next start finds nothing staged and serves the same clinic.
  EXPECT_EQ(RunOnce(dir.path(), data).find("restore"), std::string::npos);
  EXPECT_EQ(ClinicName(data), "Riverside Clinic");
}

// A start that finds the clinic between two folders, its swap's journal
// beside them, and cannot finish the swap (a folder was made where the
// clinic is to come back) does not start: it never makes an empty clinic
// while one sits set aside.
TEST(StagedRestoreAtStart, NeverStartsAnEmptyClinicWhileOneSitsAside) {
  testkit::TempDir dir;
  const std::string data = dir.Join("data");
  fs::create_directories(data);
  std::ofstream(data + "/corvantile.db") << "the previous clinic";
  fs::create_directories(dir.Join("data-restoring-Ab12Cd"));
  std::ofstream(dir.Join("data-restoring-Ab12Cd/corvantile.db")) << "the restored clinic";
  service::Swap s;
  s.place = dir.path();
  s.journal = service::SwapJournalName("data");
  s.moves = {{"data", "data-replaced-2025-03-05-1407"}, {"data-restoring-Ab12Cd", "data"}};
  s.first_in = 1;
  s.aside = "data-replaced-2025-03-05-1407";
  ASSERT_FALSE(service::RunSwap(s, 1));
  fs::create_directories(data + "/updates");
  std::ofstream(data + "/updates/pending") << "made meanwhile";

  const testkit::RunResult r =
      testkit::RunExe({testkit::ExePath(), "serve"}, dir.path(),
                      {{"CORVANTILE_ADDR", "127.0.0.1:" + std::to_string(testkit::FreePort())},
                       {"CORVANTILE_DATA_DIR", data},
                       {"CORVANTILE_TLS_ADDR", "off"}},
                      60000);
  EXPECT_GT(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("a restore cut short could not be finished"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Corvantile is running"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(data + "/corvantile.db"));
  EXPECT_EQ(testkit::ReadFile(dir.Join("data-replaced-2025-03-05-1407/corvantile.db")),
            "the previous clinic");
}

// The clinic's own backup restored on the same computer: the WhatsApp
// access token, sealed with this computer's key (which no backup carries),
// can still be read, so automatic messages go on.
TEST(StagedRestoreAtStart, KeepsThisComputersSecretsKey) {
  testkit::TempDir dir;
  const std::string data = dir.Join("data");
  RunOnce(dir.path(), data);
  auto in_data = [&](config::Config& c) { c.data_dir = data; };
  auto settings = [](apptest::Running& s, const std::string& cookie) {
    auto r = s.Do("GET", "/api/messages/settings", {{"Cookie", cookie}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::Value::Parse(r.body);
    return v.ok() && v->Find("settings") ? *v->Find("settings") : json::Value();
  };
  {
    apptest::Running s(in_data);
    const std::string cookie = s.SessionCookie(s.AddStaff("Dr Rao", "owner"));
    s.Start();
    auto saved =
        s.Do("POST", "/api/messages/settings", {{"Cookie", cookie}, {"Content-Type", "application/json"}},
             R"({"mode":"cloud","phoneNumberId":"1234","token":"EAAG-very-secret-token"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    ASSERT_TRUE(settings(s, cookie).Find("hasToken")->boolean());
  }
  const std::string key = testkit::ReadFile(data + "/secrets.key");
  ASSERT_EQ(key.size(), 32u);
  service::ArchiveManifest m;
  m.version = "1.1.4";
  m.clinic_name = "Lakeview Clinic";
  m.taken_at = kNow;
  m.reason = "manual";
  ASSERT_TRUE(service::WriteArchive(dir.Join("own.cvbk"), data + "/corvantile.db", data, m).ok());
  fs::create_directories(data + "/restore");
  fs::copy_file(dir.Join("own.cvbk"), service::StagedRestorePath(data));

  std::string out = RunOnce(dir.path(), data);
  ASSERT_NE(out.find("restored the clinic from a backup"), std::string::npos) << out;
  EXPECT_EQ(testkit::ReadFile(data + "/secrets.key"), key);
  EXPECT_EQ(fs::status(data + "/secrets.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  apptest::Running s(in_data);
  const std::string cookie = s.SessionCookie(s.AddStaff("Dr Iyer", "owner"));
  s.Start();
  json::Value got = settings(s, cookie);
  EXPECT_EQ(got.Find("mode")->text(), "cloud");
  EXPECT_TRUE(got.Find("hasToken")->boolean());
  EXPECT_EQ(got.Find("tokenProblem"), nullptr);
  EXPECT_EQ(s.Log().find("cannot be read"), std::string::npos) << s.Log();

  // Had the key in place not been the one the token was sealed with, the
  // settings and the log would say so, rather than showing no token.
  std::ofstream(data + "/secrets.key", std::ios::binary | std::ios::trunc) << std::string(32, 'k');
  got = settings(s, cookie);
  EXPECT_FALSE(got.Find("hasToken")->boolean());
  ASSERT_NE(got.Find("tokenProblem"), nullptr);
  EXPECT_NE(got.Find("tokenProblem")->text().find("cannot be read on this computer"), std::string::npos);
  EXPECT_NE(
      s.Log().find("msg=\"the stored WhatsApp access token cannot be read; enter it again in the message "
                   "settings\""),
      std::string::npos)
      << s.Log();
}

// A restored clinic keeps none of the backup's sessions: one alive when the
// backup was taken and one written into its file by hand (a token of the
// writer's choosing) both sign in before, and neither after; a new sign-in
// does.
TEST(StagedRestoreAtStart, EndsTheBackupsSessions) {
  testkit::TempDir dir;
  const std::string data = dir.Join("data");
  RunOnce(dir.path(), data);
  auto in_data = [&](config::Config& c) { c.data_dir = data; };
  std::vector<std::string> cookies;
  int64_t owner = 0;
  {
    apptest::Running s(in_data);
    owner = s.AddStaff("Olga Owner", "owner");
    cookies.push_back(s.SessionCookie(owner));
    ASSERT_TRUE(s.app()
                    .db()
                    ->Exec(Ctx(), "INSERT INTO sessions (token, staff_id, expires_at) VALUES (?, ?, ?)",
                           {auth::TokenDigest("chosen-by-hand"), owner,
                            store::SQLTime(Clock::System().Now() + std::chrono::hours(24 * 365))})
                    .ok());
    cookies.push_back("corvantile_session=chosen-by-hand");
    s.Start();
    for (const std::string& c : cookies) ASSERT_EQ(s.Do("GET", "/api/staff", {{"Cookie", c}}).status, 200) << c;
  }
  service::ArchiveManifest m;
  m.version = "1.1.4";
  m.clinic_name = "Lakeview Clinic";
  m.taken_at = kNow;
  m.reason = "manual";
  ASSERT_TRUE(service::WriteArchive(dir.Join("own.cvbk"), data + "/corvantile.db", data, m).ok());
  fs::create_directories(data + "/restore");
  fs::copy_file(dir.Join("own.cvbk"), service::StagedRestorePath(data));
  const std::string out = RunOnce(dir.path(), data);
  ASSERT_NE(out.find("restored the clinic from a backup"), std::string::npos) << out;

  apptest::Running s(in_data);
  s.Start();
  for (const std::string& c : cookies) EXPECT_EQ(s.Do("GET", "/api/staff", {{"Cookie", c}}).status, 401) << c;
  auto staff = s.Do("GET", "/api/staff", {{"Cookie", s.SessionCookie(owner)}});
  EXPECT_EQ(staff.status, 200) << staff.body;
}

}  // namespace
}  // namespace corv
