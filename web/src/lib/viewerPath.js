// The address of the report viewer's window of its own: kind "lab" or
// "radiology", the order's or study's id, and the file's number (the first
// viewable one when absent). The drawer opens it in one named window, reused.
import { withQuery } from './query.js';

export const VIEWER_WINDOW = 'corvantile-viewer';

/** The viewer's address for a report and, when given, one of its files. */
export function viewerPath(kind, id, file) {
  return withQuery(`/viewer/${kind}/${id}`, { file: file || undefined });
}
