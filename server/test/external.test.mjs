import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { FAKE_GENERATOR, processGone, startServer, tempDir, test, waitFor } from './helpers.mjs';

function records(file) {
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n').map((line) => JSON.parse(line)) : [];
}

async function startWithFake(t) {
  const record = path.join(tempDir(t), 'record.jsonl');
  const server = await startServer(t, {
    H3_BIN: FAKE_GENERATOR, LTX_BIN: FAKE_GENERATOR, QUILLMERE_GENERATOR_TIMEOUT: '1', FAKE_RECORD: record,
  });
  return { server, record };
}

test('outside generators: success, failure, time-out and unusable output', async (t) => {
  const { server, record } = await startWithFake(t);
  const status = (await server.request('GET', '/api/status')).json();
  assert.deepEqual(status.generators.image, { name: 'fake-generator', external: true });

  const cases = [
    [{ prompt: 'ok image', kind: 'image', size: '64x80', seed: 9 }, 'done', 'ok-image-s9.png'],
    [{ prompt: 'ok video', kind: 'video', size: '128x64', seed: 3 }, 'done', 'ok-video-s3.mp4'],
    [{ prompt: 'fail', kind: 'image' }, 'failed', /^The image generator failed with exit status 3: not enough memory$/],
    [{ prompt: 'hang', kind: 'video' }, 'failed', /^The video generator took longer than 1 s and was stopped\.$/],
    [{ prompt: 'stubborn', kind: 'image' }, 'failed', /took longer than 1 s/],
    [{ prompt: 'junk', kind: 'image' }, 'failed', /^The image generator's output is not an image \(PNG, JPEG or WebP\)\.$/],
    [{ prompt: 'wrongkind', kind: 'video' }, 'failed', /output is not a video/],
    [{ prompt: 'nothing', kind: 'image' }, 'failed', /^The image generator ended without writing its output file\.$/],
    // Done when the generator exits, though a helper it left still holds its output open.
    [{ prompt: 'linger', kind: 'image', seed: 2 }, 'done', 'linger-s2.png'],
    // Read by a strict option parser as the prompt, not as an option of its own.
    [{ prompt: '-ok dashed', kind: 'image', seed: 4 }, 'done', 'ok-dashed-s4.png'],
  ];
  const jobs = [];
  for (const [spec] of cases) jobs.push(await server.makeJob(spec));
  for (const [index, [, state, outcome]] of cases.entries()) {
    const job = await server.jobEnded(jobs[index].id);
    assert.equal(job.state, state, job.prompt);
    if (state === 'done') assert.equal(job.file, outcome);
    else assert.match(job.error, outcome);
  }

  const [image, video] = records(record);
  const output = image.args.find((arg) => arg.startsWith('--output=')).slice('--output='.length);
  assert.deepEqual(image.args, ['--prompt=ok image', '--seed=9', '--width=64', '--height=80', `--output=${output}`]);
  assert.equal(path.dirname(output), server.outputDir);
  assert.match(path.basename(output), /^\./);
  assert.deepEqual(video.args.slice(-2), ['--frames=24', '--fps=12']);
  assert.ok(records(record).some((entry) => entry.args?.[0] === '--prompt=-ok dashed'));

  // Every stopped generator is gone with its helper process, and no partial file is left.
  const pids = records(record).flatMap((entry) => [entry.pid, entry.helper]).filter(Boolean);
  await waitFor(() => pids.every(processGone));
  assert.deepEqual(fs.readdirSync(server.outputDir).sort(), ['linger-s2.png', 'ok-dashed-s4.png', 'ok-image-s9.png', 'ok-video-s3.mp4']);
});

test('cancelling a job stops its generator and everything it started', async (t) => {
  const { server, record } = await startWithFake(t);
  const job = await server.makeJob({ prompt: 'hang on', kind: 'image' });
  const { pid, helper } = await waitFor(() => records(record).find((entry) => entry.helper), { seen: server.log });
  const cancel = await server.request('POST', `/api/jobs/${job.id}/cancel`);
  assert.equal(cancel.status, 200);
  assert.equal((await server.jobEnded(job.id)).state, 'cancelled');
  await waitFor(() => processGone(pid) && processGone(helper));
  assert.deepEqual(fs.readdirSync(server.outputDir), []);
  assert.match(server.log(), /job 1 cancelled image \S+ seed \d+ fake-generator \d+ms\n/);
});

test('a generator that cannot be started fails its job with the reason', async (t) => {
  const server = await startServer(t, { H3_BIN: path.join(tempDir(t), 'missing-generator') });
  const job = await server.jobEnded((await server.makeJob({ prompt: 'anything' })).id);
  assert.equal(job.state, 'failed');
  assert.match(job.error, /^Couldn't start the image generator .*missing-generator: .*ENOENT/);
});

test('a generator time-out or launcher id that cannot be used is logged and the default used', async (t) => {
  const cases = [
    // More than a timer holds, no end at all, and less than a generator can start in.
    ['3000000', '0'],
    ['Infinity', '-12'],
    ['0.001', 'launcher'],
  ];
  for (const [timeout, parent] of cases) {
    const server = await startServer(t, {
      H3_BIN: FAKE_GENERATOR, FAKE_RECORD: path.join(tempDir(t), 'record.jsonl'),
      QUILLMERE_GENERATOR_TIMEOUT: timeout, QUILLMERE_PARENT_PID: parent,
    });
    const log = server.log();
    assert.ok(log.includes(`QUILLMERE_GENERATOR_TIMEOUT "${timeout}" is not a number of seconds from 1 to 604800; using 1800\n`), log);
    assert.ok(log.includes(`QUILLMERE_PARENT_PID "${parent}" is not a process id;`), log);
    const job = await server.jobEnded((await server.makeJob({ prompt: 'ok in time', kind: 'image', seed: 1 })).id);
    assert.equal(job.state, 'done', `${timeout}: ${job.error}`);
  }
});
