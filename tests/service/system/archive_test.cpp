// Backup archives and restores on real files: archives written here are
// read back with libzip, crafted ones are made with it, and restores run
// into data folders of the test's own.
#include "service/system/archive.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <zip.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "base/log.h"
#include "service/system/digest.h"
#include "service/system/restore.h"
#include "service/system/restore_swap.h"
#include "store/db.h"
#include "store/migrate.h"
#include "store/sqlite.h"
#include "testkit/testkit.h"

namespace corv::service {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every regular file under dir, relative, with its content.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).generic_string()] = Read(e.path());
  }
  return out;
}

struct Entry {
  std::string name;
  std::string content;
  int method = 0;
};

std::vector<Entry> Entries(const std::string& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  EXPECT_NE(z, nullptr) << path;
  std::vector<Entry> out;
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    Entry e{st.name, std::string(st.size, '\0'), st.comp_method};
    zip_file_t* f = zip_fopen_index(z, i, 0);
    EXPECT_EQ(zip_fread(f, e.content.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_discard(z);
  return out;
}

// A ZIP file of the given entries, in order.
void MakeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, content] : entries) {
    zip_source_t* s = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  ASSERT_EQ(zip_close(z), 0);
}

// A database as this program's migrations make it (all of them, or those
// up to and including version upto), then changed by change, as a backup
// copies it: one file holding every commit. The migrations run once per
// upto; each change is made on a copy of what they made.
std::string ClinicDb(const std::string& change = "", const std::string& upto = "") {
  static std::map<std::string, std::string> migrated;
  TempDir t;
  if (!migrated.count(upto)) {
    auto db = store::sqlite::Open(Ctx(), t.Join("migrated.db"));
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return std::string();
    std::vector<EmbeddedFile> scripts;
    for (const EmbeddedFile& f : embedded::store_migrations()) {
      if (upto.empty() || f.path.substr(0, 7) != "sqlite/" || f.path.substr(7, upto.size()) <= upto) {
        scripts.push_back(f);
      }
    }
    auto applied = store::Migrate(Ctx(), **db, EmbeddedSet{scripts.data(), scripts.size()}, "sqlite");
    EXPECT_TRUE(applied.ok()) << applied.error().message();
    (*db)->Close();
    EXPECT_FALSE(store::sqlite::Snapshot(t.Join("migrated.db"), t.Join("migrated-copy.db")));
    migrated[upto] = Read(t.Join("migrated-copy.db"));
  }
  if (change.empty()) return migrated[upto];
  Write(t.Join("clinic.db"), migrated[upto]);
  auto db = store::sqlite::Open(Ctx(), t.Join("clinic.db"));
  EXPECT_TRUE(db.ok());
  if (!db.ok()) return std::string();
  Error err = (*db)->InTx(Ctx(), [&](store::Tx& tx) { return tx.ExecScript(change); });
  EXPECT_FALSE(err) << change << ": " << err.message();
  (*db)->Close();
  EXPECT_FALSE(store::sqlite::Snapshot(t.Join("clinic.db"), t.Join("copy.db")));
  return Read(t.Join("copy.db"));
}

// A clinic's database bytes after sql ran on them through a connection of
// its own, with nothing of this program's checking it: how a file is
// edited by hand.
std::string EditedByHand(const std::string& bytes, const std::string& sql) {
  TempDir t;
  Write(t.Join("edit.db"), bytes);
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(t.Join("edit.db").c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
  return Read(t.Join("edit.db"));
}

// The bytes of a clinic's database, and their SHA-256.
const std::string& Db1() {
  static const std::string bytes = ClinicDb();
  return bytes;
}
std::string Db1Sha() {
  Sha256 sha;
  sha.Update(Db1());
  return sha.HexDigest();
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string ManifestFor(const std::string& sha) {
  return "{\"version\":\"1.1.4\",\"clinicName\":\"Asha Clinic\",\"takenAt\":\"2026-03-05T14:07:00.5+05:30\","
         "\"reason\":\"manual\",\"databaseBytes\":" + std::to_string(Db1().size()) + ",\"databaseSha256\":\"" +
         sha + "\",\"fileCount\":1}";
}


ArchiveManifest Manifest() {
  ArchiveManifest m;
  m.version = "1.1.4";
  m.clinic_name = "Asha \"Family\" Clinic";
  m.taken_at =
      Time(std::chrono::seconds(1741163820)) + std::chrono::milliseconds(250);  // 5 Mar 2025 14:07 IST
  m.reason = "manual";
  return m;
}

TEST(Archive, HoldsTheDatabaseThenLabReportsThenBrandingThenTheManifest) {
  TempDir t;
  fs::path data = t.Join("data");
  Write(data / "corvantile.db", "the database");
  Write(data / "lab-reports" / "b.pdf", "report b");
  Write(data / "lab-reports" / "a" / "z.pdf", "report a/z");
  Write(data / "lab-reports" / "c.txt", "report c");
  Write(data / "branding" / "logo.png", "logo");
  // Not part of a backup.
  for (const char* other : {"corvantile.db-wal", "tls/clinic-ca.key", "registers/2025-03-05-op.pdf",
                            "updates/pending", "restore/pending.cvbk", "secrets.key", "corvantile.log"}) {
    Write(data / other, "x");
  }
  fs::create_directories(t.Join("out"));
  const std::string path = t.Join("out/corvantile-2025-03-05-1407.cvbk");

  auto size = WriteArchive(path, (data / "corvantile.db").string(), data.string(), Manifest());
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, static_cast<int64_t>(fs::file_size(path)));
  EXPECT_EQ(fs::directory_iterator(t.Join("out"))->path().filename(), "corvantile-2025-03-05-1407.cvbk");
  EXPECT_EQ(std::distance(fs::directory_iterator(t.Join("out")), fs::directory_iterator()), 1)
      << "no .part file is left";

  // The first local header's modification time and date (bytes 10 to 13)
  // are the earliest a ZIP file can hold: entries carry no time.
  EXPECT_EQ(Read(path).substr(10, 4), std::string("\0\0\x21\0", 4));
  std::vector<Entry> got = Entries(path);
  std::vector<std::string> names;
  for (const auto& e : got) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"corvantile.db", "files/lab-reports/a/z.pdf",
                                             "files/lab-reports/b.pdf", "files/lab-reports/c.txt",
                                             "files/branding/logo.png", "manifest.json"}));
  EXPECT_EQ(got[0].content, "the database");
  EXPECT_EQ(got[1].content, "report a/z");
  EXPECT_EQ(got.back().content,
            "{\n"
            "  \"version\": \"1.1.4\",\n"
            "  \"clinicName\": \"Asha \\\"Family\\\" Clinic\",\n"
            "  \"takenAt\": \"2025-03-05T14:07:00.25+05:30\",\n"
            "  \"reason\": \"manual\",\n"
            "  \"databaseBytes\": 12,\n"
            "  \"databaseSha256\": \"4510afc0b42a97bf76ce44e86d2ccbeede8d2925c5da8e2e2e0704c4f749de44\",\n"
            "  \"fileCount\": 4\n"
            "}");

  auto m = ReadArchiveManifest(path);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->clinic_name, "Asha \"Family\" Clinic");
  EXPECT_EQ(m->taken_at, Manifest().taken_at);
  EXPECT_EQ(m->file_count, 4);
  EXPECT_EQ(m->database_bytes, 12);
}

TEST(Archive, WithoutFilesHoldsTheDatabaseAndTheManifest) {
  TempDir t;
  Write(t.Join("data/corvantile.db"), Db1());
  fs::create_directories(t.Join("data/branding"));  // empty; lab-reports absent
  auto size = WriteArchive(t.Join("b.cvbk"), t.Join("data/corvantile.db"), t.Join("data"), Manifest());
  ASSERT_TRUE(size.ok()) << size.error().message();
  auto got = Entries(t.Join("b.cvbk"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "corvantile.db");
  EXPECT_EQ(got[1].name, "manifest.json");
  auto m = ReadArchiveManifest(t.Join("b.cvbk"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->file_count, 0);
  EXPECT_EQ(m->database_sha256, Db1Sha());
}

TEST(Archive, AFailedWriteLeavesNoFileBehind) {
  TempDir t;
  fs::create_directories(t.Join("out"));
  auto size = WriteArchive(t.Join("out/x.cvbk"), t.Join("missing.db"), t.path(), Manifest());
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().message().rfind("reading missing.db: ", 0), 0u) << size.error().message();
  EXPECT_TRUE(fs::is_empty(t.Join("out")));
}

TEST(Archive, ManifestChecksNameTheFile) {
  TempDir t;
  std::ofstream(t.Join("plain.cvbk")) << "not a zip at all";
  MakeZip(t.Join("nomanifest.cvbk"), {{"corvantile.db", Db1()}});
  MakeZip(t.Join("garbled.cvbk"), {{"corvantile.db", Db1()}, {"manifest.json", "{\"fileCount\": \"two\"}"}});
  MakeZip(t.Join("badtime.cvbk"),
          {{"corvantile.db", Db1()}, {"manifest.json", "{\"takenAt\": \"yesterday\"}"}});
  MakeZip(t.Join("nodb.cvbk"), {{"manifest.json", ManifestFor(Db1Sha())}});
  // A manifest whose stored bytes were damaged: its ZIP checksum fails.
  MakeZip(t.Join("damaged.cvbk"), {{"corvantile.db", Db1()}, {"manifest.json", ManifestFor(Db1Sha())}});
  std::string bytes = Read(t.Join("damaged.cvbk"));
  const size_t at = bytes.find("manifest.json");
  ASSERT_NE(at, std::string::npos);
  bytes[at + std::strlen("manifest.json") + 4] ^= 0x55;
  std::ofstream(t.Join("damaged.cvbk"), std::ios::binary | std::ios::trunc) << bytes;
  struct {
    const char* file;
    const char* want;
  } cases[] = {
      {"plain.cvbk", "plain.cvbk is not a Corvantile backup"},
      {"nomanifest.cvbk", "nomanifest.cvbk has no manifest \xE2\x80\x94 it is not a Corvantile backup"},
      {"garbled.cvbk", "garbled.cvbk has an unreadable manifest"},
      {"badtime.cvbk", "badtime.cvbk has an unreadable manifest"},
      {"nodb.cvbk", "nodb.cvbk contains no database"},
      {"damaged.cvbk", "damaged.cvbk has an unreadable manifest"},
  };
  for (const auto& c : cases) {
    auto m = ReadArchiveManifest(t.Join(c.file));
    ASSERT_FALSE(m.ok()) << c.file;
    EXPECT_EQ(m.error().message(), c.want);
  }
}

struct LogLines {
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  Logger logger{[t = text](std::string_view line) { t->append(line); }};
};

// A data folder with a clinic in it, and an archive of another clinic.
struct RestoreCase {
  TempDir t;
  fs::path data = t.Join("clinic");
  FixedClock clock{Time(std::chrono::seconds(1741163820))};  // 5 Mar 2025 14:07 IST

  void OldClinic() {
    Write(data / "corvantile.db", "old db");
    Write(data / "lab-reports" / "old.pdf", "old report");
    Write(data / "tls" / "server.key", "old key");
  }
  std::string Archive(const std::vector<std::pair<std::string, std::string>>& extra,
                      const std::string& sha = Db1Sha()) {
    std::vector<std::pair<std::string, std::string>> entries = {{"corvantile.db", Db1()}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    entries.push_back({"manifest.json", ManifestFor(sha)});
    std::string path = t.Join("in.cvbk");
    MakeZip(path, entries);
    return path;
  }
};

TEST(Restore, ReplacesTheClinicAndSetsTheOldOneAside) {
  RestoreCase c;
  c.OldClinic();
  TempDir src;
  Write(fs::path(src.path()) / "corvantile.db", Db1());
  Write(fs::path(src.path()) / "lab-reports" / "2025" / "r1.pdf", "report 1");
  Write(fs::path(src.path()) / "branding" / "logo.png", "logo");
  const std::string archive = c.t.Join("written.cvbk");
  ASSERT_TRUE(WriteArchive(archive, src.path() + "/corvantile.db", src.path(), Manifest()).ok());

  auto r = RestoreArchive(archive, c.data.string(), c.clock);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->manifest.clinic_name, "Asha \"Family\" Clinic");
  EXPECT_EQ(r->set_aside, c.t.Join("clinic-replaced-2025-03-05-1407"));
  EXPECT_EQ(Tree(c.data), Tree(src.path()));
  EXPECT_EQ(Tree(r->set_aside), (std::map<std::string, std::string>{{"corvantile.db", "old db"},
                                                                    {"lab-reports/old.pdf", "old report"},
                                                                    {"tls/server.key", "old key"}}));

  // A second restore in the same minute sets the new clinic aside under a
  // name of its own rather than failing or mixing the two.
  auto again = RestoreArchive(archive, c.data.string(), c.clock);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->set_aside, c.t.Join("clinic-replaced-2025-03-05-1407-2"));
  EXPECT_EQ(Tree(c.t.Join("clinic-replaced-2025-03-05-1407"))["corvantile.db"], "old db");
}

TEST(Restore, ExtractsOnlyWhatABackupHolds) {
  RestoreCase c;
  c.OldClinic();
  const std::string archive = c.Archive({
      {"files/lab-reports/ok.pdf", "fine"},
      {"files/branding/fonts/a.ttf", "font"},
      {"files/updates/pending", "/tmp/evil"},
      {"files/restore/pending.cvbk", "again"},
      {"files/../x", "x"},
      {"files/lab-reports/../../y", "y"},
      {"files/lab-reports/a/./b", "dot"},
      {"files//etc/z", "z"},
      {"files/", ""},
      {"files/lab-reports/", ""},
      {"files/branding\\..\\..\\w", "w"},
      {"../outside", "o"},
      {"/abs", "a"},
      {"corvantile.dX", "a second, unchecked database"},
  });
  // libzip refuses a duplicate name; the bytes of the file do not.
  std::string bytes = Read(archive);
  for (size_t at; (at = bytes.find("corvantile.dX")) != std::string::npos;) bytes[at + 12] = 'b';
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
  auto r = RestoreArchive(archive, c.data.string(), c.clock);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Tree(c.data),
            (std::map<std::string, std::string>{
                {"corvantile.db", Db1()}, {"lab-reports/ok.pdf", "fine"}, {"branding/fonts/a.ttf", "font"}}));
  // Nothing landed beside the data folder either.
  std::set<std::string> beside;
  for (auto& e : fs::directory_iterator(c.t.path())) beside.insert(e.path().filename().string());
  EXPECT_EQ(beside, (std::set<std::string>{"clinic", "clinic-replaced-2025-03-05-1407", "in.cvbk"}));
}

TEST(Restore, AFailureLeavesTheClinicAsItWas) {
  struct {
    const char* what;
    std::string sha;
    bool damage_file;
    const char* want_prefix;
  } cases[] = {
      {"upper-case checksum", Upper(Db1Sha()), false,
       "this backup is damaged: the database does not match its own checksum"},
      {"wrong checksum", std::string(64, '0'), false,
       "this backup is damaged: the database does not match its own checksum"},
      {"damaged lab report", Db1Sha(), true, "writing "},
  };
  for (const auto& k : cases) {
    RestoreCase c;
    c.OldClinic();
    const auto before = Tree(c.data);
    std::string archive = c.Archive({{"files/lab-reports/r.pdf", std::string(4096, 'r')}}, k.sha);
    if (k.damage_file) {
      // Flip a byte of the stored report: its ZIP checksum no longer matches.
      std::string bytes = Read(archive);
      size_t at = bytes.find("files/lab-reports/r.pdf");
      ASSERT_NE(at, std::string::npos);
      size_t data_at = at + std::strlen("files/lab-reports/r.pdf") + 4;
      bytes[data_at] ^= 0x55;
      std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
    }
    auto r = RestoreArchive(archive, c.data.string(), c.clock);
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error().message().rfind(k.want_prefix, 0), 0u) << k.what << ": " << r.error().message();
    EXPECT_EQ(Tree(c.data), before) << k.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(c.t.path()), fs::directory_iterator()), 2)
        << k.what << ": no set-aside or half-written folder";
  }
}

TEST(Restore, EmptyChecksumRestoresIntoAFolderWithoutADatabase) {
  RestoreCase c;
  Write(c.data / "corvantile.db-wal", "stale log of a database that is gone");
  Write(c.data / "tls" / "server.key", "key");
  auto r = RestoreArchive(c.Archive({{"files/lab-reports/r.pdf", "r"}}, ""), c.data.string(), c.clock);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->set_aside, "");
  EXPECT_EQ(Tree(c.data),
            (std::map<std::string, std::string>{
                {"corvantile.db", Db1()}, {"lab-reports/r.pdf", "r"}, {"tls/server.key", "key"}}));

  // No data folder at all: it is made.
  RestoreCase fresh;
  auto r2 = RestoreArchive(fresh.Archive({}), (fresh.data / "nested").string(), fresh.clock);
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(Tree(fresh.data / "nested"), (std::map<std::string, std::string>{{"corvantile.db", Db1()}}));
}

// Archives that must never replace a clinic: each is refused when checked
// (as at upload) and by the restore itself, which leaves the clinic as it
// was.
TEST(Restore, RefusesWhatCannotBeAClinic) {
  TempDir src;
  // A SQLite database of some other program.
  std::string other;
  {
    auto db = store::sqlite::Open(Ctx(), src.Join("other.db"));
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Exec(Ctx(), "CREATE TABLE notes (body TEXT)").ok());
    (*db)->Close();
    ASSERT_FALSE(store::sqlite::Snapshot(src.Join("other.db"), src.Join("copy.db")));
    other = Read(src.Join("copy.db"));
  }
  // 128 MiB of zeros, which Deflate packs into a few hundred kilobytes.
  const std::string zeros = src.Join("zeros");
  std::ofstream(zeros).close();
  fs::resize_file(zeros, 128 << 20);

  auto sha = [](const std::string& bytes) {
    Sha256 h;
    h.Update(bytes);
    return h.HexDigest();
  };
  auto manifest = [](const std::string& db, const std::string& digest) {
    return "{\"version\":\"1.1.4\",\"clinicName\":\"X\",\"takenAt\":\"2026-03-05T14:07:00+05:30\","
           "\"reason\":\"manual\",\"databaseBytes\":" +
           std::to_string(db.size()) + ",\"databaseSha256\":\"" + digest + "\",\"fileCount\":1}";
  };
  const std::string garbage = "this is not a database, only text in its place";
  // A clinic with staff and their sessions, whose two session indexes then
  // have their root pages swapped (the schema's version bumped so that the
  // change is read): every page is sound, only the indexes no longer match
  // their rows.
  const std::string with_sessions = ClinicDb(
      "INSERT INTO staff (id, name, role, pin_hash) VALUES (7, 'Asha', 'owner', 'x'), (8, 'Ravi', 'doctor', 'x');"
      "INSERT INTO sessions (token, staff_id, expires_at) VALUES ('a', 7, '2026-01-01 10:00:00'), "
      "('b', 8, '2027-03-01 10:00:00'), ('c', 7, '2026-06-01 10:00:00');");
  const std::string swapped = EditedByHand(
      with_sessions,
      "CREATE TEMP TABLE roots AS SELECT name, rootpage FROM sqlite_master "
      "WHERE name IN ('idx_sessions_staff', 'idx_sessions_expiry');"
      "PRAGMA writable_schema = ON;"
      "UPDATE sqlite_master SET rootpage = (SELECT rootpage FROM roots WHERE roots.name <> sqlite_master.name) "
      "WHERE name IN ('idx_sessions_staff', 'idx_sessions_expiry');"
      "PRAGMA writable_schema = OFF;"
      "PRAGMA schema_version = 9999;");
  // A session whose staff member is gone, written with the checks off.
  const std::string orphan =
      EditedByHand(with_sessions, "PRAGMA foreign_keys = OFF; DELETE FROM staff WHERE id = 8;");
  // Rows outside their table's CHECK constraints, written with the checks
  // off: a member of staff with a role no one has, and a bill of -₹500.
  const std::string superuser = EditedByHand(
      with_sessions, "PRAGMA ignore_check_constraints = ON; UPDATE staff SET role = 'superuser' WHERE id = 8;");
  const std::string negative_bill = EditedByHand(
      with_sessions,
      "INSERT INTO patients (id, code, name) VALUES (1, 'P-1', 'Meena');"
      "PRAGMA ignore_check_constraints = ON;"
      "INSERT INTO invoices (number, patient_id, subtotal_paise, total_paise) VALUES ('B-1', 1, -50000, -50000);");
  struct {
    const char* what;
    std::string db;
    std::string manifest;
    bool zeros;
    std::string want;
  } cases[] = {
      {"text for a database", garbage, manifest(garbage, sha(garbage)), false,
       "this backup's database cannot be used: it is not a database (file is not a database)"},
      {"another program's database", other, manifest(other, ""), false,
       "this backup's database cannot be used: it has no schema_migrations table"},
      {"database longer than the manifest says", Db1(), manifest(Db1().substr(1), ""), false,
       "this backup is damaged: the database is not the size its manifest gives"},
      {"a file of zeros", Db1(), manifest(Db1(), Db1Sha()), true, "this backup would unpack to 129 MB from "},
      {"indexes that do not match their rows", swapped, manifest(swapped, sha(swapped)), false,
       "this backup's database cannot be used: it is damaged ("},
      {"a row naming a row that is gone", orphan, manifest(orphan, sha(orphan)), false,
       "this backup's database cannot be used: it is damaged (a row of sessions refers to a missing staff row)"},
      {"a role no one has", superuser, manifest(superuser, sha(superuser)), false,
       "this backup's database cannot be used: it is damaged (CHECK constraint failed in staff)"},
      {"a bill below zero", negative_bill, manifest(negative_bill, sha(negative_bill)), false,
       "this backup's database cannot be used: it is damaged (CHECK constraint failed in invoices)"},
  };
  for (const auto& k : cases) {
    RestoreCase c;
    c.OldClinic();
    const auto before = Tree(c.data);
    const std::string archive = c.t.Join("in.cvbk");
    {
      int code = 0;
      zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
      ASSERT_NE(z, nullptr);
      zip_file_add(z, "corvantile.db", zip_source_buffer(z, k.db.data(), k.db.size(), 0), 0);
      if (k.zeros) zip_file_add(z, "files/lab-reports/r.pdf", zip_source_file(z, zeros.c_str(), 0, -1), 0);
      zip_file_add(z, "manifest.json", zip_source_buffer(z, k.manifest.data(), k.manifest.size(), 0), 0);
      ASSERT_EQ(zip_close(z), 0);
    }
    TempDir work;
    auto checked = CheckRestoreArchive(Ctx(), archive, work.path());
    ASSERT_FALSE(checked.ok()) << k.what;
    EXPECT_EQ(checked.error().message().rfind(k.want, 0), 0u) << k.what << ": " << checked.error().message();
    EXPECT_TRUE(fs::is_empty(work.path())) << k.what;

    auto r = RestoreArchive(archive, c.data.string(), c.clock);
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error().message().rfind(k.want, 0), 0u) << k.what << ": " << r.error().message();
    EXPECT_EQ(Tree(c.data), before) << k.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(c.t.path()), fs::directory_iterator()), 2)
        << k.what << ": no set-aside or half-written folder";
  }
}

// A clinic's database with anything the migrations do not make at the
// level it records is refused when checked (as at upload) and by the
// restore itself, before the swap; the same clinic unchanged, or at an
// earlier level, restores.
TEST(Restore, RefusesADatabaseItsMigrationsDidNotMake) {
  const std::string foreign =
      "That backup holds changes to the database that this program did not make; it cannot be restored.";
  const std::string newer =
      "That backup was taken by a newer version of Corvantile; update this program before restoring it.";
  // What migration 0041 does, on a clinic that records only up to 0040.
  const std::string later_index =
      "DROP INDEX idx_invoices_paid_at; CREATE INDEX idx_invoices_paid_at ON invoices "
      "(paid_at, id, status, total_paise, patient_id, visit_id);";
  struct {
    const char* what;
    std::string db;
    std::string want;  // "" restores
  } cases[] = {
      {"a trigger on sign-in",
       ClinicDb("CREATE TRIGGER slow AFTER INSERT ON sessions BEGIN SELECT count(*) FROM staff a, staff b; END;"),
       foreign},
      {"a trigger that undoes a change of PIN",
       ClinicDb("CREATE TRIGGER keep AFTER UPDATE ON staff WHEN NEW.id = 3 BEGIN "
                "UPDATE staff SET pin_hash = OLD.pin_hash WHERE id = 3; END;"),
       foreign},
      {"a view", ClinicDb("CREATE VIEW everyone AS SELECT * FROM staff;"), foreign},
      {"an index with other columns",
       ClinicDb("DROP INDEX idx_sessions_staff; CREATE INDEX idx_sessions_staff ON sessions (staff_id, ip);"),
       foreign},
      {"an index fewer", ClinicDb("DROP INDEX idx_sessions_staff;"), foreign},
      {"a table", ClinicDb("CREATE TABLE pad (n INTEGER);"), foreign},
      {"a column", ClinicDb("ALTER TABLE staff ADD COLUMN note TEXT;"), foreign},
      {"a later migration's index at an earlier level", ClinicDb(later_index, "0040"), foreign},
      {"a migration this program never had",
       ClinicDb("INSERT INTO schema_migrations VALUES ('0001_extra', '2026-01-01');"), foreign},
      {"a migration of a later version",
       ClinicDb("INSERT INTO schema_migrations VALUES ('9000_later', '2026-01-01');"), newer},
      {"the clinic as its migrations made it", ClinicDb(), ""},
      {"a clinic of an earlier version", ClinicDb("", "0040"), ""},
  };
  for (const auto& k : cases) {
    RestoreCase c;
    c.OldClinic();
    const auto before = Tree(c.data);
    const std::string archive = c.t.Join("in.cvbk");
    Sha256 sha;
    sha.Update(k.db);
    const std::string manifest =
        "{\"version\":\"1.1.4\",\"clinicName\":\"X\",\"takenAt\":\"2026-03-05T14:07:00+05:30\","
        "\"reason\":\"manual\",\"databaseBytes\":" +
        std::to_string(k.db.size()) + ",\"databaseSha256\":\"" + sha.HexDigest() + "\",\"fileCount\":0}";
    MakeZip(archive, {{"corvantile.db", k.db}, {"manifest.json", manifest}});

    TempDir work;
    auto checked = CheckRestoreArchive(Ctx(), archive, work.path());
    EXPECT_TRUE(fs::is_empty(work.path())) << k.what;
    auto r = RestoreArchive(archive, c.data.string(), c.clock);
    if (k.want.empty()) {
      EXPECT_TRUE(checked.ok()) << k.what << ": " << checked.error().message();
      ASSERT_TRUE(r.ok()) << k.what << ": " << r.error().message();
      EXPECT_EQ(Read(c.data / "corvantile.db"), k.db) << k.what;
      continue;
    }
    ASSERT_FALSE(checked.ok()) << k.what;
    EXPECT_EQ(checked.error().message(), k.want) << k.what;
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error().message(), k.want) << k.what;
    EXPECT_EQ(Tree(c.data), before) << k.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(c.t.path()), fs::directory_iterator()), 2)
        << k.what << ": no set-aside or half-written folder";
  }
}

// A restore cut short by the process's end leaves folders that the next
// start clears; anything else in those places is left alone.
TEST(StagedRestore, LeftoversOfARestoreCutShortAreCleared) {
  RestoreCase c;
  c.OldClinic();
  const fs::path restore = fs::path(StagedRestorePath(c.data.string())).parent_path();
  for (const fs::path& p : {restore / ".upload-Ab12Cd" / "pending.cvbk", restore / ".checking-Zx98Yw" / "corvantile.db",
                            fs::path(c.t.Join("clinic-restoring-Qw12Er")) / "corvantile.db",
                            c.data / ".restoring-Mn34Op" / "corvantile.db"}) {
    Write(p, "half");
  }
  const std::vector<fs::path> kept = {restore / ".upload-longer-than-made", fs::path(c.t.Join("other-restoring-Qw12Er")),
                                      c.t.Join("clinic-replaced-2025-03-05-1407")};
  for (const fs::path& p : kept) Write(p / "x", "keep");
  LogLines log;
  EXPECT_FALSE(ApplyPendingRestore(c.data.string(), log.logger, c.clock));
  EXPECT_FALSE(fs::exists(c.data / ".restoring-Mn34Op"));
  std::set<std::string> in_restore, beside;
  for (auto& e : fs::directory_iterator(restore)) in_restore.insert(e.path().filename().string());
  for (auto& e : fs::directory_iterator(c.t.path())) beside.insert(e.path().filename().string());
  EXPECT_EQ(in_restore, (std::set<std::string>{".upload-longer-than-made"}));
  EXPECT_EQ(beside, (std::set<std::string>{"clinic", "other-restoring-Qw12Er", "clinic-replaced-2025-03-05-1407"}));
  EXPECT_EQ(Read(c.data / "corvantile.db"), "old db");
}

// An entry that unpacks to more than the archive says of it is cut off
// and refused.
TEST(Restore, AnEntryLongerThanItSaysIsRefused) {
  RestoreCase c;
  c.OldClinic();
  const auto before = Tree(c.data);
  std::string archive = c.Archive({{"files/lab-reports/r.pdf", std::string(4096, 'r')}});
  // Make the central directory's length of r.pdf 16 bytes, keeping its
  // checksum: libzip trusts the stated length, and a longer entry shows as
  // longer than it says (or damaged).
  std::string bytes = Read(archive);
  const std::string name = "files/lab-reports/r.pdf";
  const size_t central = bytes.rfind(name);
  ASSERT_NE(central, std::string::npos);
  const size_t header = central - 46;
  ASSERT_EQ(bytes.substr(header, 4), std::string("PK\x01\x02", 4));
  bytes[header + 24] = 16;
  bytes[header + 25] = bytes[header + 26] = bytes[header + 27] = 0;
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
  auto r = RestoreArchive(archive, c.data.string(), c.clock);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Tree(c.data), before);
}

TEST(StagedRestore, IsAppliedOnceAndItsArchiveRemoved) {
  RestoreCase c;
  c.OldClinic();
  LogLines log;

  // Nothing staged: nothing happens.
  EXPECT_FALSE(ApplyPendingRestore(c.data.string(), log.logger, c.clock));
  EXPECT_EQ(*log.text, "");

  // A failure kept from before goes once a restore is applied.
  RecordRestoreFailure(c.data.string(), c.clock, "an earlier failure", "", log.logger);
  Write(StagedRestorePath(c.data.string()), Read(c.Archive({{"files/branding/logo.png", "logo"}})));
  Error err = ApplyPendingRestore(c.data.string(), log.logger, c.clock);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Read(c.data / "corvantile.db"), Db1());
  EXPECT_FALSE(fs::exists(c.data / "restore"));
  EXPECT_FALSE(ReadRestoreFailure(c.data.string()));
  // The clinic set aside keeps its own restore folder, without the archive.
  const fs::path aside = c.t.Join("clinic-replaced-2025-03-05-1407");
  EXPECT_FALSE(fs::exists(aside / "restore" / "applying.cvbk"));
  EXPECT_FALSE(fs::exists(aside / "restore" / "pending.cvbk"));
  EXPECT_NE(log.text->find("msg=\"restored the clinic from a backup\" clinic=\"Asha Clinic\" "
                           "takenAt=\"5 March 2026, 2:07 PM\" files=1 previousDataKeptAt=" +
                           aside.string()),
            std::string::npos)
      << *log.text;
}

// A staged restore that cannot be applied is kept beside the clinic, with
// why, and not tried again: a damaged archive, and an archive a start was
// applying when the process ended.
TEST(StagedRestore, OneThatCannotBeAppliedIsKeptWithWhyAndNotTriedAgain) {
  struct {
    const char* what;
    const char* file;  // in the restore folder
    bool zip;
    const char* reason;
  } cases[] = {
      {"damaged", "pending.cvbk", true,
       "this backup is damaged: the database does not match its own checksum"},
      // Named as the owner knows it, not by a file of this program's.
      {"not a backup", "pending.cvbk", false, "this backup is not a Corvantile backup"},
      {"cut short", "applying.cvbk", true, "the restore was cut short when Corvantile stopped"},
  };
  for (const auto& k : cases) {
    RestoreCase c;
    c.OldClinic();
    LogLines log;
    const fs::path folder = fs::path(StagedRestorePath(c.data.string())).parent_path();
    const std::string archive =
        k.zip ? Read(c.Archive({}, std::string(64, 'a'))) : "a spreadsheet, chosen by mistake";
    Write(folder / k.file, archive);
    Error err = ApplyPendingRestore(c.data.string(), log.logger, c.clock);
    EXPECT_EQ(err.message(), std::string(k.file) == "pending.cvbk" ? k.reason : "") << k.what;
    const fs::path kept = folder / "not-restored.cvbk";
    EXPECT_NE(log.text->find("level=ERROR msg=\"a staged backup could not be restored; the clinic is unchanged\" "
                             "error=\"" + std::string(k.reason) + "\" backupKeptAt=" + kept.string()),
              std::string::npos)
        << k.what << ": " << *log.text;
    EXPECT_EQ(Read(c.data / "corvantile.db"), "old db") << k.what;
    EXPECT_EQ(Read(kept), archive) << k.what;
    auto failure = ReadRestoreFailure(c.data.string());
    ASSERT_TRUE(failure) << k.what;
    EXPECT_EQ(failure->reason, k.reason);
    EXPECT_EQ(failure->kept, kept.string());
    EXPECT_EQ(failure->at, c.clock.Now());
    std::set<std::string> in_folder;
    for (auto& e : fs::directory_iterator(folder)) in_folder.insert(e.path().filename().string());
    EXPECT_EQ(in_folder, (std::set<std::string>{"not-restored.cvbk", "not-restored.json"})) << k.what;

    // The next start leaves it be.
    *log.text = "";
    EXPECT_FALSE(ApplyPendingRestore(c.data.string(), log.logger, c.clock)) << k.what;
    EXPECT_EQ(*log.text, "") << k.what;
    EXPECT_EQ(Read(kept), archive) << k.what;
  }
}

// Every regular file under dir, relative, with its content, but what lies
// in the folders beginning with skip (a set-aside clinic inside a data
// folder that is a mount point).
std::map<std::string, std::string> TreeBut(const fs::path& dir, const std::string& skip) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, content] : Tree(dir)) {
    if (rel.rfind(skip, 0) != 0) out[rel] = content;
  }
  return out;
}

// A copy of the folder from into to, as it is on disk.
void CopyInto(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (auto& e : fs::directory_iterator(from)) {
    fs::copy(e.path(), to / e.path().filename(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

// A swap cut short by the process's end after any of its steps: a restore
// (the start that applied it ended part-way) and the undoing of a restored
// clinic that could not start, in a data folder renamed whole and in one
// that is a mount point. The next start finishes the swap: the clinic that
// came in is whole in the data folder, the one that went out whole where
// it was set aside, and nothing of the swap is left. The state after each
// step is made by the swap's own steps, 1..N, from the state its journal
// was written in.
TEST(StagedRestore, ASwapCutShortIsFinishedAtTheNextStart) {
  const std::map<std::string, std::string> previous = {
      {"corvantile.db", "old db"},   {"lab-reports/old.pdf", "old report"}, {"registers/2025-03.csv", "rows"},
      {"tls/server.key", "old key"}, {"secrets.key", std::string(32, 'k')},
  };
  const std::map<std::string, std::string> restored = {
      {"corvantile.db", Db1()}, {"lab-reports/r.pdf", "report"}, {"secrets.key", std::string(32, 'k')}};
  const std::string why_text = "the clinic could not be opened";
  for (const bool mount : {false, true}) {
    for (const bool put_back : {false, true}) {
      const std::string what =
          std::string(mount ? "mount point" : "plain folder") + (put_back ? ", put back" : ", restore");
      // The state the journal was written in, and the journal's steps.
      TempDir first;
      const fs::path start = fs::path(first.path()) / "place";
      const fs::path data0 = start / "clinic";
      std::optional<testkit::SmallDisk> disk;
      if (mount && !disk.emplace(data0.string(), "400m").mounted()) {
        GTEST_SKIP() << "a data folder that is a mount point needs root to mount a tmpfs";
      }
      RestoreCase c;
      LogLines log;
      if (!put_back) {
        for (const auto& [rel, content] : previous) Write(data0 / rel, content);
        Write(StagedRestorePath(data0.string()), Read(c.Archive({{"files/lab-reports/r.pdf", "report"}})));
        ASSERT_FALSE(ApplyPendingRestore(data0.string(), log.logger, c.clock, nullptr, 0)) << *log.text;
      } else {
        // As a restore leaves them.
        const fs::path aside = (mount ? data0 : start) / "clinic-replaced-2025-03-05-1407";
        for (const auto& [rel, content] : restored) Write(data0 / rel, content);
        for (const auto& [rel, content] : previous) Write(aside / rel, content);
        auto failed =
            PutBackSetAside(data0.string(), aside.string(), Error::New(why_text), c.clock, log.logger, 0);
        ASSERT_TRUE(failed.ok()) << failed.error().message();
      }
      const fs::path at = mount ? data0 : start;
      auto journal = ReadSwap(at, SwapJournalName("clinic"));
      ASSERT_TRUE(journal.ok() && *journal) << what;
      const size_t steps = (*journal)->Steps();
      ASSERT_GT(steps, 1u) << what;
      // The copy keeps the files the moves work on: what a mount holds, or
      // the data folder and what lies beside it.
      TempDir snapshot;
      CopyInto(mount ? data0 : start, snapshot.path());

      for (size_t n = 0; n <= steps; ++n) {
        TempDir again;
        const fs::path place = fs::path(again.path()) / "place", data = place / "clinic";
        std::optional<testkit::SmallDisk> d2;
        if (mount) ASSERT_TRUE(d2.emplace(data.string(), "400m").mounted());
        CopyInto(snapshot.path(), mount ? data : place);
        auto s = ReadSwap(mount ? data : place, SwapJournalName("clinic"));
        ASSERT_TRUE(s.ok() && *s) << what << " " << n;
        ASSERT_FALSE(RunSwap(**s, n)) << what << " " << n;

        // The next start.
        LogLines next;
        std::string aside;
        Error err = ApplyPendingRestore(data.string(), next.logger, c.clock, &aside);
        ASSERT_FALSE(err) << what << " " << n << ": " << err.message();
        const std::string skip = put_back ? "clinic-restore-failed-" : "clinic-replaced-";
        std::map<std::string, std::string> in_place = TreeBut(data, skip);
        if (put_back) {
          const auto failure = ReadRestoreFailure(data.string());
          ASSERT_TRUE(failure) << what << " " << n;
          EXPECT_EQ(failure->reason, "the restored clinic could not be opened: " + why_text)
              << what << " " << n;
          const fs::path kept = failure->kept;
          EXPECT_EQ(kept.parent_path(), mount ? data : place) << what << " " << n;
          EXPECT_EQ(kept.filename().string().rfind(skip, 0), 0u) << what << " " << n;
          EXPECT_EQ(Tree(kept), restored) << what << " " << n;
          in_place.erase("restore/not-restored.json");
          EXPECT_EQ(in_place, previous) << what << " " << n;
          EXPECT_NE(next.text->find("the clinic as it was before the restore is back"), std::string::npos)
              << *next.text;
        } else {
          EXPECT_EQ(in_place, restored) << what << " " << n;
          ASSERT_EQ(fs::path(aside).parent_path(), mount ? data : place) << what << " " << n;
          EXPECT_EQ(Tree(aside), previous) << what << " " << n;
          EXPECT_NE(next.text->find("msg=\"restored the clinic from a backup\" clinic=\"Asha Clinic\" "
                                    "takenAt=\"5 March 2026, 2:07 PM\" files=1 previousDataKeptAt=" +
                                    aside),
                    std::string::npos)
              << what << " " << n << ": " << *next.text;
        }
        // Nothing of the swap is left: one folder set aside, no journal,
        // nothing half-unpacked.
        std::set<std::string> beside, inside;
        for (auto& e : fs::directory_iterator(place)) beside.insert(e.path().filename().string());
        for (auto& e : fs::directory_iterator(data)) {
          const std::string name = e.path().filename().string();
          if (name.rfind("clinic-", 0) == 0 || name[0] == '.') inside.insert(name);
        }
        EXPECT_EQ(beside.size() + inside.size(), 2u) << what << " " << n;
        EXPECT_EQ((mount ? inside : beside).count("clinic-restore-journal"), 0u) << what << " " << n;
        // A start after that finds nothing to do.
        LogLines later;
        EXPECT_FALSE(ApplyPendingRestore(data.string(), later.logger, c.clock)) << what << " " << n;
        EXPECT_EQ(*later.text, "") << what << " " << n;
      }
    }
  }
}

// A restored clinic that could not start is kept for a look, but only the
// last one: three that could not start leave the last one's copy; a folder
// of another name is left alone.
TEST(StagedRestore, OnlyTheLastRestoredClinicThatCouldNotStartIsKept) {
  RestoreCase c;
  c.OldClinic();
  const fs::path mine = fs::path(c.t.Join("clinic-restore-failed-notes"));
  Write(mine / "x", "the owner's own");
  LogLines log;
  std::string last;
  for (int i = 1; i <= 3; ++i) {
    // As a restore leaves them.
    const fs::path aside = c.t.Join("clinic-replaced-2025-03-05-1407");
    fs::rename(c.data, aside);
    Write(c.data / "corvantile.db", "restored db " + std::to_string(i));
    auto failed =
        PutBackSetAside(c.data.string(), aside.string(), Error::New("no staff"), c.clock, log.logger);
    ASSERT_TRUE(failed.ok()) << failed.error().message();
    last = *failed;
  }
  std::set<std::string> beside;
  for (auto& e : fs::directory_iterator(c.t.path())) beside.insert(e.path().filename().string());
  EXPECT_EQ(beside,
            (std::set<std::string>{"clinic", mine.filename().string(), fs::path(last).filename().string()}));
  EXPECT_EQ(Read(fs::path(last) / "corvantile.db"), "restored db 3");
  EXPECT_EQ(Read(c.data / "corvantile.db"), "old db");
  auto failure = ReadRestoreFailure(c.data.string());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kept, last);
  EXPECT_EQ(failure->reason, "the restored clinic could not be opened: no staff");
}

// A swap cut short that cannot be finished (here a folder was made where
// the clinic is to come back) stops the start: it is logged, nothing is
// cleared as a leftover, and once what stood in the way is gone the next
// start finishes it. A journal that cannot be read stops it too.
TEST(StagedRestore, ASwapThatCannotBeFinishedStopsTheStart) {
  RestoreCase c;
  c.OldClinic();
  Write(fs::path(c.t.Join("clinic-restoring-Ab12Cd")) / "corvantile.db", "restored db");
  Swap s;
  s.place = c.t.path();
  s.journal = SwapJournalName("clinic");
  s.moves = {{"clinic", "clinic-replaced-2025-03-05-1407"}, {"clinic-restoring-Ab12Cd", "clinic"}};
  s.first_in = 1;
  s.aside = "clinic-replaced-2025-03-05-1407";
  s.clinic = "Asha Clinic";
  s.taken_at = "2026-03-05T14:07:00+05:30";
  ASSERT_FALSE(RunSwap(s, 1));
  Write(c.data / "updates" / "x", "made meanwhile");

  LogLines log;
  Error err = ApplyPendingRestore(c.data.string(), log.logger, c.clock);
  EXPECT_TRUE(err.Is(ErrSwapUnfinished)) << err.message();
  EXPECT_NE(err.message().find(c.t.Join("clinic-restore-journal")), std::string::npos) << err.message();
  EXPECT_NE(
      log.text->find("level=ERROR msg=\"a restore cut short could not be finished; Corvantile does not start "
                     "until it is\""),
      std::string::npos)
      << *log.text;
  EXPECT_TRUE(fs::exists(c.t.Join("clinic-restoring-Ab12Cd")));
  EXPECT_FALSE(fs::exists(c.data / "corvantile.db"));

  fs::remove_all(c.data);
  std::string aside;
  EXPECT_FALSE(ApplyPendingRestore(c.data.string(), log.logger, c.clock, &aside));
  EXPECT_EQ(Read(c.data / "corvantile.db"), "restored db");
  EXPECT_EQ(aside, c.t.Join("clinic-replaced-2025-03-05-1407"));
  EXPECT_EQ(Read(fs::path(aside) / "corvantile.db"), "old db");

  Write(c.t.Join("clinic-restore-journal"),
        "{\"kind\":\"restore\",\"moves\":[{\"from\":\"../x\",\"to\":\"clinic\"}]}");
  err = ApplyPendingRestore(c.data.string(), log.logger, c.clock);
  EXPECT_TRUE(err.Is(ErrSwapUnfinished)) << err.message();
  EXPECT_NE(err.message().find("cannot be read"), std::string::npos) << err.message();
  EXPECT_EQ(Read(c.data / "corvantile.db"), "restored db");
}

}  // namespace
}  // namespace corv::service
