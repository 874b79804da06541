/*
 * Installs a program staged in the data folder, or discards its marker and lets the current
 * version go on. ApplyPendingUpdate reads the marker, checks the staged file's place, manifest and
 * digest, then swaps executables by renaming and hands over or exits. The marker carries the state
 * between starts: a refused update deletes it, while a failed copy or swap leaves it for another
 * try.
 */
#include "platform/staged_update.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/encoding.h"
#include "base/text.h"
#include "platform/process.h"

namespace corv::platform {

namespace fs = std::filesystem;

namespace {

// The file's SHA-256 in lower-case hexadecimal; empty when it cannot be read.
std::string FileDigest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  // The last read usually comes up short and fails, yet gcount still holds its bytes: a 70000-byte
  // file is hashed as 65536 and then 4464.
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) EVP_DigestUpdate(md.get(), buf, in.gcount());
  if (in.bad()) return "";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), out, &n);
  return HexLower(std::string_view(reinterpret_cast<char*>(out), n));
}

// A file that is already gone counts as removed, since fs::remove sets no error for it.
Error Removed(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return ec ? Error::New("removing " + path.string() + ": " + ec.message()) : Error();
}

}  // namespace

Error ApplyPendingUpdate(const std::string& data_dir, const Logger& log, const std::string& running,
                         const std::vector<std::string>& args, AfterUpdate after,
                         const StagedManifestCheck& check) {
  const fs::path folder = fs::path(data_dir) / "updates";
  const fs::path marker = folder / "pending";
  std::ifstream in(marker, std::ios::binary);
  if (!in) return Error();
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  if (text::TrimSpace(content).empty()) return Removed(marker);
  auto lines = text::Split(content, "\n");
  const std::string staged = text::TrimSpace(lines[0]);
  // A marker with one line leaves the digest empty, which the test below refuses.
  const std::string digest = lines.size() > 1 ? text::ToLower(text::TrimSpace(lines[1])) : "";

  std::error_code ec;
  if (running.empty()) return Error::New("finding the running program: its path is not known");
  fs::path program = running;
  // With links resolved, the renames below act on the real file and leave a link to it intact. If
  // resolving fails, the path is used as given.
  fs::path resolved = fs::canonical(program, ec);
  if (!ec) program = resolved;

  if (!fs::is_regular_file(staged, ec)) {
    log.Warn("a staged update is missing; ignoring it", {{"path", staged}});
    return Removed(marker);
  }
  // Only what the update service staged and verified is installed.
  fs::path staged_dir = fs::canonical(fs::path(staged).parent_path(), ec);
  fs::path updates_dir = fs::canonical(folder, ec);
  // Starts as an error, so a marker that fails the tests before the manifest check stays refused.
  Result<std::string> vouched = Error::New("no manifest");
  if (!ec && staged_dir == updates_dir && !digest.empty()) {
    std::ifstream m(staged + ".manifest.json", std::ios::binary);
    std::string manifest((std::istreambuf_iterator<char>(m)), std::istreambuf_iterator<char>());
    if (m.is_open() && !m.bad()) vouched = check(manifest);
  }
  // FileDigest comes last, so the file is hashed only once the cheaper tests have passed. An
  // unreadable file yields "", which cannot equal the non-empty digest.
  if (ec || staged_dir != updates_dir || digest.empty() || !vouched.ok() || text::ToLower(*vouched) != digest ||
      FileDigest(staged) != digest) {
    log.Warn("a staged update is not the one that was verified; ignoring it", {{"path", staged}});
    return Removed(marker);
  }

  // Both names are in the program's own folder, which keeps the renames within one folder and the
  // slow copy away from the live path.
  const fs::path fresh = program.string() + ".new";
  const fs::path previous = program.string() + ".previous";
  fs::copy_file(staged, fresh, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(fresh, fs::perms(0755), ec);
  if (ec) return Error::Wrap(Error::New(ec.message()), "writing the new version");
  fs::rename(program, previous, ec);  // a failure here leaves the old file to be replaced
  fs::rename(fresh, program, ec);
  if (ec) {
    std::error_code ignored;
    fs::rename(previous, program, ignored);
    return Error::Wrap(Error::New(ec.message()), "installing the new version");
  }
  // Cleared before the hand-over, as the new program would otherwise meet the same marker at its
  // start.
  if (Error err = Removed(marker)) log.Warn("could not clear the update marker", {{"error", err}});
  if (after == AfterUpdate::kExitForServiceManager) {
    log.Info("update installed; the service manager restarts the service on the new version",
             {{"path", program.string()}});
    // _Exit flushes no stdio buffers and runs no destructors, so buffered output has to be written
    // out here.
    std::fflush(nullptr);
    std::_Exit(kExitForRestart);
  }
  log.Info("update installed; restarting into the new version", {{"path", program.string()}});
  return Error::Wrap(ReplaceProcess(program.string(), args), "starting the new version");
}

}  // namespace corv::platform
