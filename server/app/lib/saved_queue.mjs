// The queue kept in the data folder, so that waiting jobs and the one that was
// running outlive a restart, a quit or a crash. Each save goes to a temporary
// file that is flushed and renamed over the old one: a kill at any moment
// leaves the old content or the new, never a mix.
import fs from 'node:fs';
import path from 'node:path';
import { jobSpec } from './jobs.mjs';

const VERSION = 1;
const MAX_BYTES = 1024 * 1024;
const TEMP_PATTERN = /^queue\.json\.\d+\.tmp$/;

/** The job as it is kept: what is needed to make it again. */
const keptForm = (job) => ({ prompt: job.prompt, kind: job.kind, size: `${job.width}x${job.height}`, seed: job.seed, createdAt: job.createdAt });

// An ended job as it is kept, so that the finished list and its failures
// outlive a restart: what it was, how it ended and where it went.
const endedForm = (job) => ({
  ...keptForm(job), state: job.state, generator: job.generator, file: job.file, error: job.error,
  startedAt: job.startedAt, finishedAt: job.finishedAt, ...(job.dismissed ? { dismissed: true } : {}), ...(job.removed ? { removed: true } : {}),
});

/** Saves the queue; throws what failed, leaving the old file as it was and no temporary behind. */
export function saveQueue(file, jobs, ended = []) {
  const temp = `${file}.${process.pid}.tmp`;
  try {
    const fd = fs.openSync(temp, 'w', 0o600);
    try {
      fs.writeFileSync(fd, `${JSON.stringify({ version: VERSION, jobs: jobs.map(keptForm), ended: ended.map(endedForm) }, null, 1)}\n`);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(temp, file);
  } catch (err) {
    try {
      fs.rmSync(temp, { force: true });
    } catch {
      // The next start removes it.
    }
    throw err;
  }
  // The rename itself is made lasting by flushing the folder.
  const dir = fs.openSync(path.dirname(file), 'r');
  try {
    fs.fsyncSync(dir);
  } finally {
    fs.closeSync(dir);
  }
}

function readJobs(file) {
  const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
  let text;
  try {
    const stat = fs.fstatSync(fd);
    if (!stat.isFile()) throw new Error('it is not a plain file');
    if (stat.size > MAX_BYTES) throw new Error('it is too large');
    text = fs.readFileSync(fd, 'utf8');
  } finally {
    fs.closeSync(fd);
  }
  let saved;
  try {
    saved = JSON.parse(text);
  } catch {
    throw new Error('it is not JSON');
  }
  if (saved?.version !== VERSION || !Array.isArray(saved.jobs)) throw new Error('it is not a queue this server wrote');
  return saved.jobs.map((kept, n) => {
    if (kept === null || typeof kept !== 'object') throw new Error(`job ${n + 1} is not a job`);
    try {
      const spec = jobSpec({ prompt: kept.prompt, kind: kept.kind, size: kept.size, seed: kept.seed ?? -1 });
      return { ...spec, createdAt: Number.isSafeInteger(kept.createdAt) ? kept.createdAt : Date.now() };
    } catch (err) {
      throw new Error(`job ${n + 1}: ${err.message}`);
    }
  });
}

/** How many unfinished jobs the saved queue holds for the next start. */
export function keptJobCount(file) {
  try {
    return readJobs(file).length;
  } catch {
    return 0;
  }
}

/**
 * What a user who asked for a new job is told when the queue holding it
 * cannot be saved in dir: the job is not taken, since it could not outlive a
 * stop. err is the failed save's.
 */
export function jobNotKept(err, dir) {
  if (err.code === 'ENOSPC') return `Not enough space to keep this job: the disk that holds ${dir} is full.`;
  if (err.code === 'EDQUOT') return `Not enough space to keep this job: the disk quota for ${dir} is used up.`;
  const why = String(err.message).replace(/^E[A-Z]+: /, '').split(',')[0];
  return `Couldn't keep this job: the queue can't be saved in ${dir} (${why}).`;
}

const ENDED_STATES = new Set(['done', 'failed', 'cancelled']);
const textOrNull = (value, max) => (typeof value === 'string' ? value.slice(0, max) : null);
const timeOrNull = (value) => (Number.isSafeInteger(value) ? value : null);

/**
 * The ended jobs an earlier run kept, newest first; what cannot be read is
 * left out, never a reason to refuse the rest.
 */
export function loadEnded(file) {
  let saved;
  try {
    saved = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return [];
  }
  if (!Array.isArray(saved?.ended)) return [];
  const ended = [];
  for (const kept of saved.ended) {
    if (kept === null || typeof kept !== 'object' || !ENDED_STATES.has(kept.state)) continue;
    try {
      const spec = jobSpec({ prompt: kept.prompt, kind: kept.kind, size: kept.size, seed: kept.seed ?? -1 });
      ended.push({
        ...spec, state: kept.state, generator: textOrNull(kept.generator, 200) ?? 'unknown', file: textOrNull(kept.file, 255),
        error: textOrNull(kept.error, 2000), createdAt: timeOrNull(kept.createdAt) ?? Date.now(), startedAt: timeOrNull(kept.startedAt),
        finishedAt: timeOrNull(kept.finishedAt), progress: kept.state === 'done' ? 1 : 0,
        ...(kept.dismissed === true ? { dismissed: true } : {}), ...(kept.removed === true ? { removed: true } : {}),
      });
    } catch {
      // A job this server would not take now: left out.
    }
  }
  return ended;
}

/**
 * The jobs an earlier run kept, oldest first. A file that cannot be read as
 * one of ours is renamed beside itself and logged, and the queue starts empty:
 * nothing in it is lost, and it never keeps the server from starting.
 */
export function loadQueue(file, log) {
  const dir = path.dirname(file);
  try {
    for (const name of fs.readdirSync(dir)) if (TEMP_PATTERN.test(name)) fs.rmSync(path.join(dir, name), { force: true });
  } catch {
    // No data folder yet: nothing was kept.
  }
  try {
    return readJobs(file);
  } catch (err) {
    if (err.code === 'ENOENT') return [];
    const aside = `${file}.unreadable-${new Date().toISOString().replace(/[:.]/g, '-')}`;
    try {
      fs.renameSync(file, aside);
      log(`the saved queue ${file} could not be read (${err.message}); set aside as ${path.basename(aside)}`);
    } catch (renameErr) {
      log(`the saved queue ${file} could not be read (${err.message}) nor set aside (${renameErr.message})`);
    }
    return [];
  }
}
