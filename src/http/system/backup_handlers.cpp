/*
 * Answers the backup requests by calling the backup service and the restore staging, and turns
 * their errors into status codes and messages. The three owner handlers make one call and hand its
 * error to Respond with a callback that writes the success reply. The restore handler parses the
 * upload, then runs the check under a context that WatchClient can cancel from a second thread.
 * Its success reply goes out from inside StageRestore's callback, whose return value decides
 * whether staging goes on. The code after StageRestore therefore writes failures only.
 */
#include "http/system/backup_handlers.h"

#include <chrono>
#include <thread>

#include "auth/setup.h"
#include "base/json.h"
#include "http/multipart.h"
#include "http/reply.h"
#include "service/system/archive.h"
#include "service/system/backup.h"
#include "service/system/restore.h"

namespace corv::http {

Handler BackupInfoHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto info = d->backups->Info(req.ctx, d->config.DBPath());
    d->Respond(res, info.error(), [&] {
      // Counts the connections of the asker's own clinic, where the health check counts the whole
      // hub. Without a hub it is 0, and a request with no clinic is looked up as clinic 0.
      const int64_t clients = d->hub ? static_cast<int64_t>(d->hub->CountIn(ClinicOf(req).value_or(0))) : 0;
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("backup");
        info->WriteJSON(w);
        w.Field("dataDir", d->config.data_dir)
            .Field("clients", clients)
            .Field("version", d->version)
            .Field("edition", config::EditionName(d->config.edition))
            .Field("securePort", d->config.TLSPort())
            .EndObject();
      });
    });
  };
}

Handler RunBackupHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto path = d->backups->Backup(req.ctx, d->config.DBPath(), d->config.data_dir, service::kBackupManual,
                                   MustSession(req)->staff.id);
    d->Respond(res, path.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) { w.BeginObject().Field("path", *path).EndObject(); });
    });
  };
}

Handler SetBackupDirHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    std::string dir;
    if (DecodeBody(req, [&](json::Fields& f) { f.Str("dir", &dir); })) {
      return WriteError(res, 400, "That could not be read.");
    }
    d->Respond(res, d->backups->SetBackupDir(req.ctx, dir), [&] { WriteOK(res); },
               {{auth::ErrFolderNotWritable, "That folder cannot be written to. Is the drive plugged in?"}});
  };
}

namespace {

// Cancels a restore's check once its client no longer waits for the
// answer (the page closed, the connection dropped), looking every 200 ms
// until it goes.
class WatchClient {
 public:
  WatchClient(std::shared_ptr<Exchange> exchange, Canceller cancel) {
    if (!exchange) return;
    // The watcher gets a context of its own, not one derived from the request, so it is the
    // destructor that ends its loop.
    auto [watching, stop] = Ctx().WithCancel();
    stop_ = stop;
    thread_ = std::thread([exchange = std::move(exchange), cancel, watching = watching] {
      // The wait doubles as the pause between looks. A client that leaves 50 ms after one look is
      // noticed about 150 ms later, at the next.
      while (!watching.WaitFor(std::chrono::milliseconds(200))) {
        if (!exchange->Waiting()) return cancel();
      }
    });
  }
  ~WatchClient() {
    // Stopping must come before joining: while the client still waits the loop has no other way
    // out, and the join would hang.
    stop_();
    if (thread_.joinable()) thread_.join();
  }
  WatchClient(const WatchClient&) = delete;
  WatchClient& operator=(const WatchClient&) = delete;

 private:
  Canceller stop_;
  std::thread thread_;
};

}  // namespace

Handler SetupRestoreHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto form = ParseMultipartForm(req);
    if (!form.ok()) return WriteError(res, 400, "That upload could not be read.");
    const FormFile* file = form->File("file");
    if (!file) return WriteError(res, 400, "No backup file was attached.");

    // The answer is the check's outcome, however long the check takes
    // (within the route's own bound): the upload is staged only once the
    // client has been told so, never for one that was answered otherwise
    // or has gone.
    // A large upload arrived in a file: staging takes it over there.
    service::UploadedArchive archive{file->content};
    if (req.body_file) {
      archive.file = req.body_file->path();
      // The content points into the request body, so the distance from the body's start is also
      // its position in the file. With 180 bytes of boundary and part headers before it, the
      // offset is 180.
      archive.offset = static_cast<uint64_t>(file->content.data() - req.Body().data());
    }
    // A child of the request's context: the route's time bound still applies, and cancelling it
    // stops the check alone.
    auto [ctx, cancel] = req.ctx.WithCancel();
    // Run on the spot so that the watcher's scope ends here: its thread is joined before the
    // outcome is read and an error answer written.
    auto m = [&, ctx = ctx, cancel = cancel] {
      WatchClient watch(req.exchange, cancel);
      return service::StageRestore(ctx, d->config.data_dir, archive, [&](const service::ArchiveManifest& m) {
        if (d->restore_checked) d->restore_checked(ctx);
        // The client may have gone or the bound passed during the check. Leaving before the reply
        // is written keeps res free for the 503 or 504 below.
        if (ctx.Done()) return false;
        WriteJSON(res, 200, [&](json::Writer& w) {
          w.BeginObject()
              .Field("clinicName", m.clinic_name)
              .Field("takenAt", service::RFC3339NanoLocal(m.taken_at))
              .Field("files", m.file_count)
              .Field("version", m.version)
              .EndObject();
        });
        // False means the client did not get the answer, and the upload is then not staged.
        // Without an exchange the reply written into res is enough.
        return !req.exchange || req.exchange->Deliver(res);
      });
    }();
    if (m.ok()) return;
    const Error& err = m.error();
    // The bound running out and a cancelled check are told apart here: the first answers 504, the
    // second 503.
    if (err.Is(ErrDeadlineExceeded)) return WriteError(res, 504, kRestoreTooLong);
    if (err.Is(ErrCanceled) || err.Is(service::ErrRestoreUnanswered)) {
      d->logger->Warn("a restore upload was not staged: its client did not hear the answer", {{"error", err}});
      return WriteError(res, 503, kRestoreStopped);
    }
    if (err.Is(service::ErrRestoreFolder) || err.Is(service::ErrRestoreNotSaved)) {
      d->logger->Error("staging a restore", {{"error", err}});
      return WriteError(res, 500,
                        err.Is(service::ErrRestoreFolder) ? "The restore folder could not be prepared."
                                                          : "That backup could not be saved.");
    }
    if (err.Is(service::ErrRestoreBusy)) {
      return WriteError(res, 409, "Another backup is being checked for restoring. Try again once it is done.");
    }
    // Whatever remains is shown in its own words, so a new StageRestore error needs wording fit
    // for the person uploading, or a case above.
    WriteError(res, 400, err.message());
  };
}

}  // namespace corv::http
