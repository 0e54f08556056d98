// On its own, in a process of its own: what it measures is V8's young
// generation, which any earlier work in the process would have grown.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import v8 from 'node:v8';
import { galleryIndex } from '../app/lib/gallery.mjs';
import { tempDir, test } from './helpers.mjs';

const PICTURES = 10_000;
const youngSize = () => v8.getHeapSpaceStatistics().find((space) => space.space_name === 'new_space').space_size;

test('a large folder read, sorted and searched leaves V8\'s young generation its size, which grows again after', async (t) => {
  const dir = tempDir(t);
  for (let n = 0; n < PICTURES; n++) fs.closeSync(fs.openSync(path.join(dir, `clip-${n}.mp4`), 'w'));
  const records = { get: (file) => ({ prompt: `a clip of the sea, number ${path.basename(file)}`, seed: 1 + (file.length % 7), made: Date.now() }) };
  const gallery = galleryIndex(dir, { records });
  t.after(() => gallery.close());
  const before = youngSize();
  gallery.watch(() => {});
  for (const query of ['limit=24', 'sort=name&limit=24', 'sort=old&limit=24', 'q=number+clip-7&limit=24']) {
    assert.equal((await gallery.page(new URLSearchParams(query))).all, PICTURES);
  }
  // Nor does what comes after and keeps nothing: the items made last count
  // as survivors at the next collections.
  for (let round = 0; round < 20; round++) {
    for (let n = 0; n < 20_000; n++) JSON.stringify({ round, n });
    await new Promise((resolve) => setImmediate(resolve));
  }
  assert.equal(youngSize(), before);

  // As much kept by other work, a little at a time, grows it as V8 would.
  const kept = [];
  for (let n = 0; n < 4 * PICTURES; n++) {
    kept.push({ name: `clip-${n}.mp4`, prompt: `a clip of the sea, number ${n}`, made: Date.now() + 0.5 });
    if (n % 1000 === 0) await new Promise((resolve) => setImmediate(resolve));
  }
  assert.ok(youngSize() > before, `${youngSize()} bytes after ${kept.length} objects kept, ${before} before`);
});
