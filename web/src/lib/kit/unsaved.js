// Typed work a page holds and has not saved is not lost to a click on the
// menu, a link, Back or closing the tab: leaving asks first. Call
// keepUnsaved while the page's component is set up.
import { beforeNavigate } from '$app/navigation';

/** The question asked before typed work is left behind. */
export const leaveQuestion = 'What you typed here is not saved. Leave this page and lose it?';

/**
 * Asks before leaving while dirty() is true. Within the app the member
 * answers a confirm; closing the tab or reloading gets the browser's own
 * question (SvelteKit turns a cancelled "leave" into beforeunload's).
 */
export function keepUnsaved(dirty, question = leaveQuestion) {
  beforeNavigate((nav) => {
    if (!dirty()) return;
    if (nav.type === 'leave') {
      nav.cancel();
      return;
    }
    if (!confirm(question)) nav.cancel();
  });
}
