// The generation queue: jobs run one at a time in the order they came, each
// with its progress, and any of them can be cancelled while waiting or running.
import { httpError } from './errors.mjs';

/**
 * run(job, { signal, progress }) makes a job's file and resolves to its name;
 * it must stop soon after the signal is aborted. onFinished(job) hears of
 * every job that ends, however it ends.
 */
export function createQueue({ run, onFinished = () => {}, maxWaiting = 50, keepFinished = 30 }) {
  const waiting = [];
  const finished = [];
  let current = null;
  let nextId = 1;
  let closed = false;

  function finish(job, state) {
    job.state = state;
    job.finishedAt = Date.now();
    finished.unshift(job);
    if (finished.length > keepFinished) finished.pop();
    onFinished(job);
  }

  async function runJob(job, controller) {
    let state = 'done';
    try {
      job.file = await run(job, {
        signal: controller.signal,
        progress: (p) => { job.progress = Math.min(1, Math.max(job.progress, p)); },
      });
      job.progress = 1;
    } catch (err) {
      if (controller.signal.aborted) {
        state = 'cancelled';
      } else {
        state = 'failed';
        job.error = err.message || String(err);
      }
    }
    finish(job, state);
    current = null;
    pump();
  }

  function pump() {
    if (current || closed || waiting.length === 0) return;
    const job = waiting.shift();
    const controller = new AbortController();
    job.state = 'running';
    job.startedAt = Date.now();
    current = { job, controller };
    current.settled = runJob(job, controller);
  }

  function add(spec) {
    if (closed) throw httpError(503, 'The server is stopping.');
    if (waiting.length >= maxWaiting) throw httpError(429, 'The queue is full; wait for some jobs to finish.');
    const job = {
      id: nextId++, ...spec, state: 'queued', progress: 0, file: null, error: null,
      createdAt: Date.now(), startedAt: null, finishedAt: null,
    };
    waiting.push(job);
    pump();
    return job;
  }

  function cancel(id) {
    const index = waiting.findIndex((job) => job.id === id);
    if (index >= 0) {
      const [job] = waiting.splice(index, 1);
      finish(job, 'cancelled');
      return job;
    }
    if (current && current.job.id === id) {
      current.job.state = 'cancelling';
      current.controller.abort();
      return current.job;
    }
    if (finished.some((job) => job.id === id)) throw httpError(409, 'That job has already ended.');
    throw httpError(404, 'There is no such job.');
  }

  /** The running job, then the waiting ones in order, then the recently ended, newest first. */
  function list() {
    return [...(current ? [current.job] : []), ...waiting, ...finished];
  }

  /** Takes no more jobs, drops the waiting ones, and stops the running one. */
  async function close() {
    closed = true;
    for (const job of waiting.splice(0)) finish(job, 'cancelled');
    if (current) {
      current.job.state = 'cancelling';
      current.controller.abort();
      await current.settled;
    }
  }

  return { add, cancel, list, close };
}
