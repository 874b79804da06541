// The colleagues a page offers to pick (a sample collector, say). The
// owner reads the staff list, which every edition keeps; anyone else the
// sign-in list, which the hosted edition leaves empty since it signs in by
// e-mail. A failed read gives nobody.
import { api } from './api.js';

/** Active staff of the given role, in the server's order. */
export async function staffOfRole(role, isOwner) {
  try {
    const list = isOwner ? (await api.staffList()).staff ?? [] : (await api.signInOptions()).staff ?? [];
    return list.filter((s) => s.role === role && s.active !== false);
  } catch {
    return [];
  }
}
