// The server's build, first-run set-up, backups, updates and the audit.
import { fileForm, get, postJSON, uploadForm } from './core.js';
import { withQuery } from '../query.js';

export default {
  health: () => get('/health'),
  setupState: () => get('/setup'),
  install: (body) => postJSON('/setup/install', body),
  setupLogo: (file) => uploadForm('/api/setup/logo', fileForm(file, { kind: 'logo' }), 'That logo could not be saved.'),
  setupRestore: (file) => uploadForm('/api/setup/restore', fileForm(file), 'That backup could not be read.'),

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
