// A small pool of worker threads for work that would hold up the server's
// only thread (decoding and encoding pictures). Workers start when there is
// work, at most one a core less than the machine has (the main thread keeps
// one for the requests), and end after a few idle seconds, so an idle server
// holds none.
import os from 'node:os';
import { Worker } from 'node:worker_threads';

const IDLE_MS = 5000;

/** As many workers as the machine's cores less one, at least one and at most four. */
export function workersForThisMachine() {
  const cores = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  return Math.max(1, Math.min(4, cores - 1));
}

/**
 * A pool running the module at url: run(task) posts task to a free worker
 * and resolves to what it posts back (a message { ok, value } or { ok: false, error }).
 * Tasks wait in order while every worker is busy.
 */
export function workerPool(url, { size = workersForThisMachine(), idleMs = IDLE_MS } = {}) {
  const idle = [];
  const waiting = [];
  let count = 0;
  let closed = false;

  function start() {
    count += 1;
    const worker = new Worker(url);
    worker.unref();
    const state = { worker, task: null, timer: null };
    worker.on('message', (message) => {
      const { task } = state;
      state.task = null;
      if (message.ok) task.resolve(message.value);
      else task.reject(new Error(message.error));
      next(state);
    });
    worker.on('error', (err) => {
      state.task?.reject(err);
      state.task = null;
    });
    worker.on('exit', () => {
      count -= 1;
      state.task?.reject(new Error('the worker ended'));
      state.task = null;
      clearTimeout(state.timer);
      const at = idle.indexOf(state);
      if (at >= 0) idle.splice(at, 1);
      // Work still waiting gets a worker of its own again.
      if (!closed && waiting.length > 0 && count < size) next(start());
    });
    return state;
  }

  function next(state) {
    const task = waiting.shift();
    if (!task) {
      idle.push(state);
      state.timer = setTimeout(() => state.worker.terminate(), idleMs).unref();
      return;
    }
    clearTimeout(state.timer);
    state.task = task;
    state.worker.postMessage(task.message, task.transfer);
  }

  return {
    run(message, transfer = []) {
      if (closed) return Promise.reject(new Error('the pool is closed'));
      return new Promise((resolve, reject) => {
        waiting.push({ message, transfer, resolve, reject });
        const free = idle.pop();
        if (free) next(free);
        else if (count < size) next(start());
      });
    },
    size,
    /** How many workers run now. */
    get workers() {
      return count;
    },
    close() {
      closed = true;
      for (const task of waiting.splice(0)) task.reject(new Error('the pool is closed'));
      for (const state of idle.splice(0)) state.worker.terminate();
    },
  };
}
