import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withQuery } from '../../../web/src/lib/query.js';

test('withQuery encodes each value and leaves out the missing ones', () => {
  const cases = [
    [{}, '/p'],
    [{ a: undefined, b: null }, '/p'],
    [{ q: '' }, '/p?q='],
    [{ page: 0, all: 1, on: true, off: false }, '/p?page=0&all=1&on=true&off=false'],
    // A phone's "+" must reach the server as a plus, a blank as a blank.
    [{ phone: '+91 98450 12345' }, '/p?phone=%2B91%2098450%2012345'],
    [{ q: 'Ravi & Sons=1?#/%' }, '/p?q=Ravi%20%26%20Sons%3D1%3F%23%2F%25'],
    [{ item: 'ಕನ್ನಡ' }, '/p?item=%E0%B2%95%E0%B2%A8%E0%B3%8D%E0%B2%A8%E0%B2%A1'],
    [{ z: 1, a: 2 }, '/p?z=1&a=2']
  ];
  for (const [params, want] of cases) {
    const got = withQuery('/p', params);
    assert.equal(got, want, JSON.stringify(params));
    // What the server reads back is what was given.
    const back = new URL(got, 'http://x').searchParams;
    for (const [name, value] of Object.entries(params)) {
      assert.equal(back.get(name), value == null ? null : String(value), name);
    }
  }
});
