// A company (payer) account as the account form holds it, and back: the
// credit limit is typed in rupees and stored in paise.
import { rupeesToPaise } from '../format.js';
import { payerCovers } from '../words.js';

/** A new account's form: every cover chosen, active, no limit. */
export function newPayerForm() {
  return {
    id: 0,
    name: '',
    place: '',
    gstin: '',
    address: '',
    email: '',
    phone: '',
    covers: payerCovers.map((c) => c.value),
    active: true,
    limit: ''
  };
}

/** A stored account as a form value; a limit of 0 is no limit (""). */
export function payerToForm(p) {
  return {
    id: p.id,
    name: p.name ?? '',
    place: p.place ?? '',
    gstin: p.gstin ?? '',
    address: p.address ?? '',
    email: p.email ?? '',
    phone: p.phone ?? '',
    covers: [...(p.covers ?? [])],
    active: !!p.active,
    limit: p.creditLimitPaise ? p.creditLimitPaise / 100 : ''
  };
}

/** A form value as the account sent; a blank limit is 0, one that does not read NaN. */
export function formToPayer(f) {
  const { limit, ...rest } = f;
  return { ...rest, creditLimitPaise: rupeesToPaise(limit) };
}

/** Whether the form can be saved: a name and at least one cover. */
export const payerReady = (f) => String(f.name ?? '').trim() !== '' && (f.covers ?? []).length > 0;
