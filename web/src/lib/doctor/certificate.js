// What a certificate form lacks before the server can word it, said the way
// the server says it, so the page asks for a preview only of a form that can
// be worded.

const day = /^\d{4}-\d{2}-\d{2}$/;

/** Why the form {kind, restFrom, restUntil, activity} cannot be worded yet, or ''. */
export function certificateFormProblem(form) {
  if (form.kind === 'medical_leave') {
    if (!day.test(form.restFrom ?? '') || !day.test(form.restUntil ?? '') || form.restUntil < form.restFrom) {
      return 'Medical leave needs the first and last day of rest, the last not before the first.';
    }
  } else if (form.kind === 'fitness_resume') {
    if (!day.test(form.restFrom ?? '')) return 'Fitness to resume needs the day the patient may resume.';
  } else if (form.kind === 'fitness_activity') {
    if (String(form.activity ?? '').trim() === '') return 'Fitness for an activity needs the activity.';
  }
  return '';
}

/** The server's sentence as the page shows it: a capital first letter and a full stop. */
export function asSentence(text) {
  const t = String(text ?? '').trim();
  if (!t) return '';
  const s = t[0].toUpperCase() + t.slice(1);
  return /[.!?]$/.test(s) ? s : `${s}.`;
}
