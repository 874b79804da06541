// A doctor's leave as the leave page shows it.

const partTexts = { day: 'Whole day', morning: 'Morning', evening: 'Evening' };

/** "Whole day", "Morning" or "Evening". */
export function partText(part) {
  return partTexts[part] ?? partTexts.day;
}

/** A leave's dates: one long date, or "{from} – {to}". */
export function leaveRange(leave, longDate) {
  return leave.from === leave.to ? longDate(leave.from) : `${longDate(leave.from)} – ${longDate(leave.to)}`;
}

/** Whether any of the leaves covers the day. */
export function coversToday(leaves, today) {
  return (leaves ?? []).some((l) => l.from <= today && today <= l.to);
}

/**
 * The doctors a waiting patient may be moved to: today's other doctors with
 * a session, those of the given speciality first.
 */
export function movingDoctors(doctors, doctorId, speciality) {
  const others = doctors.filter((d) => d.id !== doctorId && (d.sessions ?? []).length > 0);
  const same = others.filter((d) => speciality && d.speciality === speciality);
  return [...same, ...others.filter((d) => !same.includes(d))];
}
