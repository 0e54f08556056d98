import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { FAKE_GENERATOR, ORPHANING_LAUNCHER, processGone, startServer, tempDir, test, waitFor } from './helpers.mjs';

test('SIGTERM during a built-in job: exit status 0 and no partial file', async (t) => {
  const server = await startServer(t);
  const job = await server.makeJob({ prompt: 'a long video', kind: 'video', size: '1024x1024', seed: 1 });
  await waitFor(async () => (await server.job(job.id)).progress > 0, { seen: server.log });
  server.child.kill('SIGTERM');
  assert.deepEqual(await server.exited, { code: 0, signal: null });
  assert.deepEqual(fs.readdirSync(server.outputDir), []);
  assert.match(server.log(), /stopping \(SIGTERM\)\n.* 1 unfinished job kept for the next start\n.* job 1 interrupted video 1024x1024 seed 1 built-in/);
});

test('SIGTERM, or another signal that would end it, while an outside generator writes its file: exit status 0, no partial file, generator gone', async (t) => {
  for (const name of ['SIGTERM', 'SIGHUP', 'SIGINT', 'SIGQUIT', 'SIGUSR2']) {
    const record = path.join(tempDir(t), 'record.jsonl');
    const server = await startServer(t, { H3_BIN: FAKE_GENERATOR, FAKE_RECORD: record });
    await server.makeJob({ prompt: 'stubborn and slow', kind: 'image' });
    const entry = await waitFor(() => fs.existsSync(record) && fs.readFileSync(record, 'utf8').split('\n').map((l) => l && JSON.parse(l)).find((e) => e?.helper), { seen: server.log });
    assert.equal(fs.readdirSync(server.outputDir).length, 1, 'the generator has begun its file');
    server.child.kill(name);
    assert.deepEqual(await server.exited, { code: 0, signal: null }, name);
    assert.match(server.log(), new RegExp(`stopping \\(${name}\\)`));
    assert.deepEqual(fs.readdirSync(server.outputDir), [], name);
    await waitFor(() => processGone(entry.pid) && processGone(entry.helper));
  }
});

test('the server lives while the process named by QUILLMERE_PARENT_PID lives, and ends after it', async (t) => {
  const parent = spawn('sleep', ['60'], { stdio: 'ignore' });
  t.after(() => parent.kill('SIGKILL'));
  // Run as root, the server gets another user, so that asking after the
  // parent is answered "not permitted", which still means it lives.
  // It answers only its own user: this one is refused, which still shows it lives.
  const asOther = process.getuid() === 0 ? { uid: 65534 } : {};
  const server = await startServer(t, { QUILLMERE_PARENT_PID: String(parent.pid) }, asOther);
  await new Promise((resolve) => setTimeout(resolve, 600));
  assert.equal((await server.request('GET', '/api/status')).status, asOther.uid === undefined ? 200 : 403);
  assert.equal(server.child.exitCode, null);

  parent.kill('SIGKILL');
  assert.deepEqual(await server.exited, { code: 0, signal: null });
  assert.match(server.log(), new RegExp(`stopping \\(process ${parent.pid} that started this server has gone\\)`));
});

// The time-out only keeps a server that never notices from holding up the run.
test('the server also ends when its parent was killed but not yet collected', { timeout: 60_000 }, async (t) => {
  const server = await startServer(t, {}, { launcher: ORPHANING_LAUNCHER });
  const [launcher, pid] = (await waitFor(() => /launcher (\d+) server (\d+)/.exec(server.log()), { seen: server.log })).slice(1).map(Number);
  t.after(() => processGone(pid) || process.kill(pid, 'SIGKILL'));
  assert.equal((await server.request('GET', '/api/status')).status, 200);

  process.kill(launcher, 'SIGKILL');
  await waitFor(() => processGone(launcher));
  // A zombie: gone, yet still there to kill(pid, 0).
  assert.doesNotThrow(() => process.kill(launcher, 0));
  await waitFor(() => processGone(pid));
  assert.match(server.log(), new RegExp(`stopping \\(process ${launcher} that started this server has gone\\)`));
});
