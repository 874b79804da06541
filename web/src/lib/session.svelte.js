// Who is signed in, the menu the server gave them, and signing in and out.
import { api, ApiError } from './api.js';
import { roleCan } from './rules.js';

class Session {
  staff = $state(null);
  navigation = $state([]);
  mustChangePin = $state(false);
  update = $state(null);
  ready = $state(false);
  signingIn = $state(false);
  error = $state(null);

  signedIn = $derived(this.staff !== null);
  role = $derived(this.staff?.role ?? null);

  /** True when the signed-in role is the owner or one of roles. */
  can(...roles) {
    return roleCan(this.role, ...roles);
  }

  /** Reads the session from the server; a failure counts as signed out. Never throws. */
  async load() {
    try {
      const me = await api.me();
      this.staff = me.staff ?? null;
      this.navigation = me.navigation ?? [];
      this.mustChangePin = me.mustChangePin ?? false;
      this.update = me.update ?? null;
    } catch {
      this.staff = null;
      this.navigation = [];
    }
    this.ready = true;
  }

  async #signIn(call) {
    this.signingIn = true;
    this.error = null;
    try {
      await call();
      await this.load();
      return true;
    } catch (err) {
      this.error = err instanceof ApiError ? err.message : 'Could not sign in.';
      return false;
    } finally {
      this.signingIn = false;
    }
  }

  signIn(staffId, pin) {
    return this.#signIn(() => api.signIn(staffId, pin));
  }

  signInWithEmail(email, password) {
    return this.#signIn(() => api.signInWithEmail(email, password));
  }

  async signOut() {
    await api.signOut();
    this.staff = null;
    this.navigation = [];
    this.mustChangePin = false;
  }
}

export const session = new Session();
