import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { loadQueue, saveQueue } from '../app/lib/saved_queue.mjs';
import { FAKE_GENERATOR, sleep, startServer, tempDir, test, waitFor } from './helpers.mjs';

const kept = (root) => JSON.parse(fs.readFileSync(path.join(root, 'queue.json'), 'utf8')).jobs.map((job) => job.prompt);
const states = async (server) => (await server.request('GET', '/api/jobs')).json().jobs.map((job) => [job.prompt, job.state]);

async function stopped(server, signal) {
  server.child.kill(signal);
  return server.exited;
}

test('a stop or a crash mid-job loses no job: they come back interrupted and are made from the beginning when resumed', async (t) => {
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    // The first run's generator never finishes; the next run makes the job with the built-in one.
    const record = path.join(tempDir(t), 'record');
    const first = await startServer(t, { H3_BIN: FAKE_GENERATOR, FAKE_RECORD: record });
    await first.makeJob({ prompt: 'hang long', size: '64x64', seed: 1 });
    await first.makeJob({ prompt: 'second', size: '64x64', seed: 2 });
    await first.makeJob({ prompt: 'third', size: '64x64', seed: 3 });
    await waitFor(() => fs.existsSync(record) && fs.readFileSync(record, 'utf8').includes('"helper"'), { seen: first.log });
    assert.deepEqual(kept(first.root), ['hang long', 'second', 'third']);
    assert.deepEqual(await stopped(first, signal), signal === 'SIGTERM' ? { code: 0, signal: null } : { code: null, signal });
    if (signal === 'SIGTERM') assert.match(first.log(), /3 unfinished jobs kept for the next start/);

    const again = await startServer(t, {}, { root: first.root });
    assert.match(again.log(), /3 interrupted jobs from an earlier run/, signal);
    // Nothing starts by itself, and nothing half made is left in the folder.
    await sleep(300);
    assert.deepEqual(await states(again), [['hang long', 'interrupted'], ['second', 'interrupted'], ['third', 'interrupted']], signal);
    assert.deepEqual(fs.readdirSync(again.outputDir), [], signal);

    const [longAgain, second] = (await again.request('GET', '/api/jobs')).json().jobs;
    assert.equal((await again.request('POST', `/api/jobs/${second.id}/discard`)).status, 200);
    const resumed = await again.request('POST', `/api/jobs/${longAgain.id}/resume`);
    assert.deepEqual(resumed.json().jobs.map((job) => job.prompt), ['hang long']);
    assert.equal((await again.jobEnded(longAgain.id)).state, 'done');
    assert.deepEqual(kept(again.root), ['third']);
    assert.equal((await again.request('POST', '/api/jobs/resume')).json().jobs.length, 1);
    await waitFor(async () => (await states(again)).every(([, state]) => state === 'done'));
    assert.deepEqual(kept(again.root), []);
    assert.deepEqual(fs.readdirSync(again.outputDir).sort(), ['hang-long-s1.png', 'third-s3.png'], signal);
    await stopped(again, 'SIGTERM');
    fs.rmSync(first.root, { recursive: true, force: true });
  }
});

// The time-out only keeps a writer that never ends from holding up the run.
test('a kill in the middle of saving leaves the old queue or the new one, never a torn one', { timeout: 60_000 }, async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'queue.json');
  const jobs = (prompt) => Array.from({ length: 400 }, (_, n) => ({ prompt: `${prompt} ${n}`, kind: 'image', width: 64, height: 64, seed: n, createdAt: n }));
  saveQueue(file, jobs('old'));
  const writer = `
    import { saveQueue } from ${JSON.stringify(new URL('../app/lib/saved_queue.mjs', import.meta.url).href)};
    const jobs = ${JSON.stringify(jobs('new'))};
    saveQueue(${JSON.stringify(file)}, jobs);
    process.stdout.write('saving');
    // Every save differs from the one before.
    for (let k = 0; ; k++) saveQueue(${JSON.stringify(file)}, jobs.map((job) => ({ ...job, prompt: job.prompt.replace(/^\\w+/, k) })));`;
  for (let round = 0; round < 12; round++) {
    const child = spawn(process.execPath, ['--input-type=module', '-e', writer], { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((resolve) => child.stdout.once('data', resolve));
    // A save takes some milliseconds: the kills fall at different points of it.
    await sleep(round * 3);
    child.kill('SIGKILL');
    await new Promise((resolve) => child.on('exit', resolve));
    const loaded = loadQueue(file, (line) => assert.fail(line));
    assert.equal(loaded.length, 400);
    assert.equal(new Set(loaded.map((job) => job.prompt.split(' ')[0])).size, 1, 'one save\'s jobs, all of them');
    assert.notEqual(loaded[0].prompt, 'old 0');
    assert.deepEqual(fs.readdirSync(dir), ['queue.json'], 'the killed writer\'s temporary file is cleared');
  }
});

test('a damaged or foreign queue file is set aside and logged, and the server starts all the same', async (t) => {
  const cases = [
    ['not JSON', '{"version": 1, "jobs": [{"prompt": "cut o', /it is not JSON/],
    ['another format', '{"version": 7, "jobs": []}', /not a queue this server wrote/],
    ['a bad job', JSON.stringify({ version: 1, jobs: [{ prompt: 'a', kind: 'image', size: '64x64', seed: 'x' }] }), /job 1: A seed is/],
    ['no job at all', JSON.stringify({ version: 1, jobs: [null] }), /job 1 is not a job/],
  ];
  for (const [what, text, reason] of cases) {
    const dir = tempDir(t);
    const file = path.join(dir, 'queue.json');
    fs.writeFileSync(file, text);
    const lines = [];
    assert.deepEqual(loadQueue(file, (line) => lines.push(line)), [], what);
    assert.match(lines.join('\n'), reason, what);
    const [aside] = fs.readdirSync(dir);
    assert.match(aside, /^queue\.json\.unreadable-/, what);
    assert.equal(fs.readFileSync(path.join(dir, aside), 'utf8'), text, what);
    assert.match(lines[0], new RegExp(`set aside as ${aside}`), what);
  }

  const first = await startServer(t);
  await stopped(first, 'SIGTERM');
  fs.writeFileSync(path.join(first.root, 'queue.json'), '\u0000\u0001garbage');
  const again = await startServer(t, {}, { root: first.root });
  assert.match(again.log(), /the saved queue .*queue\.json could not be read \(it is not JSON\); set aside as queue\.json\.unreadable-/);
  assert.equal((await again.jobEnded((await again.makeJob({ prompt: 'fresh', size: '64x64' })).id)).state, 'done');
  await stopped(again, 'SIGTERM');
});

const tmpfsSkip = (() => {
  if (process.getuid() !== 0) return 'mounting a small tmpfs needs the tests to run as root; the stand-in write failure below runs instead';
  const probe = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-mount-'));
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', probe], { stdio: 'ignore' });
    execFileSync('umount', [probe]);
    return false;
  } catch {
    return 'mount -t tmpfs is not allowed here; the stand-in write failure below runs instead';
  } finally {
    fs.rmdirSync(probe);
  }
})();

/** A small tmpfs of its own for the test, unmounted after it. */
function smallDisk(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-disk-'));
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=256k,mode=0755', 'tmpfs', dir]);
  t.after(() => {
    execFileSync('umount', ['-l', dir]);
    fs.rmdirSync(dir);
  });
  return dir;
}

function fill(dir) {
  const fd = fs.openSync(path.join(dir, 'filler'), 'w');
  try {
    for (;;) fs.writeSync(fd, Buffer.alloc(4096, 1));
  } catch (err) {
    assert.equal(err.code, 'ENOSPC');
  } finally {
    fs.closeSync(fd);
  }
}

const temporaries = (dir) => fs.readdirSync(dir).filter((name) => name.endsWith('.tmp'));

test('with the data folder\'s disk full, a new job is refused with the reason, and the stop line tells what the next start finds', { skip: tmpfsSkip }, async (t) => {
  const disk = smallDisk(t);
  const record = path.join(tempDir(t), 'record');
  const env = { QUILLMERE_DATA_DIR: disk, H3_BIN: FAKE_GENERATOR, FAKE_RECORD: record };
  const first = await startServer(t, env);
  const running = await first.makeJob({ prompt: 'hang on', kind: 'image', seed: 1 });
  const waiting = await first.makeJob({ prompt: 'ok later', kind: 'image', seed: 2 });
  fill(disk);

  for (const [url, body] of [['/api/jobs', { prompt: 'one too many', size: '64x64' }], ['/api/jobs', { prompt: 'and another', kind: 'video' }]]) {
    const refused = await first.request('POST', url, { body });
    assert.equal(refused.status, 507);
    assert.deepEqual(refused.json(), { error: `Not enough space to keep this job: the disk that holds ${disk} is full.` });
  }
  assert.deepEqual((await first.request('GET', '/api/jobs')).json().jobs.map((job) => job.prompt), ['hang on', 'ok later']);
  assert.deepEqual(temporaries(disk), []);
  assert.equal(first.log().match(/couldn't save the queue in .*queue\.json: ENOSPC/g).length, 1, first.log());
  assert.match(first.log(), /POST \/api\/jobs 507 /);

  // Cancelled, yet still in the saved queue: the next start finds both jobs, and the stop line says so.
  assert.equal((await first.request('POST', `/api/jobs/${waiting.id}/cancel`)).status, 200);
  assert.deepEqual(await stopped(first, 'SIGTERM'), { code: 0, signal: null });
  assert.match(first.log(), /couldn't save the queue at the stop \(ENOSPC: .*\); 2 unfinished jobs, as saved before, kept for the next start\n/);
  assert.doesNotMatch(first.log(), /\d unfinished jobs? kept for the next start/);
  assert.deepEqual(temporaries(disk), []);

  const again = await startServer(t, env, { root: first.root });
  assert.deepEqual(await states(again), [['hang on', 'interrupted'], ['ok later', 'interrupted']]);
  assert.equal(running.id, 1);
});

test('a save that fails for want of space removes its temporary, refuses the job, and the next save that works is logged', async (t) => {
  // Jobs that stay unfinished, so that only the requests save the queue.
  const server = await startServer(t, { H3_BIN: FAKE_GENERATOR, FAKE_RECORD: path.join(tempDir(t), 'record') });
  await server.makeJob({ prompt: 'hang kept', seed: 1 });
  // The save's temporary file leads to a device that is always full.
  const temporary = path.join(server.root, `queue.json.${server.child.pid}.tmp`);
  fs.symlinkSync('/dev/full', temporary);
  const refused = await server.request('POST', '/api/jobs', { body: { prompt: 'hang lost', seed: 2 } });
  assert.equal(refused.status, 507);
  assert.equal(refused.json().error, `Not enough space to keep this job: the disk that holds ${server.root} is full.`);
  assert.ok(!fs.existsSync(temporary));
  assert.deepEqual(kept(server.root), ['hang kept']);

  await server.makeJob({ prompt: 'hang after', seed: 3 });
  assert.deepEqual(kept(server.root), ['hang kept', 'hang after']);
  assert.deepEqual((await server.request('GET', '/api/jobs')).json().jobs.map((job) => job.prompt), ['hang kept', 'hang after']);
  assert.match(server.log(), /couldn't save the queue in .*queue\.json: ENOSPC: no space left on device, write\n.*POST \/api\/jobs 507 [^\n]*\n.*the queue is saved again in /);
});
