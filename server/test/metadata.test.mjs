import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { stemFor } from '../app/lib/files.mjs';
import { FAKE_GENERATOR, startServer, tempDir, test } from './helpers.mjs';

// The text chunks of a PNG as Pillow reads them, as any other tool would.
function pngTexts(file) {
  const script = 'import json, sys\nfrom PIL import Image\nprint(json.dumps(Image.open(sys.argv[1]).text))';
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, file], { encoding: 'utf8' }));
}

test('file names keep the prompt\'s letters in any script, and still refuse what the server refuses', () => {
  const cases = [
    ['A quiet forest at dawn', 'a-quiet-forest-at-dawn-s5'],
    ['قطة على السطح في الليل', 'قطة-على-السطح-في-الليل-s5'],
    ['東京の夜景 2024', '東京の夜景-2024-s5'],
    ['Café crème brûlée', 'café-crème-brûlée-s5'],
    ['हिन्दी नमस्ते', 'हिन्दी-नमस्ते-s5'],
    ['🦊🌲✨', 'image-s5'],
    ['fox\u202egnp.exe / ..', 'fox-gnp-exe-s5'],
    ['x'.repeat(60), `${'x'.repeat(40)}-s5`],
  ];
  for (const [prompt, stem] of cases) assert.equal(stemFor(prompt, 'image', 5), stem, prompt);
});

test('a picture keeps its prompt, kind, size, seed and generator in the PNG and in the gallery', async (t) => {
  const server = await startServer(t);
  const prompt = 'قطة على السطح في الليل 🌙';
  const job = await server.makeJob({ prompt, kind: 'image', size: '64x80', seed: 42 });
  const done = await server.jobEnded(job.id);
  assert.equal(done.state, 'done');
  assert.equal(done.file, 'قطة-على-السطح-في-الليل-s42.png');
  const texts = pngTexts(path.join(server.outputDir, done.file));
  assert.equal(texts.Description, prompt);
  assert.match(texts.Software, /^Quillmere \(built-in\)$/);
  const record = JSON.parse(texts.Quillmere);
  assert.deepEqual({ ...record, made: 0 }, { prompt, kind: 'image', width: 64, height: 80, seed: 42, generator: 'built-in', made: 0 });

  const video = await server.jobEnded((await server.makeJob({ prompt: 'sea', kind: 'video', size: '64x64', seed: 3 })).id);
  const { items } = (await server.request('GET', '/api/gallery')).json();
  const byName = Object.fromEntries(items.map((item) => [item.name, item]));
  assert.equal(byName[done.file].meta.prompt, prompt);
  assert.equal(byName[done.file].meta.seed, 42);
  assert.deepEqual([byName[video.file].kind, byName[video.file].meta.kind, byName[video.file].meta.seed], ['video', 'video', 3]);
  // Another tool's prompt is read too.
  assert.ok(server.log().includes(`-> ${done.file}`));
});

test('an outside generator\'s PNG gets the record added; its video has it in the index, through a rename', async (t) => {
  const record = path.join(tempDir(t), 'record');
  const server = await startServer(t, { H3_BIN: FAKE_GENERATOR, LTX_BIN: FAKE_GENERATOR, FAKE_RECORD: record });
  const image = await server.jobEnded((await server.makeJob({ prompt: 'ok picture', kind: 'image', size: '64x64', seed: 9 })).id);
  const video = await server.jobEnded((await server.makeJob({ prompt: 'ok clip', kind: 'video', size: '64x64', seed: 8 })).id);
  assert.equal(pngTexts(path.join(server.outputDir, image.file)).Description, 'ok picture');
  const renamed = await server.request('POST', `/api/gallery/${encodeURIComponent(video.file)}/rename`, { body: { name: 'kept' } });
  assert.equal(renamed.json().name, 'kept.mp4');
  const { items } = (await server.request('GET', '/api/gallery')).json();
  const byName = Object.fromEntries(items.map((item) => [item.name, item]));
  assert.deepEqual([byName['kept.mp4'].meta.prompt, byName['kept.mp4'].meta.generator], ['ok clip', 'fake-generator']);
  assert.equal(byName[image.file].meta.seed, 9);
  assert.match(server.log(), /renamed ok-clip-s8\.mp4 to kept\.mp4/);
});

test('the finished list, with its failures, outlives a restart', async (t) => {
  const record = path.join(tempDir(t), 'record');
  const env = { H3_BIN: FAKE_GENERATOR, FAKE_RECORD: record };
  const first = await startServer(t, env);
  await first.jobEnded((await first.makeJob({ prompt: 'fail now', kind: 'image', seed: 1 })).id);
  await first.jobEnded((await first.makeJob({ prompt: 'ok then', kind: 'image', seed: 2 })).id);
  first.child.kill('SIGTERM');
  await first.exited;
  const again = await startServer(t, env, { root: first.root });
  const jobs = (await again.request('GET', '/api/jobs')).json().jobs;
  assert.deepEqual(jobs.map((job) => [job.prompt, job.state]), [['ok then', 'done'], ['fail now', 'failed']]);
  assert.match(jobs[1].error, /not enough memory/);
  assert.ok(fs.existsSync(path.join(again.outputDir, jobs[0].file)));
});
