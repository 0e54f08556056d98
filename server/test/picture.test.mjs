import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { VIDEO_FPS, VIDEO_FRAMES, artParams, frameTime, makePicture, renderRows } from '../app/lib/art.mjs';
import { sniffMedia } from '../app/lib/media.mjs';
import { crc32 } from '../app/lib/png.mjs';
import { decodeWithPillow, tempDir, test } from './helpers.mjs';

const make = (spec) => makePicture(spec, { signal: new AbortController().signal, onProgress() {} });

// What the decoder should find in frame n: the same renderer, run outside the encoder.
function expectedFrameHash(spec, n, count) {
  const rgb = Buffer.alloc(spec.width * spec.height * 3);
  renderRows(artParams(spec.prompt, spec.seed), spec.width, spec.height, frameTime(n, count), 0, spec.height, rgb);
  return createHash('sha256').update(rgb).digest('hex');
}

test('the same prompt and seed give the same bytes; another seed or prompt gives others', async () => {
  const spec = { kind: 'image', prompt: 'a lighthouse in a storm', seed: 42, width: 80, height: 48 };
  const first = await make(spec);
  assert.ok(first.equals(await make(spec)));
  assert.ok(!first.equals(await make({ ...spec, seed: 43 })));
  assert.ok(!first.equals(await make({ ...spec, prompt: 'a lighthouse in the sun' })));
  const video = await make({ ...spec, kind: 'video' });
  assert.ok(video.equals(await make({ ...spec, kind: 'video' })));
});

test('a real decoder reads the image and the animated video pixel for pixel', async (t) => {
  const dir = tempDir(t);
  const image = { kind: 'image', prompt: 'red fox at sunset', seed: 7, width: 96, height: 40 };
  const video = { ...image, kind: 'video', width: 40, height: 24 };
  fs.writeFileSync(path.join(dir, 'image.png'), await make(image));
  fs.writeFileSync(path.join(dir, 'video.png'), await make(video));

  const still = decodeWithPillow(path.join(dir, 'image.png'));
  assert.equal(still.format, 'PNG');
  assert.deepEqual(still.size, [96, 40]);
  assert.equal(still.mode, 'RGB');
  assert.equal(still.animated, false);
  assert.deepEqual(still.frames.map((f) => f.sha256), [expectedFrameHash(image, 0, 1)]);

  const moving = decodeWithPillow(path.join(dir, 'video.png'));
  assert.equal(moving.animated, true);
  assert.deepEqual(moving.size, [40, 24]);
  assert.equal(moving.frames.length, VIDEO_FRAMES);
  moving.frames.forEach((frame, n) => {
    assert.equal(frame.sha256, expectedFrameHash(video, n, VIDEO_FRAMES), `frame ${n}`);
    assert.ok(Math.abs(frame.duration - 1000 / VIDEO_FPS) < 1, `frame ${n} lasts ${frame.duration} ms`);
  });
  assert.notEqual(moving.frames[0].sha256, moving.frames[1].sha256);
});

test('making a picture stops when its job is cancelled, and reports progress up to the end', async () => {
  const controller = new AbortController();
  const seen = [];
  const spec = { kind: 'video', prompt: 'waves', seed: 1, width: 64, height: 64 };
  const making = makePicture(spec, {
    signal: controller.signal,
    onProgress: (p) => {
      seen.push(p);
      if (seen.length === 3) controller.abort();
    },
  });
  await assert.rejects(making, { name: 'AbortError' });
  assert.equal(seen.length, 3);

  const all = [];
  await makePicture({ ...spec, kind: 'image' }, { signal: new AbortController().signal, onProgress: (p) => all.push(p) });
  assert.ok(all.every((p, i) => p > 0 && p <= 1 && (i === 0 || p >= all[i - 1])));
});

test('file formats are told by their first bytes', async () => {
  const still = await make({ kind: 'image', prompt: 'x', seed: 1, width: 8, height: 8 });
  const moving = await make({ kind: 'video', prompt: 'x', seed: 1, width: 8, height: 8 });
  const cases = [
    [still, { ext: 'png', kind: 'image' }],
    [moving, { ext: 'png', kind: 'video' }],
    [Buffer.from('ffd8ffe000104a464946', 'hex'), { ext: 'jpg', kind: 'image' }],
    [Buffer.from('RIFF\0\0\0\0WEBPVP8 '), { ext: 'webp', kind: 'image' }],
    [Buffer.from('000000186674797069736f6d00000200', 'hex'), { ext: 'mp4', kind: 'video' }],
    [Buffer.from('0000001466747970717420200000', 'hex'), { ext: 'mov', kind: 'video' }],
    [Buffer.from('1a45dfa39f4286810142f7', 'hex'), { ext: 'webm', kind: 'video' }],
    [Buffer.from('<html><body>hello</body></html>'), null],
    [still.subarray(0, 10), null],
    [Buffer.alloc(0), null],
  ];
  for (const [bytes, expected] of cases) assert.deepEqual(sniffMedia(bytes), expected, bytes.subarray(0, 12).toString('hex'));
});

test('chunk checksums are the standard CRC-32', () => {
  const cases = [
    ['', 0],
    ['123456789', 0xcbf43926],
    ['The quick brown fox jumps over the lazy dog', 0x414fa339],
    ['IEND', 0xae426082],
  ];
  for (const [text, expected] of cases) assert.equal(crc32(Buffer.from(text, 'latin1')), expected, text);
});
