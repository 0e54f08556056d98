// What the launcher hears of the jobs on the descriptor it hands over.
import assert from 'node:assert/strict';
import path from 'node:path';
import { eventLine } from '../app/lib/launcher_events.mjs';
import { FAKE_GENERATOR, startServer, tempDir, test, waitFor } from './helpers.mjs';

// The lines the server has written on its events descriptor so far, parsed.
function eventsOf(server) {
  let text = '';
  server.child.stdio[4].setEncoding('utf8').on('data', (part) => { text += part; });
  return () => text.split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

const brief = (events) => events.map(({ event, id }) => `${event} ${id}`);

test('each change of a job\'s state is one line: queued when it waits, started, then finished, failed or cancelled', async (t) => {
  const record = path.join(tempDir(t), 'record');
  const server = await startServer(t, { H3_BIN: FAKE_GENERATOR, FAKE_RECORD: record }, { eventsPipe: true });
  const events = eventsOf(server);
  const hung = await server.makeJob({ prompt: 'hang on', kind: 'image', seed: 3 });
  const made = await server.makeJob({ prompt: 'ok a fox', kind: 'image', seed: 1 });
  const failed = await server.makeJob({ prompt: 'fail a heron', kind: 'image', seed: 2 });
  await waitFor(() => brief(events()).includes(`queued ${failed.id}`), { seen: () => JSON.stringify(events()) });
  assert.equal((await server.request('POST', `/api/jobs/${hung.id}/cancel`)).status, 200);
  await server.jobEnded(failed.id);
  await waitFor(() => brief(events()).includes(`failed ${failed.id}`), { seen: () => JSON.stringify(events()) });

  assert.deepEqual(brief(events()), [
    `started ${hung.id}`, `queued ${made.id}`, `queued ${failed.id}`, `cancelled ${hung.id}`,
    `started ${made.id}`, `finished ${made.id}`, `started ${failed.id}`, `failed ${failed.id}`,
  ]);
  const [finished] = events().filter((one) => one.event === 'finished');
  assert.deepEqual(finished, { event: 'finished', id: made.id, kind: 'image', prompt: 'ok a fox', file: (await server.job(made.id)).file });
  const [failure] = events().filter((one) => one.event === 'failed');
  assert.equal(failure.prompt, 'fail a heron');
  assert.equal(failure.reason, (await server.job(failed.id)).error);
  assert.ok(failure.reason.length > 0);
});

test('the jobs an earlier run kept are no news to the launcher of the next one', async (t) => {
  const first = await startServer(t);
  await first.jobEnded((await first.makeJob({ prompt: 'kept', kind: 'image', size: '64x64', seed: 4 })).id);
  first.child.kill('SIGTERM');
  await first.exited;
  const again = await startServer(t, {}, { root: first.root, eventsPipe: true });
  const events = eventsOf(again);
  const made = await again.makeJob({ prompt: 'new', kind: 'image', size: '64x64', seed: 5 });
  await again.jobEnded(made.id);
  await waitFor(() => events().length >= 2, { seen: () => JSON.stringify(events()) });
  assert.deepEqual(brief(events()), [`started ${made.id}`, `finished ${made.id}`]);
});

test('a line stays short, whatever the prompt and the reason', () => {
  const long = `${'🦊'.repeat(600)}"\\`;
  const line = eventLine({ id: 1, state: 'failed', kind: 'video', prompt: long, error: 'x'.repeat(5000) });
  const parsed = JSON.parse(line);
  assert.equal([...parsed.prompt].length, 200);
  assert.ok(parsed.prompt.endsWith('\u2026'));
  assert.equal(parsed.reason.length, 300);
  assert.ok(Buffer.byteLength(line) < 2000, `${Buffer.byteLength(line)} bytes`);
  assert.equal(eventLine({ id: 1, state: 'cancelling', kind: 'image', prompt: 'p' }), null);
});
