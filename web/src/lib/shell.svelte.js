// The shell's shared state: the clinic's branding, the server's build and
// edition, the first-run set-up state and the browser's install offer.
import { api, isUnreachable } from './api.js';
import { accentColour } from './rules.js';
import { setClinicZone } from './format.js';

const DEFAULT_CREDIT = 'Powered by Corvantile · Ombrasen';

class BrandingStore {
  settings = $state(null);
  ready = $state(false);

  name = $derived(this.settings?.identity?.hospitalName || 'Clinic');
  shortName = $derived(this.settings?.identity?.shortName || this.name);
  tagline = $derived(this.settings?.identity?.tagline || '');
  creditLine = $derived(this.settings?.identity?.creditLine || DEFAULT_CREDIT);
  logoUrl = $derived(
    this.settings?.identity?.logoAssetId ? `/api/branding/asset/${this.settings.identity.logoAssetId}` : null
  );

  async load() {
    try {
      this.settings = await api.branding();
      this.apply();
    } catch {
      // keep what we had
    }
    this.ready = true;
  }

  /** Puts the branding on the page: title, font faces, interface font, accent. */
  apply() {
    if (typeof document === 'undefined') return;
    const identity = this.settings?.identity ?? {};
    document.title = this.name;

    if (!document.getElementById('corvantile-fonts')) {
      const link = document.createElement('link');
      link.id = 'corvantile-fonts';
      link.rel = 'stylesheet';
      link.href = '/api/branding/fonts.css';
      document.head.appendChild(link);
    }

    const root = document.documentElement.style;
    const font = identity.interfaceFont || 'mono';
    let family = null;
    if (font === 'system') family = 'var(--font-doc)';
    else if (font === 'noto') family = 'var(--font-noto)';
    else if (font === 'uploaded') {
      const asset = (this.settings?.assets ?? []).find((a) => a.id === identity.interfaceFontId);
      if (asset?.family) family = `'${asset.family}', var(--font-doc)`;
    }
    if (family) root.setProperty('--font-interface', family);
    else root.removeProperty('--font-interface');

    root.setProperty('--color-brand-600', accentColour(identity.accent));
  }
}

class BuildInfo {
  version = $state('');
  edition = $state('');
  label = $derived(this.version ? `Corvantile v${this.version}` : 'Corvantile');

  async load() {
    try {
      const health = await api.health();
      this.version = health.version ?? '';
      this.edition = health.edition ?? '';
      setClinicZone(health);
    } catch {
      // unknown build
    }
  }
}

class SetupStatus {
  needed = $state(false);
  ready = $state(false);
  // The last read got no answer: not ready until the server answers.
  unreachable = $state(false);

  async load() {
    try {
      const state = await api.setupState();
      this.needed = state.completed === false;
    } catch (err) {
      if (isUnreachable(err)) {
        this.unreachable = true;
        return;
      }
      this.needed = false;
    }
    this.unreachable = false;
    this.ready = true;
  }

  done() {
    this.needed = false;
  }
}

class InstallPrompt {
  available = $state(false);
  installed = $state(false);
  secure = $state(false);
  supported = $state(false);
  #offer = null;
  #listening = false;

  listen() {
    if (this.#listening || typeof window === 'undefined') return;
    this.#listening = true;
    this.secure = window.isSecureContext;
    this.installed =
      window.matchMedia?.('(display-mode: standalone)').matches || navigator.standalone === true;
    this.supported = 'onbeforeinstallprompt' in window;
    window.addEventListener('beforeinstallprompt', (event) => {
      event.preventDefault();
      this.#offer = event;
      this.available = true;
    });
    window.addEventListener('appinstalled', () => {
      this.available = false;
      this.installed = true;
      this.#offer = null;
    });
  }

  /** Shows the browser's install prompt: "accepted", "dismissed" or "unavailable". */
  async install() {
    const offer = this.#offer;
    if (!offer) return 'unavailable';
    await offer.prompt();
    const choice = await offer.userChoice;
    this.#offer = null;
    this.available = false;
    return choice.outcome;
  }
}

export const brandingStore = new BrandingStore();
export const buildInfo = new BuildInfo();
export const setupStatus = new SetupStatus();
export const installPrompt = new InstallPrompt();
