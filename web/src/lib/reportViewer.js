// Opens a lab or radiology report in the viewer window of its own (one named
// window, reused): kind "lab" or "radiology", the order's or study's id, and
// the file's number (the first viewable one when absent).
import { withQuery } from './query.js';

export const VIEWER_WINDOW = 'corvantile-viewer';

/** The viewer's address for a report and, when given, one of its files. */
export function viewerPath(kind, id, file) {
  return withQuery(`/viewer/${kind}/${id}`, { file: file || undefined });
}

export const reportViewer = {
  open(kind, id, file) {
    window.open(viewerPath(kind, id, file), VIEWER_WINDOW);
  }
};
