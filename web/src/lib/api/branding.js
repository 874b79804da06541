// The clinic's identity, letterheads and uploaded assets (logo, fonts,
// signatures).
import { fileForm, get, postForm, postJSON } from './core.js';

export default {
  branding: () => get('/branding'),
  saveIdentity: (body) => postJSON('/branding/identity', body),
  saveLetterhead: (body) => postJSON('/branding/letterheads', body),
  deleteAsset: (id) => postJSON(`/branding/asset/${id}/delete`),
  uploadAsset: (kind, file, staffId) => postForm('/branding/assets', fileForm(file, { kind, staffId }))
};
