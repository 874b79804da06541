// The server's build, first-run set-up, backups, updates and the audit.
import { fileForm, get, postJSON, uploadForm, uploadFormWatched } from './core.js';
import { withQuery } from '../query.js';

export default {
  health: () => get('/health'),
  setupState: () => get('/setup'),
  install: (body) => postJSON('/setup/install', body),
  setupLogo: (file) => uploadForm('/api/setup/logo', fileForm(file, { kind: 'logo' }), 'That logo could not be saved.'),
  // onSent(fraction) follows the upload; the check that follows can take
  // minutes, and aborting signal stops it with nothing restored.
  setupRestore: (file, onSent, signal) =>
    uploadFormWatched('/api/setup/restore', fileForm(file), 'That backup could not be read.', onSent, signal,
      'Stopped. Nothing was restored.'),

  system: () => get('/system'),
  runBackup: () => postJSON('/system/backup'),
  setBackupDir: (dir) => postJSON('/system/backup-dir', { dir }),
  updates: () => get('/system/updates'),
  applyUpdate: (path) => postJSON('/system/updates/apply', { path }),
  rollbackUpdate: () => postJSON('/system/updates/rollback'),
  signInAttempts: () => get('/system/sign-ins'),
  recordAccess: (patient) => get(withQuery('/system/record-access', { patient })),
  gateExemptions: () => get('/system/exemptions'),
  checkinSettings: () => get('/settings/checkin'),
  setCheckin: (enabled) => postJSON('/settings/checkin', { enabled })
};
