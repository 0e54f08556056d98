import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { FAKE_GENERATOR, processGone, sleep, startServer, tempDir, test, waitFor } from './helpers.mjs';

function records(file) {
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n').map((line) => JSON.parse(line)) : [];
}

async function startWithFake(t, { record = path.join(tempDir(t), 'record.jsonl'), timeout = '1800' } = {}) {
  const server = await startServer(t, {
    H3_BIN: FAKE_GENERATOR, LTX_BIN: FAKE_GENERATOR, QUILLMERE_GENERATOR_TIMEOUT: timeout, FAKE_RECORD: record,
  });
  return { server, record };
}

test('outside generators: success, failure, time-out and unusable output', async (t) => {
  const { server, record } = await startWithFake(t);
  // The time-outs on a server of their own: a second is too short to bound a generator's start on a loaded machine.
  const { server: impatient } = await startWithFake(t, { record, timeout: '1' });
  const status = (await server.request('GET', '/api/status')).json();
  assert.deepEqual(status.generators.image, { name: 'fake-generator', external: true });

  const cases = [
    [server, { prompt: 'ok image', kind: 'image', size: '64x80', seed: 9 }, 'done', 'ok-image-s9.png'],
    [server, { prompt: 'ok video', kind: 'video', size: '128x64', seed: 3 }, 'done', 'ok-video-s3.mp4'],
    [server, { prompt: 'fail', kind: 'image' }, 'failed', /^The image generator failed with exit status 3: not enough memory$/],
    [impatient, { prompt: 'hang', kind: 'video' }, 'failed', /^The video generator took longer than 1 s and was stopped\.$/],
    [impatient, { prompt: 'stubborn', kind: 'image' }, 'failed', /took longer than 1 s/],
    [server, { prompt: 'junk', kind: 'image' }, 'failed', /^The image generator's output is not an image \(PNG, JPEG or WebP\)\.$/],
    [server, { prompt: 'wrongkind', kind: 'video' }, 'failed', /output is not a video/],
    [server, { prompt: 'nothing', kind: 'image' }, 'failed', /^The image generator ended without writing its output file\.$/],
    // Done when the generator exits, though a helper it left still holds its output open.
    [server, { prompt: 'linger', kind: 'image', seed: 2 }, 'done', 'linger-s2.png'],
    // Read by a strict option parser as the prompt, not as an option of its own.
    [server, { prompt: '-ok dashed', kind: 'image', seed: 4 }, 'done', 'ok-dashed-s4.png'],
  ];
  const jobs = [];
  for (const [on, spec] of cases) jobs.push(await on.makeJob(spec));
  for (const [index, [on, , state, outcome]] of cases.entries()) {
    const job = await on.jobEnded(jobs[index].id);
    assert.equal(job.state, state, `${job.prompt}: ${job.error}`);
    if (state === 'done') assert.equal(job.file, outcome);
    else assert.match(job.error, outcome);
  }

  const [image, video] = ['ok image', 'ok video'].map((prompt) => records(record).find((entry) => entry.args?.[0] === `--prompt=${prompt}`));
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
  assert.deepEqual(fs.readdirSync(impatient.outputDir), []);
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
  await waitFor(() => !fs.existsSync(path.join(server.root, 'generators.json')));
});

// A process's group and start time, as the kernel gives them.
function stat(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return { state: fields[0], group: Number(fields[3 - 1]), start: fields[19] };
}

const bootId = () => fs.readFileSync('/proc/sys/kernel/random/boot_id', 'utf8').trim();

test('a generator left running by a server killed with SIGKILL is ended by the next start, before it listens', async (t) => {
  const record = path.join(tempDir(t), 'record.jsonl');
  const env = { H3_BIN: FAKE_GENERATOR, FAKE_RECORD: record };
  const first = await startServer(t, env);
  await first.makeJob({ prompt: 'hang on', kind: 'image' });
  const { pid, helper } = await waitFor(() => records(record).find((entry) => entry.helper), { seen: first.log });
  t.after(() => processGone(pid) || process.kill(-pid, 'SIGKILL'));
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(first.root, 'generators.json'), 'utf8')), { boot: bootId(), groups: [{ pid, start: stat(pid).start }] });
  first.child.kill('SIGKILL');
  await first.exited;
  await sleep(300);
  assert.ok(!processGone(pid) && !processGone(helper), 'nothing else ends the group');

  const again = await startServer(t, env, { root: first.root });
  assert.ok(processGone(pid) && processGone(helper));
  assert.match(again.log(), new RegExp(`ended process group ${pid}, an outside generator an earlier run left running\n[^]* listening on `));
  assert.ok(!fs.existsSync(path.join(first.root, 'generators.json')));
});

test('a recorded group is ended only while it is still the one that was started', async (t) => {
  const root = tempDir(t);
  const members = (pid) => fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).filter((name) => {
    try {
      const one = stat(name);
      return one.group === pid && one.state !== 'Z';
    } catch {
      return false;
    }
  }).map(Number);
  // A sleeper in a group of its own, as a generator is started; with leaderGone, the leader has exited and left it.
  const group = async (leaderGone) => {
    const child = spawn('sh', ['-c', leaderGone ? 'sleep 60 & exit 0' : 'exec sleep 60'], { detached: true, stdio: 'ignore' });
    const { start } = stat(child.pid);
    t.after(() => processGone(child.pid) && members(child.pid).length === 0 || process.kill(-child.pid, 'SIGKILL'));
    await waitFor(() => members(child.pid).length === 1 && (members(child.pid)[0] === child.pid) !== leaderGone);
    return { pid: child.pid, start };
  };
  // [what, the group, its record entry, whether it is ended]
  const cases = [
    ['its leader, started when recorded', await group(false), (g) => ({ pid: g.pid, start: g.start }), true],
    ['another process under the same id', await group(false), (g) => ({ pid: g.pid, start: String(Number(g.start) - 1) }), false],
    ['its leader gone, members started after it', await group(true), (g) => ({ pid: g.pid, start: g.start }), true],
    ['its leader gone, members started before the record says', await group(true), (g) => ({ pid: g.pid, start: String(Number(g.start) + 1_000_000) }), false],
  ];
  fs.writeFileSync(path.join(root, 'generators.json'), JSON.stringify({ boot: bootId(), groups: cases.map(([, made, entry]) => entry(made)) }));
  const server = await startServer(t, {}, { root });
  for (const [what, made, , ended] of cases) {
    assert.equal(members(made.pid).length === 0, ended, what);
    assert.equal(server.log().includes(`ended process group ${made.pid},`), ended, what);
  }

  // From another boot, no process is the one recorded.
  const other = await group(false);
  fs.writeFileSync(path.join(root, 'generators.json'), JSON.stringify({ boot: 'another', groups: [{ pid: other.pid, start: other.start }] }));
  const again = await startServer(t, {}, { root });
  assert.equal(members(other.pid).length, 1);
  assert.doesNotMatch(again.log(), /ended process group/);
});

test('a generator that cannot be started, or recorded, fails its job with the reason', async (t) => {
  const server = await startServer(t, { H3_BIN: path.join(tempDir(t), 'missing-generator') });
  const job = await server.jobEnded((await server.makeJob({ prompt: 'anything' })).id);
  assert.equal(job.state, 'failed');
  assert.match(job.error, /^Couldn't start the image generator .*missing-generator: .*ENOENT/);

  // One that could not be recorded would outlive a crash unknown: it is stopped at once.
  const { server: unrecorded, record } = await startWithFake(t);
  fs.mkdirSync(path.join(unrecorded.root, 'generators.json.tmp'));
  const stopped = await unrecorded.jobEnded((await unrecorded.makeJob({ prompt: 'hang on' })).id);
  assert.equal(stopped.state, 'failed');
  assert.match(stopped.error, /^Couldn't run the image generator: .*generators\.json can't be written \(EISDIR: /);
  await waitFor(() => records(record).every((entry) => processGone(entry.pid) && (!entry.helper || processGone(entry.helper))));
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
