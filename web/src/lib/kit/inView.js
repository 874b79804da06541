// A refusal drawn beside what it refuses is brought into view as it
// appears, however the page was scrolled to reach that spot.
export function inView(node) {
  node.scrollIntoView({ block: 'nearest' });
}
