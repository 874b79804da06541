// Who is signed in, the menu the server gave them, and signing in and out.
import { api, isUnreachable } from './api.js';
import { roleCan } from './rules.js';
import { submit } from './submit.js';

// Set while this browser holds a session (see seenSession).
const SEEN = 'corvantile.session-seen';

class Session {
  staff = $state(null);
  navigation = $state([]);
  mustChangePin = $state(false);
  update = $state(null);
  // For the owner: a staged restore that could not be applied at the last
  // start (its time, reason and where the backup is kept), or null.
  restoreFailed = $state(null);
  ready = $state(false);
  // The last read got no answer at all: the server or the network is gone,
  // which says nothing about whether anyone is signed in.
  unreachable = $state(false);
  // The sign-in under way, and why the last one failed.
  attempt = $state({ busy: false, error: '' });

  signedIn = $derived(this.staff !== null);
  role = $derived(this.staff?.role ?? null);

  /** True when the signed-in role is the owner or one of roles. */
  can(...roles) {
    return roleCan(this.role, ...roles);
  }

  /** Whether this browser has held a session since it last signed out or was refused. */
  seenSession() {
    try {
      return localStorage.getItem(SEEN) === '1';
    } catch {
      return true;
    }
  }

  #remember(signedIn) {
    try {
      if (signedIn) localStorage.setItem(SEEN, '1');
      else localStorage.removeItem(SEEN);
    } catch {
      // private windows may refuse storage; the server is asked every time then
    }
  }

  /**
   * Reads the session from the server; a refusal counts as signed out. When
   * the server cannot be reached the session stays as it was (not ready on
   * the first read) and `unreachable` says so. With ask false the server is
   * not asked and nobody is signed in. Never throws.
   */
  async load(ask = true) {
    try {
      const me = ask ? await api.me() : {};
      this.staff = me.staff ?? null;
      this.navigation = me.navigation ?? [];
      this.mustChangePin = me.mustChangePin ?? false;
      this.update = me.update ?? null;
      this.restoreFailed = me.restoreFailed ?? null;
    } catch (err) {
      if (isUnreachable(err)) {
        this.unreachable = true;
        return;
      }
      this.staff = null;
      this.navigation = [];
    }
    this.#remember(this.staff !== null);
    this.unreachable = false;
    this.ready = true;
  }

  #signIn(call) {
    return submit(this.attempt, 'Could not sign in.', async () => {
      await call();
      await this.load();
    });
  }

  signIn(staffId, pin) {
    return this.#signIn(() => api.signIn(staffId, pin));
  }

  signInWithEmail(email, password) {
    return this.#signIn(() => api.signInWithEmail(email, password));
  }

  async signOut() {
    await api.signOut();
    this.#remember(false);
    this.staff = null;
    this.navigation = [];
    this.mustChangePin = false;
  }
}

export const session = new Session();
