// Copies the Noto Sans web fonts from their npm packages into static/fonts,
// under the names the client and its service worker use. Nothing is fetched
// at run time: the files are built into the program with the rest of the
// client.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const mods = join(root, 'node_modules');
const out = join(root, 'static', 'fonts');
mkdirSync(out, { recursive: true });

const latin = join(mods, '@fontsource', 'noto-sans', 'files');
const script = (name) =>
  join(mods, '@fontsource-variable', `noto-sans-${name}`, 'files', `noto-sans-${name}-${name}-wght-normal.woff2`);

const files = {
  'noto-sans-regular.woff2': join(latin, 'noto-sans-latin-400-normal.woff2'),
  'noto-sans-bold.woff2': join(latin, 'noto-sans-latin-700-normal.woff2'),
  'noto-sans-tamil.woff2': script('tamil'),
  'noto-sans-telugu.woff2': script('telugu'),
  'noto-sans-kannada.woff2': script('kannada'),
  'noto-sans-devanagari.woff2': script('devanagari'),
  'noto-sans-malayalam.woff2': script('malayalam')
};
// Written only when missing or different, so builds that run side by side
// find the files in place and leave them alone.
function put(name, bytes) {
  const to = join(out, name);
  if (existsSync(to) && readFileSync(to).equals(bytes)) return;
  writeFileSync(to, bytes);
}
for (const [name, from] of Object.entries(files)) put(name, readFileSync(from));

// The fonts are under the SIL Open Font License; its text travels with them.
const licence = readFileSync(join(mods, '@fontsource', 'noto-sans', 'LICENSE'), 'utf8');
put('LICENSE.txt', Buffer.from(licence));
