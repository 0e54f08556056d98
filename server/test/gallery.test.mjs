import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { randomBytes } from 'node:crypto';
import { brotliDecompressSync, deflateSync, gunzipSync } from 'node:zlib';
import { VIDEO_FPS, VIDEO_FRAMES, makePicture } from '../app/lib/art.mjs';
import { itxtChunk, pngFacts, withMeta } from '../app/lib/metadata.mjs';
import { chunk, crc32 } from '../app/lib/png.mjs';
import { galleryIndex } from '../app/lib/gallery.mjs';
import { encodePng, pngTexts, scalePng } from '../app/lib/thumb_scale.mjs';
import { thumbnailer } from '../app/lib/thumbs.mjs';
import { workerPool } from '../app/lib/worker_pool.mjs';
import { decodeWithPillow, startServer, tempDir, test, waitFor } from './helpers.mjs';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGM8IRfFwMDAxMDAwMDAAAAPmAFE4knAJgAAAABJRU5ErkJggg==', 'base64');

test('thumbnails are small, made once into the freedesktop cache, and kept by the browser', async (t) => {
  const server = await startServer(t);
  // Small jobs, though larger than a thumbnail: the test waits for them to be made.
  const image = await server.jobEnded((await server.makeJob({ prompt: 'wide', kind: 'image', size: '640x360', seed: 1 })).id);
  const video = await server.jobEnded((await server.makeJob({ prompt: 'moving', kind: 'video', size: '288x96', seed: 2 })).id);
  const { items } = (await server.request('GET', '/api/gallery')).json();
  const item = items.find((one) => one.name === image.file);
  const res = await server.request('GET', `/thumbs/${encodeURIComponent(image.file)}?v=${item.modified}`);
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'image/png');
  assert.match(res.headers['cache-control'], /immutable/);
  const original = fs.statSync(path.join(server.outputDir, image.file)).size;
  assert.ok(res.bytes.length < original / 5, `${res.bytes.length} of ${original}`);
  const thumbFile = path.join(server.root, 'thumb.png');
  fs.writeFileSync(thumbFile, res.bytes);
  assert.deepEqual(decodeWithPillow(thumbFile).size, [256, 144]);

  const uri = pathToFileURL(path.join(server.outputDir, image.file)).href;
  const cached = path.join(server.root, 'cache-home/thumbnails/large', `${createHash('md5').update(uri).digest('hex')}.png`);
  const texts = pngTexts(fs.readFileSync(cached));
  assert.equal(texts['Thumb::URI'], uri);
  assert.equal(texts['Thumb::MTime'], String(Math.floor(fs.statSync(path.join(server.outputDir, image.file)).mtimeMs / 1000)));
  // Found in the cache the next time: the kept one is what is served.
  fs.writeFileSync(cached, Buffer.concat([fs.readFileSync(cached)]));
  assert.ok((await server.request('GET', `/thumbs/${encodeURIComponent(image.file)}`)).bytes.equals(fs.readFileSync(cached)));

  // A video's poster: the first frame of the animated PNG, still.
  fs.writeFileSync(thumbFile, (await server.request('GET', `/thumbs/${encodeURIComponent(video.file)}`)).bytes);
  const poster = decodeWithPillow(thumbFile);
  assert.deepEqual([poster.size, poster.animated], [[256, 85], false]);
  assert.equal((await server.request('GET', '/thumbs/missing.png')).status, 404);
});

// An RGB PNG of noise, which takes its time to decode.
function noisyPng(width, height) {
  const rows = randomBytes((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) rows[y * (width * 3 + 1)] = 0;
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([PNG.subarray(0, 8), chunk('IHDR', header), chunk('IDAT', deflateSync(rows, { level: 1 })), chunk('IEND', Buffer.alloc(0))]);
}

test('thumbnails are made on worker threads, no more at once than the pool has, each once however often asked', async (t) => {
  const dir = tempDir(t);
  const big = noisyPng(1500, 1000);
  const files = ['one', 'two', 'three', 'four'].map((name) => path.join(dir, `${name}.png`));
  for (const file of files) fs.writeFileSync(file, big);
  const pool = workerPool(new URL('../app/lib/thumb_worker.mjs', import.meta.url), { size: 2 });
  t.after(() => pool.close());
  let runs = 0;
  const counted = { size: pool.size, run: (...args) => { runs += 1; return pool.run(...args); } };
  const thumbs = thumbnailer({ env: { XDG_CACHE_HOME: dir, HOME: dir }, pool: counted });
  // The server's thread goes round its loop all the while.
  let turns = 0;
  let most = 0;
  let spinning = true;
  const spin = () => {
    turns += 1;
    most = Math.max(most, pool.workers);
    if (spinning) setImmediate(spin);
  };
  spin();
  const made = await Promise.all([...files, files[0]].map((file) => thumbs.thumbnail(file, fs.statSync(file), 'image/png')));
  spinning = false;
  assert.ok(turns > 100, `${turns} turns of the loop while four thumbnails were made`);
  assert.deepEqual([runs, most], [4, 2]);
  assert.ok(made.every((bytes) => bytes.readUInt32BE(16) === 256 && bytes.readUInt32BE(20) === 171));
  assert.ok(made[4].equals(made[0]));
});

test('other formats go to the desktop\'s thumbnailers; without one there is no thumbnail', async (t) => {
  const dir = tempDir(t);
  const script = path.join(dir, 'poster');
  fs.writeFileSync(script, `#!/bin/sh\n# poster IN OUT SIZE\necho "$1 $3" >> ${dir}/calls\nprintf '%s' '${PNG.toString('base64')}' | base64 -d > "$2"\n`, { mode: 0o755 });
  const dataHome = path.join(dir, 'data-home');
  fs.mkdirSync(path.join(dataHome, 'thumbnailers'), { recursive: true });
  fs.writeFileSync(path.join(dataHome, 'thumbnailers', 'poster.thumbnailer'),
    `[Thumbnailer Entry]\nTryExec=${script}\nExec=${script} %i %o %s\nMimeType=video/mp4;\n`);
  const server = await startServer(t, { XDG_DATA_HOME: dataHome });
  fs.writeFileSync(path.join(server.outputDir, 'clip one.mp4'), Buffer.from('000000186674797069736f6d0000020069736f6d69736f32', 'hex'));
  fs.writeFileSync(path.join(server.outputDir, 'clip.webm'), Buffer.from([0x1a, 0x45, 0xdf, 0xa3]));
  const res = await server.request('GET', `/thumbs/${encodeURIComponent('clip one.mp4')}`);
  assert.equal(res.status, 200);
  assert.deepEqual([res.bytes.readUInt32BE(16), res.bytes.readUInt32BE(20)], [2, 2]);
  assert.equal((await server.request('GET', `/thumbs/${encodeURIComponent('clip one.mp4')}`)).status, 200);
  assert.deepEqual(fs.readFileSync(path.join(dir, 'calls'), 'utf8').trim().split('\n'), [`${path.join(server.outputDir, 'clip one.mp4')} 256`]);
  assert.equal((await server.request('GET', '/thumbs/clip.webm')).status, 404);
});

test('the gallery comes in pages that go on from a cursor, sorted by date or name, searched by name and prompt', async (t) => {
  const server = await startServer(t);
  const made = [];
  for (const [n, prompt] of ['a red fox', 'ein Fuchs im Schnee', 'قطة', 'blue sea', 'Red rose'].entries()) {
    const job = await server.jobEnded((await server.makeJob({ prompt, kind: 'image', size: '64x64', seed: n })).id);
    const file = path.join(server.outputDir, job.file);
    fs.utimesSync(file, 1000 + n, 1000 + n);
    made.push(job.file);
  }
  const page = async (query) => (await server.request('GET', `/api/gallery?${query}`)).json();
  const names = (found) => found.items.map((item) => item.name);
  const first = await page('limit=2');
  assert.deepEqual([names(first), first.total, first.more], [[made[4], made[3]], 5, true]);
  const next = await page(`limit=2&after=${encodeURIComponent(first.next)}`);
  assert.deepEqual(names(next), [made[2], made[1]]);
  const last = await page(`limit=2&after=${encodeURIComponent(next.next)}`);
  assert.deepEqual([names(last), last.more], [[made[0]], false]);

  // The folder changes between two pages: the next page goes on after the
  // last item shown, with nothing twice and nothing left out.
  fs.rmSync(path.join(server.outputDir, made[2]));
  fs.copyFileSync(path.join(server.outputDir, made[3]), path.join(server.outputDir, 'newest.png'));
  fs.copyFileSync(path.join(server.outputDir, made[3]), path.join(server.outputDir, 'older.png'));
  fs.utimesSync(path.join(server.outputDir, 'older.png'), 1001.5, 1001.5);
  const changed = await page(`limit=2&after=${encodeURIComponent(first.next)}`);
  assert.deepEqual([names(changed), changed.total], [['older.png', made[1]], 6]);
  // A page shown again up to where it was: through the cursor of its last item.
  assert.deepEqual(names(await page(`limit=200&through=${encodeURIComponent(changed.next)}`)), ['newest.png', made[4], made[3], 'older.png', made[1]]);
  const cut = await page(`limit=2&through=${encodeURIComponent(changed.next)}`);
  assert.deepEqual([names(cut), cut.more], [['newest.png', made[4]], true]);

  const oldest = await page('sort=old&limit=2');
  assert.deepEqual(names(oldest), [made[0], made[1]]);
  assert.deepEqual(names(await page(`sort=old&limit=2&after=${encodeURIComponent(oldest.next)}`)), ['older.png', made[3]]);
  assert.deepEqual(names(await page('sort=name')), ['newest.png', 'older.png', made[0], made[1], made[3], made[4]].sort((a, b) => a.localeCompare(b)));
  const red = await page('q=RED&limit=1');
  assert.deepEqual([names(red), red.total, red.all, red.more], [[made[4]], 2, 6, true]);
  assert.deepEqual(names(await page(`q=RED&limit=1&after=${encodeURIComponent(red.next)}`)), [made[0]]);
  assert.deepEqual(names(await page(`q=${encodeURIComponent('fuchs schnee')}`)), [made[1]]);
  assert.equal((await page('q=nothing')).total, 0);
  for (const cursor of ['nonsense', '12/a/b.png', '1e3/x.png']) {
    assert.equal((await server.request('GET', `/api/gallery?after=${encodeURIComponent(cursor)}`)).status, 400, cursor);
  }

  // Compressed for a browser that takes it, Brotli first; a small answer as it is.
  const plain = await server.request('GET', '/api/gallery');
  for (const [accepted, encoding, unpack] of [['gzip, deflate, br', 'br', brotliDecompressSync], ['gzip', 'gzip', gunzipSync]]) {
    const packed = await server.request('GET', '/api/gallery', { headers: { 'Accept-Encoding': accepted } });
    assert.deepEqual([packed.headers['content-encoding'], packed.headers.vary], [encoding, 'Accept-Encoding']);
    assert.ok(packed.bytes.length < plain.bytes.length / 2);
    // The folder's version is left out: the changes above are counted once
    // they have settled, which may fall between the two requests.
    const { version: _packedVersion, ...unpacked } = JSON.parse(unpack(packed.bytes));
    const { version: _plainVersion, ...expected } = plain.json();
    assert.deepEqual(unpacked, expected);
  }
  assert.equal((await server.request('GET', '/api/gallery?q=nothing', { headers: { 'Accept-Encoding': 'br' } })).headers['content-encoding'], undefined);

  // A file rewritten in place by another program shows what it now is.
  fs.writeFileSync(path.join(server.outputDir, 'older.png'), fs.readFileSync(path.join(server.outputDir, made[4])));
  await waitFor(async () => (await page('q=older')).items[0]?.meta?.prompt === 'Red rose');
});

test('each item comes with what it has and nothing else: its record, a video\'s length; a record set later shows', async (t) => {
  const dir = tempDir(t);
  const signal = new AbortController().signal;
  const meta = { prompt: 'a fox', kind: 'image', width: 2, height: 2, seed: 4, made: 1_700_000_000_123, generator: 'built-in' };
  const clip = { prompt: 'a clip', generator: 'outside' };
  const kept = new Map([[path.join(dir, 'clip.mp4'), clip]]);
  const files = [
    ['made.png', withMeta(PNG, meta), { meta }],
    ['told.png', Buffer.concat([PNG.subarray(0, 33), itxtChunk('Description', 'a sea'), PNG.subarray(33)]), { meta: { prompt: 'a sea' } }],
    ['bare.png', PNG, {}],
    ['moving.png', await makePicture({ kind: 'video', prompt: 'sea', seed: 1, width: 16, height: 16 }, { signal, onProgress() {} }),
      { kind: 'video', duration: VIDEO_FRAMES / VIDEO_FPS }],
    ['clip.mp4', Buffer.from('000000186674797069736f6d', 'hex'), { kind: 'video', meta: clip }],
  ];
  for (const [n, [name, bytes]] of files.entries()) {
    fs.writeFileSync(path.join(dir, name), bytes);
    fs.utimesSync(path.join(dir, name), 1000 + n, 1000.25 + n);
  }
  const gallery = galleryIndex(dir, { records: { get: (file) => kept.get(file) ?? null } });
  t.after(() => gallery.close());
  gallery.watch(() => {});
  const expected = files.map(([name, bytes, has], n) => ({ name, kind: 'image', size: bytes.length, modified: 1_000_250 + n * 1000, ...has }));
  assert.deepEqual((await gallery.page(new URLSearchParams('sort=old'))).items, expected);

  // The index's record changes, the file does not.
  kept.set(path.join(dir, 'clip.mp4'), { prompt: 'another clip', seed: 9 });
  gallery.changed('clip.mp4');
  assert.deepEqual((await gallery.page(new URLSearchParams('sort=old'))).items.at(-1).meta, { prompt: 'another clip', seed: 9 });
});

test('the PNG scaler reads what other programs write: grey, palette, alpha, 16 bits; interlaced goes to a thumbnailer', (t) => {
  const dir = tempDir(t);
  // Pillow writes each kind of PNG: a left half of one colour, a right half of another.
  const script = `
import sys
from PIL import Image
d = sys.argv[1]
def halves(mode, a, b, size=(600, 300)):
    im = Image.new(mode, size, a)
    im.paste(Image.new(mode, (size[0] // 2, size[1]), b), (size[0] // 2, 0))
    return im
halves("RGB", (200, 40, 40), (40, 40, 200)).save(f"{d}/rgb.png")
halves("L", 30, 220).save(f"{d}/grey.png")
halves("RGB", (200, 40, 40), (40, 40, 200)).convert("P", palette=Image.ADAPTIVE, colors=4).save(f"{d}/palette.png")
halves("RGBA", (200, 40, 40, 255), (40, 40, 200, 128)).save(f"{d}/alpha.png")
halves("LA", (30, 255), (220, 255)).save(f"{d}/grey-alpha.png")
halves("I;16", 30 * 257, 220 * 257).save(f"{d}/sixteen.png")
`;
  execFileSync('/usr/bin/python3', ['-c', script, dir]);
  const left = (scaled) => [...scaled.pixels.subarray(0, scaled.channels)];
  const right = (scaled) => [...scaled.pixels.subarray((scaled.width - 1) * scaled.channels, scaled.width * scaled.channels)];
  const scale = (name) => scalePng(fs.readFileSync(path.join(dir, name)), 256);
  const rgb = scale('rgb.png');
  assert.deepEqual([rgb.width, rgb.height, rgb.channels, left(rgb), right(rgb)], [256, 128, 3, [200, 40, 40], [40, 40, 200]]);
  const grey = scale('grey.png');
  assert.deepEqual([left(grey), right(grey)], [[30, 30, 30], [220, 220, 220]]);
  const palette = scale('palette.png');
  assert.deepEqual([left(palette), right(palette)], [[200, 40, 40], [40, 40, 200]]);
  const alpha = scale('alpha.png');
  assert.deepEqual([alpha.channels, left(alpha), right(alpha)], [4, [200, 40, 40, 255], [40, 40, 200, 128]]);
  const greyAlpha = scale('grey-alpha.png');
  assert.deepEqual(left(greyAlpha), [30, 30, 30, 255]);
  const sixteen = scale('sixteen.png');
  assert.deepEqual([left(sixteen), right(sixteen)], [[30, 30, 30], [220, 220, 220]]);
  // Marked interlaced (Adam7), it is left to a thumbnailer.
  const interlaced = Buffer.from(fs.readFileSync(path.join(dir, 'rgb.png')));
  interlaced[28] = 1;
  interlaced.writeUInt32BE(crc32(interlaced.subarray(12, 29)), 29);
  assert.equal(scalePng(interlaced, 256), null);
  // What is encoded is a PNG Pillow reads, of the same size.
  fs.writeFileSync(path.join(dir, 'out.png'), encodePng(alpha.pixels, alpha.width, alpha.height, alpha.channels, { 'Thumb::URI': 'file:///x' }));
  assert.deepEqual(decodeWithPillow(path.join(dir, 'out.png')).size, [256, 128]);
});

test('a PNG\'s facts are read alike through a small window and a large one: records, another tool\'s prompt, a video\'s length', async (t) => {
  const dir = tempDir(t);
  const signal = new AbortController().signal;
  const meta = { prompt: `long ${'word '.repeat(300)}`.trim(), kind: 'video', width: 32, height: 32, seed: 7, generator: 'built-in', made: 5 };
  const video = withMeta(await makePicture({ kind: 'video', prompt: 'sea', seed: 7, width: 32, height: 32 }, { signal, onProgress() {} }), meta);
  const plain = Buffer.concat([PNG.subarray(0, 33), itxtChunk('Description', 'a fox\nSteps: 20'), PNG.subarray(33)]);
  const cases = [
    ['video.png', video, { meta, duration: VIDEO_FRAMES / VIDEO_FPS }],
    ['plain.png', plain, { meta: { prompt: 'a fox' }, duration: null }],
    // Cut within its prompt: the cut text is not taken.
    ['cut.png', video.subarray(0, 200), { meta: null, duration: null }],
  ];
  for (const [name, bytes, expected] of cases) {
    fs.writeFileSync(path.join(dir, name), bytes);
    const fd = fs.openSync(path.join(dir, name), 'r');
    t.after(() => fs.closeSync(fd));
    for (const size of [34, 100, 8192]) assert.deepEqual(await pngFacts(fd, Buffer.alloc(size)), expected, `${name} through ${size} bytes`);
  }
});
