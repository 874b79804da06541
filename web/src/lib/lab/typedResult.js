// A lab result as typed into a result cell, made ready to send: a number
// goes as the value, anything else as text with no value, so what was typed
// is never replaced by null.

/** The number of a typed result, or null when the text is not one. */
export function typedNumber(typed) {
  const s = String(typed ?? '').trim();
  if (s === '' || !/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(s)) return null;
  const n = Number(s);
  return Number.isFinite(n) ? n : null;
}

/** {value, text} of a typed result: the number with empty text, or null and the text. */
export function typedResult(typed) {
  const value = typedNumber(typed);
  return value === null ? { value: null, text: String(typed ?? '').trim() } : { value, text: '' };
}
