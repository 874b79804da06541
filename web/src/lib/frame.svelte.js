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
}

/** Called by a layout: the holder its pages fill. */
export function frameHolder() {
  return setContext(KEY, new FrameHolder());
}

/** Called by a page: values gives what the frame shows around it. */
export function pageFrame(values) {
  const holder = getContext(KEY);
  $effect.pre(() => {
    const content = values();
    holder.content = content;
    return () => {
      // The next page may already have put its own values there.
      if (holder.content === content) holder.content = {};
    };
  });
}
