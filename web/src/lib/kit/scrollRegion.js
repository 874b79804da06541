// A table wider than its box scrolls sideways inside it. Someone on a
// keyboard reaches the box by Tab and scrolls it with the arrow keys, and a
// screen reader names it, so the box is a focusable region named by its
// card's heading (or its table's caption).
let next = 0;

/** Svelte action for a `.table-scroll` box. */
export function scrollRegion(node) {
  node.tabIndex = 0;
  node.setAttribute('role', 'region');
  if (node.hasAttribute('aria-label') || node.hasAttribute('aria-labelledby')) return;
  const caption = node.querySelector('caption');
  const heading = caption ?? node.closest('section')?.querySelector('h2, h3');
  if (heading) {
    if (!heading.id) heading.id = `scroll-region-${++next}`;
    node.setAttribute('aria-labelledby', heading.id);
  } else {
    node.setAttribute('aria-label', node.querySelector('table')?.getAttribute('aria-label') || 'Table');
  }
}
