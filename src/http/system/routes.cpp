/*
 * Binds each system path to its handler, with the group deciding who may call it. Paths in the
 * pub, restore_upload and owner groups are relative to /api, while those in root are served as
 * written.
 */
#include "http/system/routes.h"

#include "http/system/app_handlers.h"
#include "http/system/checkin_handlers.h"
#include "http/system/staff_handlers.h"
#include "http/system/backup_handlers.h"
#include "http/system/system_handlers.h"
#include "http/system/update_handlers.h"

namespace corv::http {

void RegisterSystemRoutes(const Groups& g, const DepsPtr& d) {
  g.pub.Get("/health", HealthHandler(d));
  // The gate refuses before the body is read, so a clinic already set up does not take in an
  // archive of up to 512 MiB.
  g.restore_upload.Post("/setup/restore", SetupRestoreHandler(d),
             {.use = {}, .gates = {BeforeSetup(d, kRestoreRefused)}, .body_limit = kRestoreBodyLimit});
  g.owner.Get("/system", BackupInfoHandler(d));
  g.owner.Post("/system/backup", RunBackupHandler(d));
  g.owner.Post("/system/backup-dir", SetBackupDirHandler(d));
  g.owner.Get("/system/record-access", RecordAccessHandler(d));
  // The check-in handlers use the service without a null test, so their routes must stay inside
  // this condition.
  if (d->checkins) {
    g.owner.Get("/settings/checkin", CheckinSettingsHandler(d));
    g.owner.Post("/settings/checkin", SetCheckinHandler(d));
  }
  if (d->updates) {
    g.owner.Get("/system/updates", UpdatesHandler(d));
    g.owner.Post("/system/updates/apply", ApplyUpdateHandler(d));
    g.owner.Post("/system/updates/rollback", RollbackUpdateHandler(d));
  }
  g.owner.Get("/staff", StaffListHandler(d));
  g.owner.Post("/staff", SaveStaffHandler(d));
  g.owner.Post("/staff/{id}/reset-pin", ResetPinHandler(d));
  g.owner.Post("/staff/{id}/send-password-link", SendPasswordLinkHandler(d));

  // The installable app, at the root of the site.
  g.root.Get("/manifest.webmanifest", ManifestHandler(d));
  // One handler serves both sizes, so they share the drawings it keeps in memory.
  Handler icon = IconHandler(d);
  g.root.Get("/icon-192.png", icon);
  g.root.Get("/icon-512.png", icon);
  g.root.Get("/corvantile-ca.crt", CertificateHandler(d));
}

}  // namespace corv::http
