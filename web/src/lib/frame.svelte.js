// What a page hands to the frame its layout draws around it: the app
// frame's title, subtitle and buttons, or the entry frame's width and foot
// line. The layout makes the holder with frameHolder(); the page fills it
// with pageFrame(() => ({ ... })), which follows the values as they change
// and empties the holder when the page goes.
import { getContext, setContext } from 'svelte';

const KEY = Symbol('frame');

class FrameHolder {
  // The showing page's values, replaced whole on each change.
  content = $state.raw({});
  // The page that put them there. Plain, not state: a page's clean-up must
  // see the page that is there now, while state read in a clean-up gives the
  // value from before the change that ended it.
  #owner = null;

  put(owner, content) {
    this.#owner = owner;
    this.content = content;
  }

  // Empties the holder unless another page has filled it since (the next
  // page may come before the last one is gone).
  release(owner) {
    if (this.#owner !== owner) return;
    this.#owner = null;
    this.content = {};
  }
}

/** Called by a layout: the holder its pages fill. */
export function frameHolder() {
  return setContext(KEY, new FrameHolder());
}

/** Called by a page: values gives what the frame shows around it. */
export function pageFrame(values) {
  const holder = getContext(KEY);
  const owner = {};
  $effect.pre(() => {
    holder.put(owner, values());
    return () => holder.release(owner);
  });
}
