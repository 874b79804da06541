// Code 128 in code set B: the symbol values of a text and the bars that draw
// them. Each pattern gives the widths, in modules, of alternating bars and
// spaces, starting with a bar.

const PATTERNS = (
  '212222 222122 222221 121223 121322 131222 122213 122312 132212 221213 ' +
  '221312 231212 112232 122132 122231 113222 123122 123221 223211 221132 ' +
  '221231 213212 223112 312131 311222 321122 321221 312212 322112 322211 ' +
  '212123 212321 232121 111323 131123 131321 112313 132113 132311 211313 ' +
  '231113 231311 112133 112331 132131 113123 113321 133121 313121 211331 ' +
  '231131 213113 213311 213131 311123 311321 331121 312113 312311 332111 ' +
  '314111 221411 431111 111224 111422 121124 121421 141122 141221 112214 ' +
  '112412 122114 122411 142112 142211 241211 221114 413111 241112 134111 ' +
  '111242 121142 121241 114212 124112 124211 411212 421112 421211 212141 ' +
  '214121 412121 111143 111341 131141 114113 114311 411113 411311 113141 ' +
  '114131 311141 411131 211412 211214 211232 2331112'
).split(' ');

export const START_B = 104;
export const STOP = 106;
const QUIET = 10;

/** The pattern of a symbol value, as widths: 104 → [2, 1, 1, 2, 1, 4]. */
export function patternOf(value) {
  return [...PATTERNS[value]].map(Number);
}

/**
 * The symbol values of text in code set B: start, the characters, the check
 * value and stop; null when text is empty or holds a character outside
 * printable ASCII (32 to 126).
 */
export function code128Values(text) {
  const s = String(text ?? '');
  if (s === '') return null;
  const values = [START_B];
  let sum = START_B;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 32 || c > 126) return null;
    values.push(c - 32);
    sum += (c - 32) * (i + 1);
  }
  values.push(sum % 103, STOP);
  return values;
}

/**
 * The drawing of text: {modules, bars: [{x, w}]} in modules, a quiet zone of
 * 10 modules on each side; null when the text has no barcode.
 */
export function code128Bars(text) {
  const values = code128Values(text);
  if (!values) return null;
  const bars = [];
  let x = QUIET;
  for (const v of values) {
    patternOf(v).forEach((w, i) => {
      if (i % 2 === 0) bars.push({ x, w });
      x += w;
    });
  }
  return { modules: x + QUIET, bars };
}
