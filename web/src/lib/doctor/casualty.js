// Casualty case sheets: the case types, which of them are medico-legal, and
// when a medico-legal case still lacks its police intimation.

export const caseTypes = [
  ['accident', 'Road traffic accident'],
  ['poisoning', 'Poisoning'],
  ['assault', 'Assault'],
  ['burns', 'Burns'],
  ['animal_bite', 'Animal bite'],
  ['cardiac', 'Cardiac'],
  ['collapse', 'Collapse'],
  ['other', 'Other']
].map(([value, label]) => ({ value, label }));

const medicoLegal = new Set(['accident', 'poisoning', 'assault', 'burns']);

/** Whether a case type is medico-legal. */
export const isMedicoLegalType = (type) => medicoLegal.has(type);

/** The label of a case type; the type itself when unknown. */
export const caseTypeLabel = (type) => caseTypes.find((t) => t.value === type)?.label ?? type;

/** Whether a medico-legal case lacks its police station, number or intimation. */
export function needsIntimation(c) {
  return Boolean(c?.isMlc) && (!String(c.policeStation ?? '').trim() || !String(c.mlcNumber ?? '').trim() || !c.mlcIntimatedAt);
}
