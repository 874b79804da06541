#include "http/system/backup_handlers.h"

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

Handler SetupRestoreHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto form = ParseMultipartForm(req);
    if (!form.ok()) return WriteError(res, 400, "That upload could not be read.");
    const FormFile* file = form->File("file");
    if (!file) return WriteError(res, 400, "No backup file was attached.");

    auto m = service::StageRestore(d->config.data_dir, file->content);
    if (!m.ok()) {
      const Error& err = m.error();
      if (err.Is(service::ErrRestoreFolder) || err.Is(service::ErrRestoreNotSaved)) {
        d->logger->Error("staging a restore", {{"error", err}});
        return WriteError(res, 500,
                          err.Is(service::ErrRestoreFolder) ? "The restore folder could not be prepared."
                                                            : "That backup could not be saved.");
      }
      if (err.Is(service::ErrRestoreBusy)) {
        return WriteError(res, 409, "Another backup is being checked for restoring. Try again once it is done.");
      }
      return WriteError(res, 400, err.message());
    }
    WriteJSON(res, 200, [&](json::Writer& w) {
      w.BeginObject()
          .Field("clinicName", m->clinic_name)
          .Field("takenAt", service::RFC3339NanoLocal(m->taken_at))
          .Field("files", m->file_count)
          .Field("version", m->version)
          .EndObject();
    });
  };
}

}  // namespace corv::http
