// The look of one image viewer (zoom, pan, brightness, contrast, invert) and
// how the viewer's gestures change it. Every change gives a new look.

export function freshLook() {
  return { zoom: 1, x: 0, y: 0, brightness: 0, contrast: 0, invert: false };
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

/**
 * A wheel turn over the image: up (deltaY < 0) zooms in by 1.15, down out,
 * within 1 to 8, keeping the point (px, py) from the box's centre in place.
 */
export function wheelLook(look, deltaY, px, py) {
  const zoom = clamp(deltaY < 0 ? look.zoom * 1.15 : look.zoom / 1.15, 1, 8);
  if (zoom === 1) return { ...look, zoom, x: 0, y: 0 };
  const k = zoom / look.zoom;
  return { ...look, zoom, x: px - (px - look.x) * k, y: py - (py - look.y) * k };
}

/**
 * A drag of (dx, dy) pixels from the look at its start. In adjust mode it
 * changes brightness (up brightens) and contrast (right raises); otherwise it
 * pans, and only when zoomed in.
 */
export function dragLook(start, dx, dy, adjust) {
  if (adjust) {
    return {
      ...start,
      brightness: clamp(Math.round(start.brightness - dy / 3), -100, 100),
      contrast: clamp(Math.round(start.contrast + dx / 3), -100, 100)
    };
  }
  if (start.zoom <= 1) return start;
  return { ...start, x: start.x + dx, y: start.y + dy };
}

/** The CSS transform and filter that draw the image under a look. */
export function lookStyle(look) {
  const filter =
    `brightness(${1 + look.brightness / 100}) contrast(${1 + look.contrast / 100})` + (look.invert ? ' invert(1)' : '');
  return `transform: translate(${look.x}px, ${look.y}px) scale(${look.zoom}); filter: ${filter};`;
}
