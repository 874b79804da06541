// The backup routes through the real router and edge on 127.0.0.1, over a
// migrated SQLite file in a data folder of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <cstring>
#include <optional>
#include <random>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "auth/fixture.h"
#include "auth/service.h"
#include "auth/setup.h"
#include "base/json.h"
#include "base/log.h"
#include "http/client.h"
#include "http/multipart.h"
#include "http/route_fixture.h"
#include "http/security.h"
#include "http/system/backup_handlers.h"
#include "service/system/archive.h"
#include "service/system/backup.h"
#include "service/system/restore.h"
#include "store/clinic_schema.h"
#include "store/settings.h"
#include "store/sqlite.h"
#include "testkit/testkit.h"

namespace corv::http {
namespace {

namespace fs = std::filesystem;
using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::TextAt;
using testhttp::HeaderList;
using testhttp::Reply;

constexpr const char* kBoundary = "----corvantile-backup-test";
constexpr const char* kRefused =
    "This clinic is already set up. Restoring over it would replace every record \xE2\x80\x94 stop "
    "Corvantile "
    "and use ./scripts/restore.sh instead.";

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BackupRoutesTest : public routetest::RouteTest<> {
 protected:
  void SetUp() override {
    auth = std::make_shared<auth::Service>(sqlite.db, Logger::Discard());
    Deps d;
    d.config.edition = config::Edition::Offline;
    d.config.data_dir = sqlite.dir.path();
    d.config.tls_addr = "0.0.0.0:9443";
    d.db = sqlite.db;
    d.auth = auth;
    d.hub = std::make_shared<realtime::Hub>(Logger::Discard(), [](const Ctx&) { return int64_t{0}; });
    d.setup = std::make_shared<auth::Setup>(sqlite.db, auth, sqlite.dir.path());
    d.backups = std::make_shared<service::Backups>(sqlite.db, "1.1.4");
    d.logger = Logger::Discard();
    d.version = "1.1.4";
    Tune(d);
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
    owner_id = authtest::AddStaff(*sqlite.db, "Olga Owner", "owner", "1234");
    owner = SignIn(owner_id);
    doctor = SignIn(authtest::AddStaff(*sqlite.db, "Dr Rao", "doctor", "1234"));
  }

  // What a fixture of its own changes in the Deps before serving.
  virtual void Tune(Deps&) {}

  std::string SignIn(int64_t staff_id) {
    auto s = auth->SignIn(Ctx(), staff_id, "1234", "test", "127.0.0.1");
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::string(kSessionCookie) + "=" + s->token : "";
  }
  Reply Do(const std::string& method, const std::string& path, const std::string& cookie = "",
           const std::string& body = "", const std::string& type = "application/json") {
    HeaderList h;
    if (!cookie.empty()) h.push_back({"Cookie", cookie});
    if (!body.empty()) h.push_back({"Content-Type", type});
    return testhttp::Fetch(port(), method, path, h, body);
  }
  // A multipart form with content as the file of field.
  static std::string RestoreForm(const std::string& field, const std::string& content) {
    return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
           "\"; filename=\"clinic.cvbk\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
           "\r\n--" + kBoundary + "--\r\n";
  }
  Reply UploadRestore(const std::string& field, const std::string& content) {
    return Do("POST", "/api/setup/restore", "", RestoreForm(field, content),
              std::string("multipart/form-data; boundary=") + kBoundary);
  }
  std::string Staged() const { return service::StagedRestorePath(sqlite.dir.path()); }
  // An upload is being checked or staged: its folder is in the restore
  // folder.
  bool Checking() const {
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(Staged()).parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().rfind(".upload-", 0) == 0) return true;
    }
    return false;
  }
  // The staged file once the uploads have settled: an upload answered 200
  // takes its place just after the answer has gone out.
  std::string SettledStaged() const {
    for (int i = 0; i < 500 && Checking(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ReadFile(Staged());
  }

  authtest::SQLiteDB sqlite;
  testkit::TempDir elsewhere;
  std::shared_ptr<auth::Service> auth;
  int64_t owner_id = 0;
  std::string owner, doctor;
};

TEST_F(BackupRoutesTest, FolderBackupAndState) {
  Reply r = Do("GET", "/api/system", owner);
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = Parse(r.body);
  const json::Value* b = v.Find("backup");
  ASSERT_TRUE(b && b->is_object()) << r.body;
  EXPECT_EQ(
      r.body.rfind("{\"backup\":{\"backupDir\":\"\",\"lastSizeBytes\":0,\"daysSince\":-1,\"stale\":true,"
                   "\"databaseSizeBytes\":",
                   0),
      0u)
      << r.body;
  EXPECT_GT(IntAt(*b, "databaseSizeBytes"), 0);
  EXPECT_EQ(TextAt(v, "dataDir"), sqlite.dir.path());
  EXPECT_EQ(IntAt(v, "clients"), 0);
  EXPECT_EQ(TextAt(v, "version"), "1.1.4");
  EXPECT_EQ(TextAt(v, "edition"), "offline");
  // The secure address is built on the configured HTTPS port, not a fixed one.
  EXPECT_EQ(IntAt(v, "securePort"), 9443);
  EXPECT_EQ(Do("GET", "/api/system", doctor).status, 403);

  r = Do("POST", "/api/system/backup", owner);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "no backup folder is set \xE2\x80\x94 choose one in Settings");

  std::ofstream(elsewhere.Join("a-file")) << "x";
  struct {
    std::string body;
    int status;
    std::string error;
  } dirs[] = {
      {"{\"dir\":\"" + elsewhere.Join("a-file/below") + "\"}", 400,
       "That folder cannot be written to. Is the drive plugged in?"},
      {"{\"dir\":7}", 400, "That could not be read."},
      {"not json", 400, "That could not be read."},
  };
  for (const auto& c : dirs) {
    r = Do("POST", "/api/system/backup-dir", owner, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }

  const std::string folder = elsewhere.Join("drive/backups");
  r = Do("POST", "/api/system/backup-dir", owner, "{\"dir\":\"  " + folder + "  \"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");

  r = Do("POST", "/api/system/backup", owner);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string path = TextAt(Parse(r.body), "path");
  EXPECT_TRUE(std::regex_match(path, std::regex(folder + "/corvantile-\\d{4}-\\d\\d-\\d\\d-\\d{4}\\.cvbk")))
      << path;
  auto m = service::ReadArchiveManifest(path);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->reason, "manual");

  v = Parse(Do("GET", "/api/system", owner).body);
  b = v.Find("backup");
  ASSERT_TRUE(b);
  EXPECT_EQ(TextAt(*b, "backupDir"), folder);
  EXPECT_EQ(TextAt(*b, "lastPath"), path);
  EXPECT_EQ(IntAt(*b, "lastSizeBytes"), static_cast<int64_t>(fs::file_size(path)));
  EXPECT_EQ(IntAt(*b, "daysSince"), 0);
  EXPECT_FALSE(b->Find("stale")->boolean());
  EXPECT_EQ(sqlite.db->QueryRow(Ctx(), "SELECT taken_by FROM backups")->Int(0), owner_id);
}

TEST_F(BackupRoutesTest, RestoreIsStagedOnlyBeforeSetup) {
  Reply r = UploadRestore("file", "PK but not really a zip");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "pending.cvbk is not a Corvantile backup");
  EXPECT_FALSE(fs::exists(Staged()));

  r = UploadRestore("other", "x");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "No backup file was attached.");
  r = Do("POST", "/api/setup/restore", "", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "That upload could not be read.");
  // A plain field is copied out of the form: one past its limit is refused.
  r = Do("POST", "/api/setup/restore", "",
         std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" +
             std::string(kMaxFormField + 1, 'n') + "\r\n--" + kBoundary +
             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.cvbk\"\r\n\r\nPK\r\n--" + kBoundary +
             "--\r\n",
         std::string("multipart/form-data; boundary=") + kBoundary);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "That upload could not be read.");

  // An archive whose database is text, one whose database is some other
  // program's, and one with a lab report of 512 MiB of zeros (about 2 MB
  // packed): refused, and nothing is staged.
  service::ArchiveManifest m;
  m.version = "1.1.3";
  m.clinic_name = "Lakeview";
  m.taken_at = Time(std::chrono::seconds(1741163820)) + std::chrono::milliseconds(500);
  m.reason = "scheduled";
  std::ofstream(elsewhere.Join("text.db")) << "another clinic's database";
  {
    auto other = store::sqlite::Open(Ctx(), elsewhere.Join("notes.db"));
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE((*other)->Exec(Ctx(), "CREATE TABLE notes (body TEXT)").ok());
    (*other)->Close();
    ASSERT_FALSE(store::sqlite::Snapshot(elsewhere.Join("notes.db"), elsewhere.Join("other.db")));
  }
  ASSERT_FALSE(store::sqlite::Snapshot(sqlite.path(), elsewhere.Join("clinic.db")));
  fs::create_directories(elsewhere.Join("zeros/lab-reports"));
  std::ofstream(elsewhere.Join("zeros/lab-reports/r.pdf")).close();
  fs::resize_file(elsewhere.Join("zeros/lab-reports/r.pdf"), 512 << 20);
  const struct {
    const char* db;
    const char* files;
    const char* want;
  } refused[] = {
      {"text.db", "none", "this backup's database cannot be used: it is not a database (file is not a database)"},
      {"other.db", "none", "this backup's database cannot be used: it has no schema_migrations table"},
      {"clinic.db", "zeros", "this backup would unpack to "},
  };
  for (const auto& k : refused) {
    ASSERT_TRUE(service::WriteArchive(elsewhere.Join("bad.cvbk"), elsewhere.Join(k.db), elsewhere.Join(k.files), m)
                    .ok());
    r = UploadRestore("file", ReadFile(elsewhere.Join("bad.cvbk")));
    EXPECT_EQ(r.status, 400) << k.db;
    EXPECT_EQ(ErrorOf(r).rfind(k.want, 0), 0u) << ErrorOf(r);
    EXPECT_FALSE(fs::exists(Staged())) << k.db;
    EXPECT_TRUE(fs::is_empty(fs::path(Staged()).parent_path())) << k.db;
  }

  // A real archive of another clinic.
  fs::create_directories(elsewhere.Join("data/lab-reports"));
  std::ofstream(elsewhere.Join("data/lab-reports/r.pdf")) << "report";
  ASSERT_TRUE(
      service::WriteArchive(elsewhere.Join("a.cvbk"), elsewhere.Join("clinic.db"), elsewhere.Join("data"), m)
          .ok());
  const std::string archive = ReadFile(elsewhere.Join("a.cvbk"));

  r = UploadRestore("file", archive);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"clinicName\":\"Lakeview\",\"takenAt\":\"2025-03-05T14:07:00.5+05:30\",\"files\":1,"
            "\"version\":\"1.1.3\"}\n");
  EXPECT_EQ(SettledStaged(), archive);

  // Once set up, nothing is written.
  ASSERT_FALSE(store::SaveSettings(Ctx(), *sqlite.db, {{"setup.completed", "2025-03-05T14:07:00+05:30"}},
                                   std::nullopt));
  r = UploadRestore("file", "anything");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ErrorOf(r), kRefused);
  EXPECT_EQ(ReadFile(Staged()), archive);
}

// A restore upload is checked against the schema this program's migrations
// make, takes its turn (one at a time), and never disturbs a restore staged
// before it.
TEST_F(BackupRoutesTest, RestoreUploadsTakeTurnsAndKeepWhatWasStaged) {
  service::ArchiveManifest m;
  m.version = "1.1.4";
  m.taken_at = Time(std::chrono::seconds(1741163820));
  m.reason = "manual";
  ASSERT_FALSE(store::sqlite::Snapshot(sqlite.path(), elsewhere.Join("clinic.db")));
  {
    auto changed = store::sqlite::Open(Ctx(), elsewhere.Join("clinic.db"));
    ASSERT_TRUE(changed.ok());
    ASSERT_TRUE((*changed)->Exec(Ctx(), "CREATE TRIGGER slow AFTER INSERT ON sessions BEGIN SELECT 1; END").ok());
    (*changed)->Close();
    ASSERT_FALSE(store::sqlite::Snapshot(elsewhere.Join("clinic.db"), elsewhere.Join("trigger.db")));
  }
  ASSERT_FALSE(store::sqlite::Snapshot(sqlite.path(), elsewhere.Join("clinic.db")));
  fs::create_directories(elsewhere.Join("none"));
  // Archives of the clinic under several names, and one with the trigger.
  auto archive = [&](const std::string& name, const std::string& db) {
    m.clinic_name = name;
    const std::string path = elsewhere.Join(name + ".cvbk");
    EXPECT_TRUE(service::WriteArchive(path, elsewhere.Join(db), elsewhere.Join("none"), m).ok());
    return ReadFile(path);
  };
  const std::string first = archive("First", "clinic.db");
  Reply r = UploadRestore("file", archive("Trigger", "trigger.db"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r),
            "That backup holds changes to the database that this program did not make; it cannot be restored.");
  EXPECT_FALSE(fs::exists(Staged()));

  r = UploadRestore("file", first);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(SettledStaged(), first);
  auto restore_folder = [&] {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(fs::path(Staged()).parent_path())) names.insert(e.path().filename());
    return names;
  };

  // Uploads that fail later leave the staged restore as it was: one of
  // another clinic with the trigger, one that is no archive, and one made
  // while another is being checked (the restore folder's lock held here as
  // a check holds it).
  r = UploadRestore("file", archive("Trigger", "trigger.db"));
  EXPECT_EQ(r.status, 400);
  r = UploadRestore("file", "PK but not really a zip");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "pending.cvbk is not a Corvantile backup");
  {
    int held = ::open(fs::path(Staged()).parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    r = UploadRestore("file", archive("Second", "clinic.db"));
    ::close(held);
  }
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ErrorOf(r), "Another backup is being checked for restoring. Try again once it is done.");
  EXPECT_EQ(ReadFile(Staged()), first);
  EXPECT_EQ(restore_folder(), (std::set<std::string>{"pending.cvbk"}));

  // Four at once: each is staged whole or answered 409, never mixed.
  std::vector<std::string> archives;
  for (const char* name : {"North", "South", "East", "West"}) archives.push_back(archive(name, "clinic.db"));
  std::vector<Reply> replies(archives.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < archives.size(); ++i) {
    threads.emplace_back([&, i] { replies[i] = UploadRestore("file", archives[i]); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> staged_ok;
  for (size_t i = 0; i < archives.size(); ++i) {
    EXPECT_TRUE(replies[i].status == 200 || replies[i].status == 409) << replies[i].status << " " << replies[i].body;
    if (replies[i].status == 200) staged_ok.insert(archives[i]);
  }
  EXPECT_FALSE(staged_ok.empty());
  EXPECT_EQ(staged_ok.count(SettledStaged()), 1u) << "the staged file is one upload, whole";
  EXPECT_EQ(restore_folder(), (std::set<std::string>{"pending.cvbk"}));
}

// The head of a large upload, announcing length bytes of multipart body.
std::string UploadHead(const std::string& path, uint64_t length, const std::string& cookie = "",
                       bool expect_continue = false) {
  std::string h = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                  kBoundary + "\r\nContent-Length: " + std::to_string(length) + "\r\n";
  if (!cookie.empty()) h += "Cookie: " + cookie + "\r\n";
  if (expect_continue) h += "Expect: 100-continue\r\n";
  return h + "\r\n";
}

// What the server refuses from the route and its own state alone is
// answered from the head: the reply comes while the body has not been
// sent, and the connection is closed.
TEST_F(BackupRoutesTest, LargeUploadsAreRefusedBeforeTheirBody) {
  ASSERT_FALSE(store::SaveSettings(Ctx(), *sqlite.db, {{"setup.completed", "2025-03-05T14:07:00+05:30"}},
                                   std::nullopt));
  struct Case {
    std::string path, cookie;
    int status;
    std::string error;
  } cases[] = {
      {"/api/setup/restore", "", 403, kRefused},
      {"/api/setup/restore", owner, 403, kRefused},
      {"/api/setup/logo", "", 403, "This clinic is already set up. Change the logo from Settings \xE2\x86\x92 Branding."},
      {"/api/branding/assets", "", 401, "Please sign in again."},
      {"/api/branding/assets", doctor, 403, "Your role does not have access to this."},
      {"/api/orders/7/report", doctor, 403, "Your role does not have access to this."},
      {"/api/register", "", 404, "This is not the hosted edition."},
  };
  for (const Case& c : cases) {
    testhttp::Client client(port());
    ASSERT_TRUE(client.Send(UploadHead(c.path, uint64_t{400} << 20, c.cookie))) << c.path;
    Reply r = client.Read(false, 10000);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.cookie;
    EXPECT_EQ(ErrorOf(r), c.error) << c.path;
    EXPECT_TRUE(r.closed || client.ServerClosed(5000)) << c.path;
  }
  EXPECT_FALSE(fs::exists(Staged()));
}

// A large body goes to a file in the data folder as it arrives, the
// handler reads it from there, and the file is gone once answered.
TEST_F(BackupRoutesTest, LargeRestoreArrivesInAFile) {
  const std::string body = std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"note\"; filename=\"note.txt\"\r\n\r\n" +
                           std::string(10 << 20, 'n') + "\r\n--" + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clinic.cvbk\"\r\n\r\n"
                           "PK but not really a zip\r\n--" +
                           kBoundary + "--\r\n";
  const fs::path incoming = fs::path(sqlite.dir.path()) / "incoming";
  auto files = [&] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(incoming, ec)) n += e.path().filename().string().rfind("body-", 0) == 0;
    return n;
  };
  testhttp::Client client(port());
  const size_t first = 9 << 20;
  ASSERT_TRUE(client.Send(UploadHead("/api/setup/restore", body.size()) + body.substr(0, first)));
  for (int i = 0; i < 500 && files() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(files(), 1u);
  ASSERT_TRUE(client.Send(body.substr(first)));
  Reply r = client.Read();
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(ErrorOf(r), "pending.cvbk is not a Corvantile backup");
  for (int i = 0; i < 500 && files() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(files(), 0u);
}

// Large bodies arriving at once are bounded in bytes, per address and in
// all: the next one is answered 503 before its body is read, and room comes
// back when one of them ends.
TEST_F(BackupRoutesTest, LargeUploadsInFlightAreBounded) {
  const uint64_t mib = 1 << 20;
  std::vector<std::unique_ptr<testhttp::Client>> held;
  auto ask = [&](const std::string& from, uint64_t bytes) {
    auto c = std::make_unique<testhttp::Client>(port());
    c->BindFrom(from);
    EXPECT_TRUE(c->Send(UploadHead("/api/setup/restore", bytes, "", true)));
    Reply r = c->Read(false, 10000);
    if (r.status == 100) held.push_back(std::move(c));
    return r;
  };
  struct Step {
    std::string from;
    uint64_t bytes;
    int status;
  } steps[] = {
      {"127.0.0.1", 500 * mib, 100},
      {"127.0.0.1", 200 * mib, 503},  // past the address's share
      {"127.0.0.2", 500 * mib, 100},
      {"127.0.0.3", 500 * mib, 100},
      {"127.0.0.4", 500 * mib, 100},
      {"127.0.0.5", 100 * mib, 503},  // past the total
  };
  for (const Step& s : steps) {
    Reply r = ask(s.from, s.bytes);
    EXPECT_EQ(r.status, s.status) << s.from << " " << s.bytes;
    if (s.status == 503) {
      EXPECT_EQ(ErrorOf(r), "Too many uploads are arriving at once. Wait a minute and try again.");
      EXPECT_EQ(r.Header("Retry-After"), "60");
    }
  }
  ASSERT_EQ(held.size(), 4u);
  held.front()->Close();
  int status = 0;
  for (int i = 0; i < 200 && status != 100; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = ask("127.0.0.5", 100 * mib).status;
  }
  EXPECT_EQ(status, 100);
}

// The restore route with test-sized bounds (the public group's 300 ms, the
// route's own 4 s: room for the real check of a loaded machine's sanitized
// build besides the case's pause, once what the migrations make has been
// built for the process, which the test does first) and a check made to
// last as long as each case says.
class SlowRestoreTest : public BackupRoutesTest {
 protected:
  void Tune(Deps& d) override {
    d.group_timeout = std::chrono::milliseconds(300);
    d.restore_timeout = std::chrono::seconds(4);
    d.restore_checked = [this](const Ctx& ctx) {
      entered.store(true);
      pause(ctx);
      left.store(true);
    };
  }
  std::function<void(const Ctx&)> pause;
  std::atomic<bool> entered{false}, left{false}, stopped{false};
};

// A restore upload is answered with the outcome of its check however long
// that takes, and the upload is staged only when that answer reached the
// client: past the route's own bound, or with the client gone, nothing is.
TEST_F(SlowRestoreTest, AnswersItsOutcomeAndStagesOnlyWhatItAnswered) {
  service::ArchiveManifest m;
  m.version = "1.1.4";
  m.clinic_name = "Lakeview";
  m.taken_at = Time(std::chrono::seconds(1741163820));
  m.reason = "manual";
  ASSERT_FALSE(store::sqlite::Snapshot(sqlite.path(), elsewhere.Join("clinic.db")));
  fs::create_directories(elsewhere.Join("none"));
  ASSERT_TRUE(service::WriteArchive(elsewhere.Join("a.cvbk"), elsewhere.Join("clinic.db"), elsewhere.Join("none"), m)
                  .ok());
  // The check's comparison with what the migrations make, built now rather
  // than inside the first case's bound.
  auto same = store::CompareWithMigrations(Ctx(), elsewhere.Join("clinic.db"), elsewhere.path());
  ASSERT_TRUE(same.ok()) << same.error().message();
  ASSERT_EQ(*same, store::SchemaMatch::kSame);
  const std::string form = RestoreForm("file", ReadFile(elsewhere.Join("a.cvbk")));
  auto sleep = [](int ms) {
    return [ms](const Ctx&) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  };
  // A check that stops with its context; stopped tells whether the
  // client's going ended it, well before the route's bound.
  auto until_stopped = [this](const Ctx& ctx) {
    const auto start = std::chrono::steady_clock::now();
    ctx.WaitFor(std::chrono::seconds(40));
    stopped.store(ctx.Err().Is(ErrCanceled) &&
                  std::chrono::steady_clock::now() - start < std::chrono::seconds(1));
  };
  // One that goes on once its context has ended, and then ends.
  auto regardless = [](const Ctx& ctx) {
    ctx.WaitFor(std::chrono::seconds(40));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  struct {
    const char* what;
    std::function<void(const Ctx&)> pause;
    bool leaves;     // the client closes its connection during the check
    int status;      // the answer, when the client waits for one
    bool stopped;    // a check that stops with its context was stopped by the client's going
    bool staged;
  } cases[] = {
      {"longer than the public group's bound", sleep(900), false, 200, false, true},
      {"past the route's own bound", until_stopped, false, 504, false, false},
      {"past the bound, the check going on regardless", regardless, false, 504, false, false},
      {"the client leaves", until_stopped, true, 0, true, false},
      {"the client leaves, the check going on regardless", regardless, true, 0, false, false},
  };
  for (const auto& k : cases) {
    fs::remove(Staged());
    pause = k.pause;
    entered = left = stopped = false;
    testhttp::Client c(port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send(UploadHead("/api/setup/restore", form.size()) + form)) << k.what;
    if (k.leaves) {
      for (int i = 0; i < 2000 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(entered) << k.what;
      c.Close();
    } else {
      Reply r = c.Read(false, 40000);
      EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body;
      if (k.status == 200) {
        EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << k.what;
        EXPECT_EQ(TextAt(Parse(r.body), "clinicName"), "Lakeview") << k.what;
        EXPECT_EQ(TextAt(Parse(r.body), "takenAt"), "2025-03-05T14:07:00+05:30") << k.what;
      } else {
        EXPECT_EQ(ErrorOf(r), kRestoreTooLong) << k.what;
      }
    }
    // Once the check is over, whatever it staged is there.
    for (int i = 0; i < 2000 && (!left || Checking()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(left && !Checking()) << k.what;
    EXPECT_EQ(stopped.load(), k.stopped) << k.what;
    EXPECT_EQ(fs::exists(Staged()), k.staged) << k.what;
  }
}

// A restore upload that arrived in a file (past the memory limit) is
// staged from that file: the upload folder's archive is the body file
// itself under a second name, cut down to the archive in place, so the disk
// holds the archive once while it is checked. Staging it also ends a
// failure an earlier start kept, which the set-up state showed till then.
class WatchedRestoreTest : public BackupRoutesTest {
 protected:
  void Tune(Deps& d) override {
    d.restore_checked = [this](const Ctx& ctx) {
      if (pause) pause(ctx);
    };
  }
  std::function<void(const Ctx&)> pause;
};

TEST_F(WatchedRestoreTest, ALargeUploadIsStagedFromTheFileItArrivedIn) {
  service::ArchiveManifest m;
  m.version = "1.1.4";
  m.clinic_name = "Lakeview";
  m.taken_at = Time(std::chrono::seconds(1741163820));
  m.reason = "manual";
  ASSERT_FALSE(store::sqlite::Snapshot(sqlite.path(), elsewhere.Join("clinic.db")));
  // A scanned report of random bytes, which Deflate cannot shrink.
  fs::create_directories(elsewhere.Join("data/lab-reports"));
  {
    std::mt19937_64 random(7);
    std::string scan(12 << 20, '\0');
    for (size_t i = 0; i + 8 <= scan.size(); i += 8) {
      const uint64_t v = random();
      std::memcpy(scan.data() + i, &v, 8);
    }
    std::ofstream(elsewhere.Join("data/lab-reports/scan.pdf"), std::ios::binary) << scan;
  }
  ASSERT_TRUE(
      service::WriteArchive(elsewhere.Join("a.cvbk"), elsewhere.Join("clinic.db"), elsewhere.Join("data"), m).ok());
  const std::string archive = ReadFile(elsewhere.Join("a.cvbk"));
  ASSERT_GT(archive.size(), kMemoryBodyLimit);

  const fs::path folder = fs::path(Staged()).parent_path();
  const FixedClock clock(m.taken_at);
  std::ofstream(folder / "not-restored.cvbk") << "an earlier backup";
  service::RecordRestoreFailure(sqlite.dir.path(), clock, "setting the current clinic aside: Device or resource busy",
                                (folder / "not-restored.cvbk").string(), *Logger::Discard());
  Reply st = Do("GET", "/api/setup");
  ASSERT_EQ(st.status, 200);
  const json::Value state = Parse(st.body);
  ASSERT_NE(state.Find("restoreFailed"), nullptr) << st.body;
  const json::Value& failed = *state.Find("restoreFailed");
  EXPECT_EQ(TextAt(failed, "at"), "2025-03-05T14:07:00+05:30");
  EXPECT_EQ(TextAt(failed, "reason"), "setting the current clinic aside: Device or resource busy");
  EXPECT_EQ(TextAt(failed, "kept"), (folder / "not-restored.cvbk").string());

  // While it is checked: the body file and the archive being checked are
  // one file on the disk.
  std::string seen;
  pause = [&](const Ctx&) {
    std::vector<fs::path> bodies, uploads;
    for (auto& e : fs::directory_iterator(fs::path(sqlite.dir.path()) / "incoming")) bodies.push_back(e.path());
    for (auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().rfind(".upload-", 0) == 0) uploads.push_back(e.path() / "pending.cvbk");
    }
    struct stat body {}, upload {};
    if (bodies.size() != 1 || uploads.size() != 1 || ::stat(bodies[0].c_str(), &body) != 0 ||
        ::stat(uploads[0].c_str(), &upload) != 0) {
      seen = "bodies " + std::to_string(bodies.size()) + ", uploads " + std::to_string(uploads.size());
      return;
    }
    seen = body.st_ino == upload.st_ino && upload.st_nlink == 2 ? "one file" : "two files";
    if (static_cast<size_t>(upload.st_size) != archive.size()) seen += ", not cut to the archive";
  };
  Reply r = UploadRestore("file", archive);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(seen, "one file");
  EXPECT_EQ(SettledStaged(), archive);
  for (int i = 0; i < 500 && !fs::is_empty(fs::path(sqlite.dir.path()) / "incoming"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(fs::is_empty(fs::path(sqlite.dir.path()) / "incoming"));
  EXPECT_EQ(::access((folder / "pending.cvbk").c_str(), R_OK), 0);
  EXPECT_FALSE(fs::exists(folder / "not-restored.cvbk"));
  st = Do("GET", "/api/setup");
  EXPECT_NE(st.body.find("\"restoreFailed\":null"), std::string::npos) << st.body;
}

// The restore route over a data folder on a small disk of the test's own.
class SmallDiskRestoreTest : public BackupRoutesTest {
 protected:
  void Tune(Deps& d) override {
    disk.emplace(under.Join("disk"), "48m");
    d.config.data_dir = disk->path();
  }
  testkit::TempDir under;
  std::optional<testkit::SmallDisk> disk;
};

// The space check's sentence gives the figures it compares: what the
// backup unpacks to with the room kept spare, against what is free.
TEST_F(SmallDiskRestoreTest, TheSpaceSentenceGivesWhatItCompares) {
  if (!disk->mounted()) GTEST_SKIP() << "a disk of the test's own needs root to mount a tmpfs";
  service::ArchiveManifest m;
  m.version = "1.1.4";
  m.taken_at = Time(std::chrono::seconds(1741163820));
  m.reason = "manual";
  ASSERT_FALSE(store::sqlite::Snapshot(sqlite.path(), elsewhere.Join("clinic.db")));
  fs::create_directories(elsewhere.Join("data/lab-reports"));
  std::ofstream(elsewhere.Join("data/lab-reports/r.pdf")).close();
  fs::resize_file(elsewhere.Join("data/lab-reports/r.pdf"), 20 << 20);
  ASSERT_TRUE(
      service::WriteArchive(elsewhere.Join("a.cvbk"), elsewhere.Join("clinic.db"), elsewhere.Join("data"), m).ok());
  const int64_t unpacked = static_cast<int64_t>(fs::file_size(elsewhere.Join("clinic.db"))) + (20 << 20);

  Reply r = UploadRestore("file", ReadFile(elsewhere.Join("a.cvbk")));
  EXPECT_EQ(r.status, 400) << r.body;
  std::smatch said;
  const std::string text = ErrorOf(r);
  ASSERT_TRUE(std::regex_match(text, said,
                               std::regex("there is not enough free disk space to restore this backup: it needs "
                                          "(\\d+) MB free \\((\\d+) MB to unpack and 256 MB to spare\\) and (\\d+) "
                                          "MB is free")))
      << text;
  const int64_t needs = std::stoll(said[1]), unpack = std::stoll(said[2]), free = std::stoll(said[3]);
  EXPECT_EQ(unpack, (unpacked + (1 << 20) - 1) >> 20);
  EXPECT_EQ(needs, unpack + 256);
  EXPECT_GT(needs, free);
  struct statvfs v {};
  ASSERT_EQ(::statvfs(disk->path().c_str(), &v), 0);
  EXPECT_NEAR(static_cast<double>(free), static_cast<double>(v.f_bavail * v.f_frsize >> 20), 1.0);
  EXPECT_FALSE(fs::exists(service::StagedRestorePath(disk->path())));
}

}  // namespace
}  // namespace corv::http
