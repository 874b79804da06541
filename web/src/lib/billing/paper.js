// The paper bills are reprinted on, "80mm" (the default) or "a4", kept in
// the browser for the queue and the list of all bills alike.

export const PAPER_KEY = 'corvantile.paper';

/** The paper of a stored value; anything but "a4" counts as "80mm". */
export function paperChoice(stored) {
  return stored === 'a4' ? 'a4' : '80mm';
}

/** The reprint link of a bill on that paper. */
export function reprintLink(invoiceId, paper) {
  return `/api/print/invoice/${invoiceId}.pdf${paper === 'a4' ? '?paper=a4' : ''}`;
}

/** The paper this browser keeps. */
export function storedPaper() {
  try {
    return paperChoice(localStorage.getItem(PAPER_KEY));
  } catch {
    return '80mm';
  }
}

/** Keeps the paper for the next visit; a browser that refuses keeps it for this page only. */
export function keepPaper(paper) {
  try {
    localStorage.setItem(PAPER_KEY, paperChoice(paper));
  } catch {
    // not kept
  }
}
