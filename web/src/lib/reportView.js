// The rules of the report drawer that are not drawing: which tab opens
// first, the words of chips, ranges and trends, and the viewer's zoom steps.

/** Whether a report has something typed or written to show. */
export function hasContent(r) {
  if (r.kind === 'radiology') return r.status === 'reported';
  return (r.values ?? []).length > 0 || Boolean(r.remarks);
}

/** The tab a report opens on: the asked file, else the report, else its first file. */
export function firstTab(r, file) {
  if (file) return `file-${file}`;
  const files = r.files ?? [];
  if (hasContent(r) || files.length === 0) return 'report';
  return `file-${files[0].number}`;
}

/** "Scan 1 · cbc.pdf", "Image 2 · chest.png", "File 3 · notes.docx". */
export function chipText(kind, f) {
  const word = kind === 'lab' ? 'Scan' : f.type === 'image' ? 'Image' : 'File';
  return `${word} ${f.number} · ${f.name}`;
}

const set = (v) => v !== null && v !== undefined;

/** "4 – 11", "above 4", "below 11" or "". */
export function rangeText(v) {
  if (set(v.refLow) && set(v.refHigh)) return `${v.refLow} – ${v.refHigh}`;
  if (set(v.refLow)) return `above ${v.refLow}`;
  if (set(v.refHigh)) return `below ${v.refHigh}`;
  return '';
}

/** "↓ better" / "↑ worse" when trend, value and previous are all there, else ''. */
export function trendText(v) {
  if (!v.trend || !set(v.value) || !set(v.previous)) return '';
  return `${v.value < v.previous ? '↓' : '↑'} ${v.trend}`;
}

/** The file the own window opens: the active one, else the first image, else 1. */
export function windowFile(r, active) {
  if (active) return active.number;
  return (r.files ?? []).find((f) => f.type === 'image')?.number ?? 1;
}

/** Zoom one step in (×1.25, at most 8) or out (÷1.25, at least 1; the pan clears at 1). */
export function stepZoom(look, up) {
  const zoom = up ? Math.min(8, look.zoom * 1.25) : Math.max(1, look.zoom / 1.25);
  return zoom === 1 ? { ...look, zoom, x: 0, y: 0 } : { ...look, zoom };
}

/** Whether a role may use the viewing tools. */
export const mayView = (role) => role !== 'receptionist' && role !== 'pharmacist';
