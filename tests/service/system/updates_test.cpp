/*
 * Tests the updater from version comparison and manifest verification through finding, staging and
 * rolling back packages. The package tests write a signed archive into a temporary folder, run
 * Updates on it against a test database, and check the returned errors. InspectTest stays on
 * SQLite with no backup function, while ApplyTest is parameterised by engine and records the
 * backups asked for. After a successful Apply, three things have to agree: the staged program, the
 * marker file updates/pending and the history row.
 */
#include "service/system/updates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "service/common/errors.h"
#include "service/fixture.h"
#include "service/system/update_package.h"

namespace corv::service {
namespace {

namespace fs = std::filesystem;
using servicetest::Engine;
using servicetest::TestDB;
using updatetest::PackageSpec;

// A file that cannot be opened reads as "", so a missing file shows up as a failed comparison and
// not as an exception.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Holds the public half of the key that signs the test packages, so their signatures can verify.
Verifier TestVerifier() { return Verifier::New(updatetest::PublicKey()).value(); }

TEST(VersionTest, PartsAndOrder) {
  // Each part is the run of digits at its start, and whatever follows up to the next dot is
  // skipped: "1.2x.7" gives 1, 2, 7. A part that starts with no digit, or is absent, counts as 0,
  // and a fourth part is ignored.
  struct Case {
    const char* version;
    std::array<int64_t, 3> parts;
  } cases[] = {
      {"1.4.2", {1, 4, 2}},  {"v1.4.2-beta", {1, 4, 2}}, {"1.10", {1, 10, 0}},  {"2", {2, 0, 0}},
      {"v", {0, 0, 0}},      {"1.2.3.4", {1, 2, 3}},     {"1.2x.7", {1, 2, 7}}, {"", {0, 0, 0}},
      {"1.x9.3", {1, 0, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionParts(c.version), c.parts) << c.version;
  // Parts compare as numbers; as text, "1.10.0" would sort before "1.9.9".
  EXPECT_TRUE(NewerVersion("1.10.0", "1.9.9"));
  EXPECT_TRUE(NewerVersion("1.1.5", "1.1.4"));
  EXPECT_FALSE(NewerVersion("1.1.4", "1.1.4"));
  // The leading v and the suffix carry no weight, so both sides are 1, 1, 4 and neither is newer.
  EXPECT_FALSE(NewerVersion("v1.1.4-rc1", "1.1.4"));
  EXPECT_FALSE(NewerVersion("1.0.9", "1.1.4"));
}

TEST(VerifierTest, KeyMustBe32BytesOfBase64) {
  EXPECT_TRUE(Verifier::New("  " + updatetest::PublicKey() + "\n").ok());
  // "AAAA" is valid Base64 but holds only 3 bytes, so a key is refused for its length as well as
  // for its form.
  for (const char* bad : {"", "not base64!", "AAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    EXPECT_FALSE(Verifier::New(bad).ok()) << bad;
  }
}

TEST(VerifierTest, CanonicalFormEscapesMarkupAndUsesUTCSeconds) {
  SignedPayload p{.key = "a<b>&c",
                  .version = "1.2.0",
                  .edition = "update",
                  .issued_at = timeutil::ParseRFC3339("2026-03-05T10:00:00.75+05:30").value(),
                  .expires_at = timeutil::ParseRFC3339("2126-03-05T04:30:00Z").value()};
  EXPECT_EQ(CanonicalPayload(p), R"({"key":"a\u003cb\u003e\u0026c","version":"1.2.0","edition":"update",)"
                                 R"("issuedAt":"2026-03-05T04:30:00Z","expiresAt":"2126-03-05T04:30:00Z"})");
}

class InspectTest : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  TestDB db{Engine::kSQLite};
  // The backup function is null because these tests only call Inspect and Find. The last argument
  // lists the folders searched for packages, and dir and db are declared first because this
  // initialiser uses them.
  Updates updates{db.db, TestVerifier(), nullptr, "1.1.4", dir.Join("updates"), {dir.path()}};
};

TEST_F(InspectTest, PackagesAcceptedAndRefused) {
  PackageSpec tampered;
  // This digest is both written and signed, so the signature itself verifies. The refusal has to
  // come from hashing the program in the archive and finding that it differs.
  tampered.digest = updatetest::Sha256Hex("another program");
  // PackageSpec reads an empty signature as a request to sign, so the empty-signature case uses
  // "=" instead. The "yesterday" case sets sign_built_at because SignedManifest must parse the
  // time it signs. The leap-day case checks that both sides agree on an expiry 100 years after 29
  // February.
  struct Case {
    const char* name;
    PackageSpec spec;
    const Error* want;  // null: accepted
  } cases[] = {
      {"newer", {}, nullptr},
      {"upper-case digest", {.upper_digest = true}, nullptr},
      {"entries in a folder", {.folder = "corvantile-1.2.0/"}, nullptr},
      {"leap day built at", {.built_at = "2024-02-29T23:30:00+05:30"}, nullptr},
      {"empty signature", {.signature = "="}, &ErrNotGenuine},
      {"signature not base64", {.signature = "!!!!"}, &ErrNotGenuine},
      {"signed over another builtAt", {.sign_built_at = "2026-03-05T11:00:00+05:30"}, &ErrNotGenuine},
      {"program changed after signing", tampered, &ErrNotGenuine},
      {"empty version", {.version = ""}, &ErrNotAPackage},
      {"builtAt not a time",
       {.built_at = "yesterday", .sign_built_at = "2026-03-05T10:00:00Z"},
       &ErrNotAPackage},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Join("p.cvup");
    updatetest::WritePackage(path, c.spec);
    auto pkg = updates.Inspect(db.ctx, path);
    if (!c.want) {
      ASSERT_TRUE(pkg.ok()) << c.name << ": " << pkg.error().message();
      EXPECT_TRUE(pkg->newer) << c.name;
      EXPECT_EQ(pkg->current_version, "1.1.4");
      EXPECT_EQ(pkg->size_bytes, static_cast<int64_t>(fs::file_size(path)));
    } else {
      ASSERT_FALSE(pkg.ok()) << c.name;
      EXPECT_TRUE(pkg.error().Is(*c.want)) << c.name << ": " << pkg.error().message();
    }
  }
  std::ofstream(dir.Join("junk.cvup")) << "not a zip";
  EXPECT_TRUE(updates.Inspect(db.ctx, dir.Join("junk.cvup")).error().Is(ErrNotAPackage));
}

// Inspect treats an equal version as a valid package and only clears newer; it is Apply that
// refuses it, as RefusalsStageNothing shows.
TEST_F(InspectTest, SameVersionIsListedButNotNewer) {
  updatetest::WritePackage(dir.Join("same.cvup"), {.version = "1.1.4"});
  auto pkg = updates.Inspect(db.ctx, dir.Join("same.cvup"));
  ASSERT_TRUE(pkg.ok());
  EXPECT_FALSE(pkg->newer);
}

TEST_F(InspectTest, FindTakesTheFirstNewerPackageDirectFilesFirst) {
  EXPECT_FALSE(updates.Find(db.ctx).has_value());
  fs::create_directories(dir.Join("usb"));
  updatetest::WritePackage(dir.Join("usb/a.cvup"), {.version = "1.3.0"});
  // The broken b.cvup and the equal-version b2.cvup are passed over without stopping the search.
  // Then c.cvup wins although usb/a.cvup has the higher version, because files directly in the
  // folder come before those in subfolders and the first newer one is taken.
  std::ofstream(dir.Join("b.cvup")) << "broken";
  updatetest::WritePackage(dir.Join("b2.cvup"), {.version = "1.1.4"});
  updatetest::WritePackage(dir.Join("c.cvup"), {.version = "1.2.0"});
  auto found = updates.Find(db.ctx);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, dir.Join("c.cvup"));
  fs::remove(dir.Join("c.cvup"));
  EXPECT_EQ(updates.Find(db.ctx)->path, dir.Join("usb/a.cvup"));
}

// The manifest staged with a program is trusted at start only when it is
// genuine and names a version newer than the running one.
TEST(StagedManifestTest, OnlyAGenuineNewerManifestVouchesForItsProgram) {
  const std::string genuine = updatetest::SignedManifest({.version = "1.2.0", .program = "p"});
  std::string relabelled = genuine;
  // Only the text changes while the old signature stays, so the payload rebuilt from the manifest
  // no longer matches what was signed. The next edit does the same to the digest, whose
  // hexadecimal form is 64 characters.
  relabelled.replace(relabelled.find("1.2.0"), 5, "1.9.0");
  std::string other_program = genuine;
  other_program.replace(other_program.find(updatetest::Sha256Hex("p")), 64, updatetest::Sha256Hex("q"));
  std::string unsigned_ = genuine;
  // 13 is the length of the searched text, so sig points at the first character of the signature
  // value. The replacement runs up to the closing quote, which Base64 text cannot contain.
  const size_t sig = unsigned_.find("\"signature\":\"") + 13;
  unsigned_.replace(sig, unsigned_.find('"', sig) - sig, "AAAA");
  struct {
    const char* what;
    std::string manifest;
    std::string running;
    // A default Error converts to false and marks a case that must succeed. A version equal to the
    // running one is refused with ErrOlderPackage, just like a lower one.
    Error want;  // none: vouches for "p"
  } cases[] = {
      {"genuine and newer", genuine, "1.1.4", Error()},
      {"the running version", genuine, "1.2.0", ErrOlderPackage},
      {"an older one", genuine, "1.3.0", ErrOlderPackage},
      {"another version written in", relabelled, "1.1.4", ErrNotGenuine},
      {"another program's digest written in", other_program, "1.1.4", ErrNotGenuine},
      {"another signature", unsigned_, "1.1.4", ErrNotGenuine},
      {"not a manifest", "#!/bin/sh", "1.1.4", ErrNotAPackage},
  };
  for (const auto& c : cases) {
    auto got = VerifyStagedManifest(TestVerifier(), c.manifest, c.running);
    if (!c.want) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message();
      // Success returns the digest of the program the manifest vouches for, to be compared with
      // the program itself.
      EXPECT_EQ(*got, updatetest::Sha256Hex("p")) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_TRUE(got.error().Is(c.want)) << c.what << ": " << got.error().message();
    }
  }
}

class ApplyTest : public ::testing::TestWithParam<Engine> {
 protected:
  // The skip leaves SetUp before anything is built, which is why db and updates are optional.
  // GoogleTest does not run the test body after it.
  void SetUp() override {
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    db.emplace(GetParam());
    owner = db->AddStaff("Dr Rao", "owner");
    updates.emplace(
        db->db, TestVerifier(),
        [this](const Ctx&, int64_t staff) -> Result<std::string> {
          // Recorded before the error check, so backups counts attempts, failed ones included. The
          // count also numbers the returned path: the first backup is b1.
          backups.push_back(staff);
          if (!backup_error.empty()) return Error::New(backup_error);
          return std::string("/backups/b" + std::to_string(backups.size()) + ".cvbk");
        },
        "1.1.4", dir.Join("updates"), std::vector<std::string>{dir.Join("media"), dir.path()});
    fs::create_directories(dir.Join("media/usb"));
  }

  testkit::TempDir dir;
  std::optional<TestDB> db;
  std::optional<Updates> updates;
  int64_t owner = 0;
  std::vector<int64_t> backups;
  std::string backup_error;
};

TEST_P(ApplyTest, StagesAfterABackupAndRollsBack) {
  const std::string pkg_path = dir.Join("media/usb/new.cvup");
  // The version contains slashes to show that it cannot steer the staged file out of the updates
  // folder. They are dropped from the file name, so 1.2.0+b/../x becomes 1.2.0+b..x, while the
  // history keeps the version as written.
  updatetest::WritePackage(
      pkg_path,
      {.version = "1.2.0+b/../x", .notes = {"Faster bills", "New reports"}, .program = "new program"});
  auto applied = updates->Apply(db->ctx, pkg_path, owner);
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(backups, std::vector<int64_t>{owner});

  const std::string staged = dir.Join("updates/corvantile-1.2.0+b..x");
  EXPECT_EQ(Read(staged), "new program");
  struct stat st {};
  ASSERT_EQ(stat(staged.c_str(), &st), 0);
  // The staged file has to be executable, since it is a program to be started later.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The marker is two lines, the staged path and the program's digest, each ended by a newline.
  EXPECT_EQ(Read(dir.Join("updates/pending")), staged + "\n" + updatetest::Sha256Hex("new program") + "\n");

  auto history = updates->History(db->ctx);
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 1u);
  const auto& h = (*history)[0];
  EXPECT_EQ(h.version, "1.2.0+b/../x");
  EXPECT_EQ(h.from_version, "1.1.4");
  EXPECT_EQ(h.applied_by, "Dr Rao");
  EXPECT_EQ(h.result, "installed");
  EXPECT_EQ(h.backup_path, "/backups/b1.cvbk");
  EXPECT_EQ(h.note, "Faster bills; New reports");

  // Rolling back returns the path of the backup made before the update. It removes the marker but
  // keeps the staged program, and the history row changes its result instead of being deleted.
  auto back = updates->Rollback(db->ctx, owner);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, "/backups/b1.cvbk");
  EXPECT_FALSE(fs::exists(dir.Join("updates/pending")));
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_EQ((*updates->History(db->ctx))[0].result, "rolled_back");

  // The only row is already rolled back, so no installed update is left to undo.
  auto again = updates->Rollback(db->ctx, owner);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrNotFound));
  EXPECT_EQ(again.error().message(), "not found: nothing to roll back");
}

TEST_P(ApplyTest, RefusalsStageNothing) {
  updatetest::WritePackage(dir.Join("same.cvup"), {.version = "1.1.4"});
  auto same = updates->Apply(db->ctx, dir.Join("same.cvup"), owner);
  ASSERT_FALSE(same.ok());
  EXPECT_TRUE(same.error().Is(ErrOlderPackage));
  EXPECT_EQ(same.error().message(), "that package is older than what is installed: 1.1.4 is installed");
  // The version is checked before the backup is asked for, so a refused package costs no backup.
  EXPECT_TRUE(backups.empty());

  // Only packages where the server looks for them are opened.
  testkit::TempDir elsewhere;
  // Both this package and new.zip below have contents that would be accepted. The first is refused
  // for lying outside the searched folders, the second for its extension.
  updatetest::WritePackage(elsewhere.Join("new.cvup"), {});
  updatetest::WritePackage(dir.Join("media/usb/new.zip"), {});
  for (const std::string& path :
       {elsewhere.Join("new.cvup"), dir.Join("media/usb/new.zip"),
        dir.Join("media/usb/../../" + fs::path(elsewhere.path()).filename().string())}) {
    auto r = updates->Apply(db->ctx, path, owner);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_TRUE(r.error().Is(ErrNotAPackage)) << path;
  }

  // From here the backup function fails. Apply has to stop there and append the cause to the
  // ErrBackupRequired message.
  backup_error = "the backup folder is full";
  updatetest::WritePackage(dir.Join("new.cvup"), {});
  auto failed = updates->Apply(db->ctx, dir.Join("new.cvup"), owner);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(ErrBackupRequired));
  EXPECT_EQ(failed.error().message(),
            "a backup is required before an update can be applied: the backup folder is full");

  // Even the updates folder is absent, so none of the refusals above got as far as staging.
  EXPECT_FALSE(fs::exists(dir.Join("updates")));
  EXPECT_TRUE(updates->History(db->ctx)->empty());
}

TEST_P(ApplyTest, AnUpdateThatCannotBeRecordedIsNotLeftStaged) {
  updatetest::WritePackage(dir.Join("first.cvup"), {.version = "1.2.0"});
  ASSERT_TRUE(updates->Apply(db->ctx, dir.Join("first.cvup"), owner).ok());
  const std::string marker = dir.Join("updates/pending");
  const std::string first = Read(marker);

  // Renaming a column makes writing the history row fail, while checking the package and taking
  // the backup still succeed. That puts the failure at the recording step, which the error prefix
  // below confirms.
  const std::string hide = "ALTER TABLE updates RENAME COLUMN note TO note_hidden";
  // Where the test database offers a separate schema owner, the table is altered through that
  // connection.
  if (auto owner_db = db->schema_owner()) {
    ASSERT_TRUE(owner_db->Exec(Ctx(), hide).ok());
  } else {
    db->Exec(hide);
  }
  updatetest::WritePackage(dir.Join("second.cvup"), {.version = "1.3.0", .program = "the 1.3.0 program"});
  auto second = updates->Apply(db->ctx, dir.Join("second.cvup"), owner);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(text::HasPrefix(second.error().message(), "recording the update: "))
      << second.error().message();
  EXPECT_EQ(Read(marker), first) << "the earlier staging stays as it was";

  // The second half covers a failure with no earlier marker to keep: the folder must end without
  // one.
  fs::remove(marker);
  EXPECT_FALSE(updates->Apply(db->ctx, dir.Join("second.cvup"), owner).ok());
  EXPECT_FALSE(fs::exists(marker)) << "nothing unrecorded is staged";
}

TEST_P(ApplyTest, ApplicationsAtTheSameMomentLeaveOneWholeStaging) {
  constexpr int kApplies = 8;
  for (int i = 0; i < kApplies; ++i) {
    // The running version stays 1.1.4 and every program differs, so each package counts as newer
    // in whatever order the threads get through.
    updatetest::WritePackage(
        dir.Join("p" + std::to_string(i) + ".cvup"),
        {.version = "1.2." + std::to_string(i), .program = "program " + std::to_string(i)});
  }
  // Each thread writes only its own element and the vector is not resized, so no lock is needed.
  std::vector<std::string> errors(kApplies);
  {
    // Each jthread joins when destroyed, so leaving this block waits for all of them before errors
    // is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kApplies; ++i) {
      threads.emplace_back([&, i] {
        auto r = updates->Apply(db->ctx, dir.Join("p" + std::to_string(i) + ".cvup"), owner);
        if (!r.ok()) errors[i] = r.error().message();
      });
    }
  }
  // Comparing with eight empty strings makes a failure print the messages.
  EXPECT_EQ(errors, std::vector<std::string>(kApplies));
  EXPECT_EQ(updates->History(db->ctx)->size(), static_cast<size_t>(kApplies));
  // The marker names one staged program, whole, with that program's digest.
  const std::string marker = Read(dir.Join("updates/pending"));
  const size_t newline = marker.find('\n');
  ASSERT_NE(newline, std::string::npos) << marker;
  const std::string staged = marker.substr(0, newline);
  // Which application ends up in the marker is not fixed, so the digest is recomputed from
  // whichever file it names.
  EXPECT_EQ(marker, staged + "\n" + updatetest::Sha256Hex(Read(staged)) + "\n");
}

// A program once applied is not offered again as newer, whatever version
// its package names, and the signed manifest staged beside it is what the
// next start checks.
TEST_P(ApplyTest, AProgramAlreadyInstalledIsNotNewer) {
  const std::string program = "the 1.2.0 program";
  updatetest::WritePackage(dir.Join("media/a.cvup"), {.version = "1.2.0", .program = program});
  ASSERT_TRUE(updates->Apply(db->ctx, dir.Join("media/a.cvup"), owner).ok());
  const std::string staged = dir.Join("updates/corvantile-1.2.0");
  auto vouched = VerifyStagedManifest(TestVerifier(), Read(StagedManifestPath(staged)), "1.1.4");
  ASSERT_TRUE(vouched.ok()) << vouched.error().message();
  EXPECT_EQ(*vouched, updatetest::Sha256Hex(program));

  // The same program again, under its own version or a later one (the
  // digest written in either case).
  updatetest::WritePackage(dir.Join("media/b.cvup"), {.version = "1.3.0", .program = program});
  // By version alone these would be newer than the running 1.1.4. They share the program of
  // a.cvup, so the match must be made on the digest, without regard to letter case.
  updatetest::WritePackage(dir.Join("media/c.cvup"), {.version = "1.2.0", .program = program, .upper_digest = true});
  for (const char* name : {"media/a.cvup", "media/b.cvup", "media/c.cvup"}) {
    auto pkg = updates->Inspect(db->ctx, dir.Join(name));
    ASSERT_TRUE(pkg.ok()) << name << ": " << pkg.error().message();
    EXPECT_FALSE(pkg->newer) << name;
    auto again = updates->Apply(db->ctx, dir.Join(name), owner);
    ASSERT_FALSE(again.ok()) << name;
    EXPECT_TRUE(again.error().Is(ErrAlreadyInstalled)) << name << ": " << again.error().message();
  }
  // With nothing newer to offer, Find still returns a package, and newer is false on it.
  auto found = updates->Find(db->ctx);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->newer);
  EXPECT_EQ(backups.size(), 1u) << "no backup for a refused package";

  // Another program is newer; a rolled-back one may be applied again.
  updatetest::WritePackage(dir.Join("media/d.cvup"), {.version = "1.3.0", .program = "the 1.3.0 program"});
  EXPECT_TRUE(updates->Inspect(db->ctx, dir.Join("media/d.cvup"))->newer);
  ASSERT_TRUE(updates->Rollback(db->ctx, owner).ok());
  // b.cvup holds the program that was just rolled back, so its digest no longer counts as
  // installed.
  EXPECT_TRUE(updates->Inspect(db->ctx, dir.Join("media/b.cvup"))->newer);
}

// The engine name becomes the suffix of each test name; SetUp skips PostgreSQL where it is not
// configured.
INSTANTIATE_TEST_SUITE_P(Engines, ApplyTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::service
