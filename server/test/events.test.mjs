import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { FAKE_GENERATOR, eventStream, sleep, startServer, tempDir, test } from './helpers.mjs';

test('changes are pushed: the queue as it changes, the gallery when the folder does', async (t) => {
  const server = await startServer(t);
  const stream = eventStream(server);
  t.after(stream.close);
  const hello = await stream.next('hello');
  assert.equal(hello.data.instance, (await server.request('GET', '/api/status')).json().instance);
  const first = await stream.next('gallery');
  await stream.next('jobs', (data) => data.jobs.length === 0);

  const job = await server.makeJob({ prompt: 'pushed', kind: 'image', size: '64x64', seed: 1 });
  await stream.next('jobs', (data) => data.jobs.some((one) => one.id === job.id));
  await stream.next('jobs', (data) => data.jobs.some((one) => one.id === job.id && one.state === 'done'));
  const made = await stream.next('gallery', (data) => data.version > first.data.version);

  // A file the user puts in the folder shows too, once.
  const count = stream.events().length;
  fs.writeFileSync(path.join(server.outputDir, 'by hand.png'), 'x');
  const added = await stream.next('gallery', (data) => data.version > made.data.version, count);
  await sleep(600);
  assert.equal(stream.events().slice(count).filter((one) => one.event === 'gallery').length, 1);
  assert.equal((await server.request('GET', '/api/gallery?limit=1')).json().version, added.data.version);
});

test('nothing is sent while nothing changes, and a running job\'s progress at most a few times a second', async (t) => {
  const server = await startServer(t, { H3_BIN: FAKE_GENERATOR, FAKE_RECORD: path.join(tempDir(t), 'record') });
  const stream = eventStream(server);
  t.after(stream.close);
  await stream.next('gallery');
  await sleep(1500);
  assert.equal(stream.events().length, 3);
  // 200 steps of progress, a second's worth or more.
  const job = await server.makeJob({ prompt: 'steps', kind: 'image', seed: 1 });
  const started = Date.now();
  await stream.next('jobs', (data) => data.jobs.some((one) => one.id === job.id && one.state === 'done'));
  const seconds = (Date.now() - started) / 1000;
  const jobs = stream.events().filter((one) => one.event === 'jobs').length;
  assert.ok(jobs <= 4 * seconds + 6, `${jobs} in ${seconds} s`);
  assert.ok(jobs >= 3, `${jobs}`);
});

test('the log has state changes, jobs, errors and refusals, not what a polling page asks for', async (t) => {
  const server = await startServer(t);
  const job = await server.jobEnded((await server.makeJob({ prompt: 'logged', kind: 'image', size: '64x64', seed: 3 })).id);
  for (let i = 0; i < 20; i++) {
    for (const url of ['/api/jobs', `/files/${job.file}`, `/thumbs/${job.file}`, '/static/app.js', '/manifest.webmanifest', '/icons/icon-192.png']) {
      assert.equal((await server.request('GET', url)).status, 200, url);
    }
  }
  assert.equal((await server.request('GET', '/demo')).status, 200);
  assert.equal((await server.request('GET', '/api/gallery?limit=24')).status, 200);
  assert.equal((await server.request('GET', '/files/none.png')).status, 404);
  await server.request('POST', `/api/gallery/${job.file}/rename`, { body: { name: 'renamed' } });
  server.child.kill('SIGTERM');
  await server.exited;
  const lines = server.log().trim().split('\n').map((line) => line.replace(/^\S+ /, ''));
  assert.deepEqual(lines.map((line) => line.split(' ').slice(0, 3).join(' ')), [
    `listening on http://localhost:${server.port}/demo;`,
    'job 1 started',
    'POST /api/jobs 201',
    'job 1 done',
    'GET /demo 200',
    'GET /api/gallery 200',
    'GET /files/none.png 404',
    'renamed logged-s3.png to',
    'POST /api/gallery/logged-s3.png/rename 200',
    'stopping (SIGTERM)',
  ]);
});

test('a descriptor handed over by the parent ends the server when the parent\'s end closes, with no polling', async (t) => {
  const server = await startServer(t, {}, { parentPipe: true });
  await sleep(300);
  assert.equal((await server.request('GET', '/api/status')).status, 200);
  server.child.stdio[3].destroy();
  assert.deepEqual(await server.exited, { code: 0, signal: null });
  assert.match(server.log(), /stopping \(the program that started this server has gone \(descriptor 3 closed\)\)/);
});

test('a descriptor that is not a pipe is said in the log, and the id is watched instead', async (t) => {
  const server = await startServer(t, { QUILLMERE_PARENT_FD: '2', QUILLMERE_PARENT_PID: String(process.pid) });
  assert.match(server.log(), /QUILLMERE_PARENT_FD "2" is not a descriptor number above 2; the parent is watched by its id/);
  const other = await startServer(t, { QUILLMERE_PARENT_FD: '9', QUILLMERE_PARENT_PID: String(process.pid) });
  assert.match(other.log(), /QUILLMERE_PARENT_FD 9 is not usable \(.*\); the parent is watched by its id/);
});

test('over HTTP: cancel all, retry with the same seed, dismiss; a mistyped address gets a page', async (t) => {
  const record = path.join(tempDir(t), 'record');
  const server = await startServer(t, { H3_BIN: FAKE_GENERATOR, FAKE_RECORD: record });
  const hang = await server.makeJob({ prompt: 'hang on', kind: 'image', seed: 1 });
  const waiting = await server.makeJob({ prompt: 'ok later', kind: 'image', seed: 2 });
  const cancelled = await server.request('POST', '/api/jobs/cancel');
  assert.deepEqual(cancelled.json().jobs.map((job) => job.id), [hang.id, waiting.id]);
  assert.equal((await server.jobEnded(hang.id)).state, 'cancelled');
  assert.equal((await server.jobEnded(waiting.id)).state, 'cancelled');

  const failed = await server.jobEnded((await server.makeJob({ prompt: 'fail again', kind: 'image', size: '64x80', seed: 77 })).id);
  assert.equal(failed.state, 'failed');
  const retried = await server.request('POST', `/api/jobs/${failed.id}/retry`);
  assert.equal(retried.status, 201);
  const again = retried.json().job;
  assert.deepEqual([again.prompt, again.width, again.height, again.seed], ['fail again', 64, 80, 77]);
  assert.equal((await server.job(failed.id)).dismissed, true);
  await server.jobEnded(again.id);
  assert.equal((await server.request('POST', `/api/jobs/${again.id}/dismiss`)).json().job.dismissed, true);
  assert.equal((await server.request('POST', '/api/jobs/999/retry')).status, 404);
  assert.equal((await server.request('POST', `/api/jobs/${again.id}/retry`, { headers: { Origin: 'http://evil.example' } })).status, 403);

  const page = await server.request('GET', '/no/such/page', { headers: { Accept: 'text/html,*/*' } });
  assert.equal(page.status, 404);
  assert.match(page.headers['content-type'], /^text\/html/);
  assert.match(page.bytes.toString(), /<a href="\/demo">Go to Quillmere<\/a>/);
  const api = await server.request('GET', '/api/nothing', { headers: { Accept: 'text/html' } });
  assert.equal(api.json().error, 'There is nothing at this address.');
});
