#include "app/entry.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "base/embed.h"
#include "config/config.h"
#include "platform/platform.h"
#include "platform/staged_update.h"
#include "service/system/restore.h"

#ifdef CORV_WEB_ASSETS
CORV_EMBED_SET(web)
#endif

namespace corv::app {

namespace {

// The version written into the executable where a tool reading its bytes
// finds it (scripts/sign-update): the prefix and kVersion, then a NUL.
constexpr std::string_view kVersionMarkPrefix = "corvantile-program-version:";
constexpr size_t kVersionMarkSize = kVersionMarkPrefix.size() + std::string_view(kVersion).size() + 1;
constexpr std::array<char, kVersionMarkSize> VersionMark() {
  std::array<char, kVersionMarkSize> out{};
  size_t at = 0;
  for (char c : kVersionMarkPrefix) out[at++] = c;
  for (char c : std::string_view(kVersion)) out[at++] = c;
  return out;
}
[[gnu::used]] constexpr std::array<char, kVersionMarkSize> kVersionMark = VersionMark();

// The web client linked into the executable, when the build made one.
const EmbeddedSet* WebAssets() {
#ifdef CORV_WEB_ASSETS
  return &embedded::web();
#else
  return nullptr;
#endif
}

}  // namespace

Error Serve(const Ctx& ctx, const std::shared_ptr<Logger>& log, const Start& start) {
  auto cfg = config::Load();
  if (!cfg.ok()) return cfg.error();
  const auto after = start.under_service ? platform::AfterUpdate::kExitForServiceManager
                                         : platform::AfterUpdate::kReplaceProcess;
  if (Error err = platform::ApplyPendingUpdate(cfg->data_dir, *log, start.program, start.args, after,
                                                CheckStagedManifest)) {
    log->Error("could not install a staged update; continuing on the current version", {{"error", err}});
  }
  std::string set_aside;
  std::error_code ec;
  const bool restoring = std::filesystem::exists(service::StagedRestorePath(cfg->data_dir), ec);
  // A restore that fails is logged, kept and recorded for the owner there.
  // One whose swap could not be finished leaves the clinic in two folders:
  // opening the data folder then would make an empty clinic.
  Error applied = service::ApplyPendingRestore(cfg->data_dir, *log, &set_aside);
  if (applied.Is(service::ErrSwapUnfinished)) return applied;
  const bool restored = !applied && (restoring || !set_aside.empty());
  if (restored && start.under_service && start.platform) {
    if (Error err = start.platform->ProtectDataFolder(cfg->data_dir)) {
      log->Error("the restored data folder could not be protected", {{"error", err}});
    }
  }
  auto opened = App::New(ctx, log, *cfg, WebAssets());
  if (!opened.ok() && !set_aside.empty()) {
    // The restored clinic cannot start: the clinic as it was before the
    // restore is put back (and the owner told), and started instead.
    auto failed = service::PutBackSetAside(cfg->data_dir, set_aside, opened.error(), Clock::System(), *log);
    if (!failed.ok()) {
      log->Error("the restored backup could not be opened, and the previous clinic could not be put back",
                 {{"error", opened.error()}, {"putBack", failed.error()}, {"previousDataKeptAt", set_aside}});
      return opened.error();
    }
    opened = App::New(ctx, log, *cfg, WebAssets());
  }
  if (!opened.ok()) return opened.error();
  std::unique_ptr<App> app = std::move(*opened);
  Error err = app->Serve(ctx);
  app->Close();
  return err;
}

namespace {

// The console ending of the installer roles.
int Finish(const Error& err) {
  if (err) {
    std::printf("\nCorvantile could not be installed: %s\n", err.message().c_str());
    std::printf("Ask Ombrasen: support@corvantile.in. Press Enter to close.\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(8));
  return 0;
}

// The root context of the foreground server: it ends on the first SIGINT or
// SIGTERM. The signals stay blocked (and so absorbed) until the program
// ends, so a second Ctrl+C cannot cut the shutdown short.
class SignalWatch {
 public:
  SignalWatch() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR2);  // how the watcher is told to stop
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    auto [ctx, cancel] = Ctx::Background().WithCancel();
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] {
      while (true) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (sig == SIGUSR2) {
          if (stopping_) return;
          continue;
        }
        cancel_();
      }
    });
  }
  ~SignalWatch() {
    stopping_ = true;
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }
  const Ctx& ctx() const { return ctx_; }

 private:
  sigset_t set_;
  Ctx ctx_;
  Canceller cancel_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

}  // namespace

int Main(const std::vector<std::string>& args) {
  auto plat = platform::Native();
  const Start start{plat->OwnExecutable(), args, false};
  switch (platform::DecideRole(args, *plat, platform::Developing())) {
    case platform::RoleKind::Service:
      return plat->RunService([&](const Ctx& ctx, const std::shared_ptr<Logger>& log) {
        return Serve(ctx, log, Start{start.program, start.args, true, plat.get()});
      });
    case platform::RoleKind::Install: return Finish(plat->Install());
    case platform::RoleKind::Uninstall: return Finish(plat->Uninstall());
    case platform::RoleKind::OpenInstalled:
      std::printf("Corvantile is installed and running. Opening it in the browser\xE2\x80\xA6\n");
      std::fflush(stdout);
      plat->OpenBrowser("http://localhost:8080");
      std::this_thread::sleep_for(std::chrono::seconds(2));
      return 0;
    case platform::RoleKind::SelfInstall: {
      auto handed_over = plat->SelfInstall();
      if (!handed_over.ok()) return Finish(handed_over.error());
      return *handed_over ? 0 : Finish(Error());
    }
    case platform::RoleKind::Foreground: break;
  }

  auto log = std::make_shared<Logger>();
  int status = 0;
  {
    SignalWatch watch;
    Error err = Serve(watch.ctx(), log, start);
    if (err) {
      log->Error("Corvantile could not start", {{"error", err}});
      status = 1;
    }
  }
  return status;
}

}  // namespace corv::app
