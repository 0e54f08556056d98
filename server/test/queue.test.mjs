import assert from 'node:assert/strict';
import { createQueue } from '../app/lib/queue.mjs';
import { test } from './helpers.mjs';

// A run function whose jobs end only when the test says so.
function controlledRun() {
  const started = [];
  const pending = new Map();
  let active = 0;
  let mostAtOnce = 0;
  const run = (job, { signal, progress }) => new Promise((resolve, reject) => {
    active += 1;
    mostAtOnce = Math.max(mostAtOnce, active);
    started.push(job.prompt);
    progress(0.5);
    const end = (fn, value) => { active -= 1; fn(value); };
    signal.addEventListener('abort', () => end(reject, signal.reason));
    pending.set(job.prompt, { succeed: () => end(resolve, `${job.prompt}.png`), fail: (message) => end(reject, new Error(message)) });
  });
  return { run, started, pending, mostAtOnce: () => mostAtOnce };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('jobs run one at a time in the order they came', async () => {
  const ctl = controlledRun();
  const ended = [];
  const queue = createQueue({ run: ctl.run, onFinished: (job) => ended.push([job.prompt, job.state]) });
  const [a, b, c] = ['a', 'b', 'c'].map((prompt) => queue.add({ prompt }));
  assert.deepEqual([a.state, b.state, c.state], ['running', 'queued', 'queued']);
  assert.equal(a.progress, 0.5);

  ctl.pending.get('a').succeed();
  await settle();
  ctl.pending.get('b').fail('the disk is full');
  await settle();
  ctl.pending.get('c').succeed();
  await settle();

  assert.deepEqual(ctl.started, ['a', 'b', 'c']);
  assert.equal(ctl.mostAtOnce(), 1);
  assert.deepEqual(ended, [['a', 'done'], ['b', 'failed'], ['c', 'done']]);
  assert.deepEqual([a.file, a.progress], ['a.png', 1]);
  assert.equal(b.error, 'the disk is full');
  assert.deepEqual(queue.list().map((job) => job.prompt), ['c', 'b', 'a']);
});

test('cancelling a waiting job skips it; cancelling the running job aborts it and the next one starts', async () => {
  const ctl = controlledRun();
  const queue = createQueue({ run: ctl.run });
  const [a, b, c] = ['a', 'b', 'c'].map((prompt) => queue.add({ prompt }));

  assert.equal(queue.cancel(b.id).state, 'cancelled');
  assert.equal(queue.cancel(a.id).state, 'cancelling');
  await settle();

  assert.equal(a.state, 'cancelled');
  assert.equal(a.error, null);
  assert.equal(c.state, 'running');
  assert.deepEqual(ctl.started, ['a', 'c']);
  assert.throws(() => queue.cancel(a.id), { status: 409 });
  assert.throws(() => queue.cancel(99), { status: 404 });
});

test('closing stops the running job and keeps it, with the waiting ones, for the next run', async () => {
  const ctl = controlledRun();
  const kept = [];
  const queue = createQueue({ run: ctl.run, onKeep: (jobs) => { kept.push(jobs.map((job) => job.prompt)); } });
  const [a, b] = ['a', 'b'].map((prompt) => queue.add({ prompt }));
  await queue.close();
  assert.deepEqual([a.state, b.state], ['interrupted', 'queued']);
  assert.deepEqual(ctl.started, ['a']);
  assert.deepEqual(kept.at(-1), ['a', 'b']);
  assert.throws(() => queue.add({ prompt: 'c' }), { status: 503 });
});

test('a job that cannot be kept is refused with the reason and never starts; a retry is refused the same way', async () => {
  const ctl = controlledRun();
  let failure = null;
  const queue = createQueue({ run: ctl.run, onKeep: () => failure });
  const a = queue.add({ prompt: 'a' });
  failure = 'Not enough space to keep this job: the disk is full.';
  assert.throws(() => queue.add({ prompt: 'b' }), { status: 507, message: failure });
  ctl.pending.get('a').fail('no');
  await settle();
  assert.throws(() => queue.retry(a.id), { status: 507, message: failure });
  assert.equal(a.dismissed, undefined);
  assert.deepEqual(ctl.started, ['a']);
  assert.deepEqual(queue.list().map((job) => job.prompt), ['a']);
  failure = null;
  assert.equal(queue.add({ prompt: 'c' }).state, 'running');
});

test('restored jobs wait, interrupted, until each or all are resumed or discarded', async () => {
  const ctl = controlledRun();
  const kept = [];
  const queue = createQueue({
    run: ctl.run, onKeep: (jobs) => { kept.push(jobs.map((job) => job.prompt)); },
    restored: ['a', 'b', 'c', 'd'].map((prompt) => ({ prompt })), maxWaiting: 1,
  });
  const [a, b, c, d] = queue.list();
  assert.deepEqual(queue.list().map((job) => job.state), ['interrupted', 'interrupted', 'interrupted', 'interrupted']);
  await settle();
  assert.deepEqual(ctl.started, []);

  assert.deepEqual(queue.discard(b.id).map((job) => job.prompt), ['b']);
  assert.deepEqual(queue.resume(c.id).map((job) => job.prompt), ['c']);
  assert.equal(c.state, 'running');
  assert.throws(() => queue.resume(c.id), { status: 409 });
  assert.throws(() => queue.cancel(a.id), { status: 409 });
  assert.throws(() => queue.discard(99), { status: 404 });
  // Resumed jobs were accepted once: the limit on waiting jobs lets them in.
  assert.deepEqual(queue.resume(null).map((job) => job.prompt), ['a', 'd']);
  assert.deepEqual(queue.list().map((job) => [job.prompt, job.state]), [['c', 'running'], ['a', 'queued'], ['d', 'queued']]);
  assert.deepEqual(kept.at(-1), ['c', 'a', 'd']);

  for (const prompt of ['c', 'a', 'd']) {
    ctl.pending.get(prompt).succeed();
    await settle();
  }
  assert.deepEqual(ctl.started, ['c', 'a', 'd']);
  assert.deepEqual(kept.at(-1), []);
  assert.equal(queue.discard(null).length, 0);
});

test('ended jobs follow their file through a rename or delete, and clear', async () => {
  const ctl = controlledRun();
  const queue = createQueue({ run: ctl.run });
  const [a, b] = ['a', 'b'].map((prompt) => queue.add({ prompt }));
  ctl.pending.get('a').succeed();
  await settle();
  ctl.pending.get('b').succeed();
  await settle();
  queue.fileMoved('a.png', 'renamed.png');
  queue.fileMoved('b.png', null);
  assert.deepEqual([a.file, a.removed, b.file, b.removed], ['renamed.png', undefined, null, true]);
  queue.clearFinished();
  assert.deepEqual(queue.list(), []);
});

test('a full queue refuses more jobs', () => {
  const queue = createQueue({ run: controlledRun().run, maxWaiting: 2 });
  ['a', 'b', 'c'].forEach((prompt) => queue.add({ prompt }));
  assert.throws(() => queue.add({ prompt: 'd' }), { status: 429 });
});

test('cancel all ends the waiting jobs and stops the running one', async () => {
  const ctl = controlledRun();
  const queue = createQueue({ run: ctl.run });
  const [a, b, c] = ['a', 'b', 'c'].map((prompt) => queue.add({ prompt }));
  assert.deepEqual(queue.cancelAll().map((job) => job.prompt), ['a', 'b', 'c']);
  await settle();
  assert.deepEqual([a.state, b.state, c.state], ['cancelled', 'cancelled', 'cancelled']);
  assert.deepEqual(ctl.started, ['a']);
  assert.deepEqual(queue.cancelAll(), []);
});

test('a failed job is made again by retry with the same prompt, kind, size and seed; dismiss keeps it among the finished', async () => {
  const ctl = controlledRun();
  const changes = [];
  const queue = createQueue({ run: ctl.run, onChange: (what) => changes.push(what) });
  const a = queue.add({ prompt: 'a', kind: 'image', width: 64, height: 80, seed: 7, generator: 'g' });
  ctl.pending.get('a').fail('out of memory');
  await settle();
  assert.equal(a.state, 'failed');
  const again = queue.retry(a.id);
  assert.deepEqual([again.prompt, again.kind, again.width, again.height, again.seed, again.generator, again.state],
    ['a', 'image', 64, 80, 7, 'g', 'running']);
  assert.notEqual(again.id, a.id);
  assert.equal(a.dismissed, true);
  ctl.pending.get('a').succeed();
  await settle();
  assert.throws(() => queue.retry(again.id), { status: 409 });
  assert.throws(() => queue.retry(999), { status: 404 });

  const b = queue.add({ prompt: 'b' });
  assert.throws(() => queue.dismiss(b.id), { status: 409 });
  ctl.pending.get('b').fail('no');
  await settle();
  assert.equal(queue.dismiss(b.id).dismissed, true);
  assert.ok(queue.list().includes(b));
  assert.ok(changes.length > 0);
});

test('ended jobs an earlier run kept come back as they were, newest first', () => {
  const ended = [
    { prompt: 'b', kind: 'image', width: 64, height: 64, seed: 2, state: 'failed', error: 'no memory', generator: 'g', createdAt: 2 },
    { prompt: 'a', kind: 'image', width: 64, height: 64, seed: 1, state: 'done', file: 'a-s1.png', generator: 'g', createdAt: 1 },
  ];
  const queue = createQueue({ run: controlledRun().run, ended });
  const list = queue.list();
  assert.deepEqual(list.map((job) => [job.prompt, job.state, job.error ?? job.file]), [['b', 'failed', 'no memory'], ['a', 'done', 'a-s1.png']]);
  assert.equal(new Set(list.map((job) => job.id)).size, 2);
  assert.equal(queue.add({ prompt: 'c' }).id, 3);
});
