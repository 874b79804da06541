// A document printed on a letterhead (prescription, certificate): loads the
// document with the chosen letterhead (none at first, so the server picks the
// clinic's default) and the clinic's letterheads to choose from.
import { tick } from 'svelte';
import { api } from './api.js';
import { failureText } from './submit.js';

let printWanted = '';

/**
 * Asks the document page opened next at path ("/prescriptions/12") to print
 * itself once its document has loaded: "Print & close" and "Issue & print"
 * print, they do not only open the page.
 */
export function printOnOpen(path) {
  printWanted = path;
}

export class DocumentPage {
  doc = $state(null);
  letterheads = $state([]);
  error = $state('');
  #load;
  #fallback;
  #letterhead = undefined;

  /** load(letterheadId or undefined) fetches the document; fallback is the page's failure sentence. */
  constructor(load, fallback) {
    this.#load = load;
    this.#fallback = fallback;
  }

  async open() {
    await this.#fetch();
    if (printWanted && printWanted === window.location.pathname) {
      printWanted = '';
      if (this.doc) {
        await tick();
        window.print();
      }
    }
    try {
      this.letterheads = (await api.branding()).letterheads ?? [];
    } catch {
      // only the document's own letterhead is offered
    }
  }

  async choose(id) {
    this.#letterhead = id;
    await this.#fetch();
  }

  async reload() {
    await this.#fetch();
  }

  async #fetch() {
    try {
      this.doc = await this.#load(this.#letterhead);
      this.error = '';
    } catch (err) {
      this.error = failureText(err, this.#fallback);
    }
  }
}
