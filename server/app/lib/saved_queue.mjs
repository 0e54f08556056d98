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

export function saveQueue(file, jobs) {
  const temp = `${file}.${process.pid}.tmp`;
  const fd = fs.openSync(temp, 'w', 0o600);
  try {
    fs.writeFileSync(fd, `${JSON.stringify({ version: VERSION, jobs: jobs.map(keptForm) }, null, 1)}\n`);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(temp, file);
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
