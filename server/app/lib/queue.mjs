// The generation queue: jobs run one at a time in the order they came, each
// with its progress, and any of them can be cancelled while waiting or running.
// Jobs an earlier run did not finish come back interrupted, to be resumed or
// discarded by the user: nothing starts by itself after a restart.
import { httpError } from './errors.mjs';

/**
 * run(job, { signal, progress }) makes a job's file and resolves to its name;
 * it must stop soon after the signal is aborted. onFinished(job) hears of
 * every job that ends, however it ends. onKeep(jobs, ended) is given the jobs
 * worth keeping for a later run (running, waiting, interrupted) whenever they
 * change, and gives null once they are kept, else a message for the user: a
 * new job that cannot be kept is refused with it. restored are the job specs
 * an earlier run kept.
 */
export function createQueue({
  run, onFinished = () => {}, onStarted = () => {}, onKeep = () => {}, onChange = () => {}, restored = [], ended = [],
  maxWaiting = 50, keepFinished = 30,
}) {
  const waiting = [];
  const interrupted = [];
  const finished = [];
  let current = null;
  let nextId = 1;
  let closed = false;

  const newJob = (spec, state) => ({
    id: nextId++, ...spec, state, progress: 0, file: null, error: null,
    createdAt: spec.createdAt ?? Date.now(), startedAt: null, finishedAt: null,
  });
  for (const spec of restored) interrupted.push(newJob(spec, 'interrupted'));
  // Ended jobs an earlier run kept, newest first, as they were.
  for (const kept of ended.slice(0, keepFinished)) {
    const job = newJob(kept, kept.state);
    finished.push(Object.assign(job, kept, { id: job.id }));
  }

  const save = () => onKeep([...(current ? [current.job] : []), ...waiting, ...interrupted], finished) ?? null;
  // Once closing, the kept jobs stay as they were, unless the running job
  // managed to finish after all.
  function keep(finishedAnyway = false) {
    if (!closed || finishedAnyway) save();
    onChange();
  }

  function finish(job, state) {
    job.state = state;
    job.finishedAt = Date.now();
    if (state !== 'interrupted') {
      finished.unshift(job);
      if (finished.length > keepFinished) finished.pop();
    }
    onFinished(job);
  }

  async function runJob(job, controller) {
    let state = 'done';
    try {
      job.file = await run(job, {
        signal: controller.signal,
        progress: (p) => {
          const value = Math.min(1, Math.max(job.progress, p));
          if (value === job.progress) return;
          job.progress = value;
          onChange({ progress: true });
        },
      });
      job.progress = 1;
    } catch (err) {
      if (closed) {
        state = 'interrupted';
      } else if (controller.signal.aborted) {
        state = 'cancelled';
      } else {
        state = 'failed';
        job.error = err.message || String(err);
      }
    }
    current = null;
    finish(job, state);
    keep(state === 'done');
    pump();
  }

  function pump() {
    if (current || closed || waiting.length === 0) return;
    const job = waiting.shift();
    const controller = new AbortController();
    job.state = 'running';
    job.startedAt = Date.now();
    current = { job, controller };
    onStarted(job);
    current.settled = runJob(job, controller);
  }

  function open() {
    if (closed) throw httpError(503, 'The server is stopping.');
  }

  function add(spec) {
    open();
    if (waiting.length >= maxWaiting) throw httpError(429, 'The queue is full; wait for some jobs to finish.');
    const job = newJob(spec, 'queued');
    waiting.push(job);
    // Kept before it starts, or not taken at all: a job is never lost at a stop.
    const failure = save();
    if (failure !== null) {
      waiting.pop();
      throw httpError(507, failure);
    }
    pump();
    onChange();
    return job;
  }

  function cancel(id) {
    open();
    const index = waiting.findIndex((job) => job.id === id);
    if (index >= 0) {
      const [job] = waiting.splice(index, 1);
      finish(job, 'cancelled');
      keep();
      return job;
    }
    if (current && current.job.id === id) {
      current.job.state = 'cancelling';
      current.controller.abort();
      onChange();
      return current.job;
    }
    if (interrupted.some((job) => job.id === id)) throw httpError(409, 'That job is not running; resume or discard it.');
    if (finished.some((job) => job.id === id)) throw httpError(409, 'That job has already ended.');
    throw httpError(404, 'There is no such job.');
  }

  /** Cancels every waiting job and the running one; returns them. */
  function cancelAll() {
    open();
    const jobs = waiting.splice(0);
    for (const job of jobs) finish(job, 'cancelled');
    if (current && current.job.state === 'running') {
      current.job.state = 'cancelling';
      current.controller.abort();
      jobs.unshift(current.job);
    }
    keep();
    return jobs;
  }

  const endedJob = (id) => {
    const job = finished.find((one) => one.id === id);
    if (job) return job;
    if (current?.job.id === id || waiting.some((one) => one.id === id) || interrupted.some((one) => one.id === id)) {
      throw httpError(409, 'That job has not ended.');
    }
    throw httpError(404, 'There is no such job.');
  };

  /**
   * Makes a failed or cancelled job again with the same prompt, kind, size and
   * seed, as a new job at the end of the line; the old one is dismissed.
   */
  function retry(id) {
    open();
    const old = endedJob(id);
    if (old.state === 'done') throw httpError(409, 'That job has already been made.');
    const { prompt, kind, width, height, seed, generator } = old;
    const job = add({ prompt, kind, width, height, seed, generator });
    old.dismissed = true;
    onChange();
    return job;
  }

  /** Takes an ended job out of sight of the failures: it stays among the finished. */
  function dismiss(id) {
    const job = endedJob(id);
    job.dismissed = true;
    keep();
    return job;
  }

  // The interrupted jobs an id names, or all of them for null.
  function takeInterrupted(id) {
    open();
    if (id === null) return interrupted.splice(0);
    const index = interrupted.findIndex((job) => job.id === id);
    if (index >= 0) return interrupted.splice(index, 1);
    if (current?.job.id === id || waiting.some((job) => job.id === id) || finished.some((job) => job.id === id)) {
      throw httpError(409, 'That job was not interrupted.');
    }
    throw httpError(404, 'There is no such job.');
  }

  /**
   * Puts interrupted jobs (one, or all for a null id) back in line, in their
   * order, to be made again from the beginning. They were accepted once, so
   * the limit on waiting jobs does not turn them away.
   */
  function resume(id) {
    const jobs = takeInterrupted(id);
    for (const job of jobs) Object.assign(job, { state: 'queued', progress: 0, startedAt: null, finishedAt: null });
    waiting.push(...jobs);
    pump();
    keep();
    return jobs;
  }

  /** Drops interrupted jobs (one, or all for a null id). */
  function discard(id) {
    const jobs = takeInterrupted(id);
    keep();
    return jobs;
  }

  /** Forgets the ended jobs. */
  function clearFinished() {
    finished.length = 0;
    keep();
  }

  /** Follows a saved file to its new name, or to none when it was deleted. */
  function fileMoved(from, to) {
    for (const job of finished) {
      if (job.file !== from) continue;
      job.file = to;
      if (to === null) job.removed = true;
    }
    keep();
  }

  /** The running job, the waiting ones in order, the interrupted ones, then the recently ended, newest first. */
  function list() {
    return [...(current ? [current.job] : []), ...waiting, ...interrupted, ...finished];
  }

  /**
   * Takes no more jobs and stops the running one. Running and waiting jobs
   * are kept as they were, so that a later run finds them interrupted.
   */
  async function close() {
    keep();
    closed = true;
    if (current) {
      current.job.state = 'cancelling';
      current.controller.abort();
      await current.settled;
    }
  }

  return { add, cancel, cancelAll, retry, dismiss, resume, discard, clearFinished, fileMoved, list, close };
}
