// The one report drawer of the signed-in frame: pages open a lab result or a
// radiology report in it with reportViewer.open(kind, id, file).
class ReportViewer {
  // null, or {kind: 'lab' | 'radiology', id, file (optional file number)}.
  current = $state(null);

  open(kind, id, file = undefined) {
    this.current = { kind, id, file };
  }

  close() {
    this.current = null;
  }
}

export const reportViewer = new ReportViewer();
