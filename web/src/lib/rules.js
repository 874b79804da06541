// Small decisions of the shell and the session, kept free of the browser so
// they can be checked on their own.

/** The four accents a clinic may choose, by name. */
export const accentColours = {
  teal: '#0d7a72',
  indigo: '#4338ca',
  maroon: '#9f1239',
  forest: '#166534'
};

/** The brand colour of an accent name; anything unknown is teal. */
export function accentColour(accent) {
  return Object.hasOwn(accentColours, accent ?? '') ? accentColours[accent] : accentColours.teal;
}

/** A PIN is 4 to 8 decimal digits and nothing else. */
export function pinOk(pin) {
  return /^[0-9]{4,8}$/.test(pin ?? '');
}

/** A password is at least 10 characters. */
export function passwordOk(password) {
  return (password ?? '').length >= 10;
}

/** Whether a staff member of role may do what the given roles may; the owner may do everything. */
export function roleCan(role, ...roles) {
  if (!role) return false;
  if (role === 'owner') return true;
  return roles.includes(role);
}

/** The wait before the next reconnect, given the reconnects since the last open. */
export function reconnectDelay(attempts) {
  return Math.min(10000, 500 * 2 ** attempts);
}

const entryPaths = ['/signin', '/register', '/forgot', '/reset'];

/**
 * Whether opening path should ask the server who is signed in. Nobody can be
 * while the clinic is not set up; on the entry pages and the root a browser
 * that has not seen a session of its own asks nobody and shows the page.
 */
export function sessionWorthAsking({ path, setupNeeded, seenSession }) {
  if (setupNeeded) return false;
  return seenSession || !(entryPaths.includes(path) || path === '/' || path === '/setup');
}

/**
 * Where the shell sends the user, or null to stay.
 * state: {path, sessionReady, setupReady, setupNeeded, signedIn, home}.
 */
export function redirectFor({ path, sessionReady, setupReady, setupNeeded, signedIn, home }) {
  if (!sessionReady || !setupReady) return null;
  if (setupNeeded) return path === '/setup' ? null : '/setup';
  if (signedIn) {
    return entryPaths.includes(path) || path === '/setup' ? home || '/' : null;
  }
  return entryPaths.includes(path) ? null : '/signin';
}

/** A menu link is current on its own path and on every path below it. */
export function isCurrent(path, href) {
  return path === href || path.startsWith(href + '/');
}

/** The update notice's text: "Corvantile 1.4.0 is available — a; b." */
export function updateText(update) {
  const notes = (update?.notes ?? []).slice(0, 2);
  return `Corvantile ${update?.version} is available${notes.length ? ' — ' + notes.join('; ') : ''}.`;
}

/** Whether the update banner shows for this notice, given the version put off. */
export function updateVisible(update, dismissed) {
  return Boolean(update && update.version && update.version !== dismissed);
}

// The roles each signed-in page is for, besides the owner (who may open
// every page), as the server's routes admit them: [pattern, roles], the
// first match deciding; a path no pattern matches is for everyone signed
// in. A page not for the member's role says so without asking the server
// for what it would refuse.
const pageRoles = [
  [/^\/account$/, null],
  [/^\/(accounts|payouts|revenue|tax|referrals|staff|settings)(\/|$)/, []],
  [/^\/dashboard\/doctors$/, ['doctor']],
  [/^\/dashboard(\/|$)/, []],
  [/^\/(appointments|desk)(\/|$)/, ['receptionist']],
  [/^\/billing\/new\//, null],
  [/^\/billing(\/|$)/, ['receptionist']],
  [/^\/reports$/, ['receptionist']],
  [/^\/home-collection$/, ['lab', 'receptionist']],
  [/^\/lab\/sign$/, ['doctor']],
  [/^\/lab(\/|$)/, ['lab']],
  [/^\/radiology(\/|$)/, ['lab', 'doctor', 'receptionist']],
  [/^\/pharmacy(\/|$)/, ['pharmacist']],
  [/^\/(queue|results)(\/|$)/, ['doctor']],
  [/^\/prescriptions(\/|$)/, ['doctor']],
  [/^\/certificates\//, ['doctor', 'receptionist']],
  [/^\/casualty$/, ['doctor', 'nurse']],
  [/^\/(procedures|vitals)(\/|$)/, ['nurse']]
];

/** Whether the signed-in page at path is for a member of role (the owner's is every page). */
export function pageForRole(role, path) {
  if (!role) return false;
  if (role === 'owner') return true;
  const found = pageRoles.find(([pattern]) => pattern.test(path));
  return !found || found[1] === null || found[1].includes(role);
}
