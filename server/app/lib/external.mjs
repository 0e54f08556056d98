// Outside generator programs: one run per job, in a process group of its own
// so that a stop reaches whatever the program started, with a time limit,
// and with its output checked before anything is saved. The running groups
// are recorded in a file, so that a run after a crash can end what was left.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { sniffMedia } from './media.mjs';
import { VIDEO_FPS, VIDEO_FRAMES } from './art.mjs';

const KILL_GRACE_MS = 300;
// How long output is still read after a generator has exited.
const DRAIN_MS = 250;
const STDERR_TAIL = 4000;
const MAX_OUTPUT_BYTES = 4 * 1024 ** 3;
// How long a start waits for the groups an earlier run left to end.
const LEFT_GONE_MS = 2000;
// Each running group (the generator's process id) with its leader's start time.
const running = new Map();
let recordFile = null;

const bootId = () => {
  try {
    return fs.readFileSync('/proc/sys/kernel/random/boot_id', 'utf8').trim();
  } catch {
    return null;
  }
};

// A process's state, group, session and start time (in clock ticks after
// boot), from /proc/<pid>/stat; null where there is none.
function processStat(pid) {
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
  } catch {
    return null;
  }
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { pid, state: fields[0], group: Number(fields[2]), session: Number(fields[3]), start: fields[19] };
}

// The live processes of a group that was started as a session of its own.
function groupMembers(group) {
  let names;
  try {
    names = fs.readdirSync('/proc');
  } catch {
    return [];
  }
  return names.filter((name) => /^\d+$/.test(name)).map((name) => processStat(Number(name)))
    .filter((stat) => stat && stat.group === group && stat.session === group && stat.state !== 'Z');
}

function removeQuietly(file) {
  try {
    fs.rmSync(file, { force: true });
  } catch {
    // Left for the next write to replace.
  }
}

// The record is written whole and renamed into place, so a crash leaves the
// old one or the new one. It is not flushed: it matters only while its
// processes live, and none outlives the machine's running.
function writeRecord() {
  if (!recordFile) return null;
  const temp = `${recordFile}.tmp`;
  try {
    if (running.size === 0) {
      fs.rmSync(recordFile, { force: true });
    } else {
      fs.mkdirSync(path.dirname(recordFile), { recursive: true });
      fs.writeFileSync(temp, JSON.stringify({ boot: bootId(), groups: [...running].map(([pid, start]) => ({ pid, start })) }));
      fs.renameSync(temp, recordFile);
    }
    return null;
  } catch (err) {
    removeQuietly(temp);
    return err;
  }
}

/** From now on, the running generators' process groups are recorded in file. */
export function recordGeneratorsIn(file) {
  recordFile = file;
}

/**
 * Ends the generators an earlier run recorded in file and left running (a
 * run that crashed ends nothing), and waits a moment for them to go. A group
 * is ended only while it is still the one that run started: its leader has
 * the recorded start time, or, the leader gone, every member started after
 * it, so a process id used again is never signalled. Gives the groups ended.
 */
export async function endLeftGenerators(file) {
  let record;
  try {
    record = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return [];
  }
  const ended = [];
  if (record?.boot === bootId() && Array.isArray(record.groups)) {
    for (const { pid, start } of record.groups) {
      if (!Number.isSafeInteger(pid) || pid < 2 || typeof start !== 'string' || !/^\d+$/.test(start)) continue;
      const members = groupMembers(pid);
      const leader = members.find((member) => member.pid === pid);
      const ours = leader ? leader.start === start : members.length > 0 && members.every((member) => Number(member.start) >= Number(start));
      if (!ours) continue;
      signalGroup(pid, 'SIGKILL');
      ended.push(pid);
    }
  }
  const deadline = Date.now() + LEFT_GONE_MS;
  while (ended.some((pid) => groupMembers(pid).length > 0) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
  removeQuietly(file);
  return ended;
}

/**
 * The command line: --prompt=TEXT --seed=N --width=W --height=H --output=PATH,
 * and for a video also --frames=N --fps=N. Each option and its value are one
 * argument, so a prompt that begins with "-" is never read as an option.
 */
export function generatorArgs(job, output) {
  const options = { prompt: job.prompt, seed: job.seed, width: job.width, height: job.height, output };
  if (job.kind === 'video') Object.assign(options, { frames: VIDEO_FRAMES, fps: VIDEO_FPS });
  return Object.entries(options).map(([name, value]) => `--${name}=${value}`);
}

function signalGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
  } catch {
    // The group has already gone.
  }
}

function stopGroup(child) {
  signalGroup(child.pid, 'SIGTERM');
  const timer = setTimeout(() => signalGroup(child.pid, 'SIGKILL'), KILL_GRACE_MS);
  child.once('exit', () => clearTimeout(timer));
}

// Whatever a generator that has exited left running in its group.
function endGroup(pid) {
  signalGroup(pid, 'SIGTERM');
  setTimeout(() => {
    signalGroup(pid, 'SIGKILL');
    running.delete(pid);
    // A record left behind names a group that has gone: the next start passes it by.
    writeRecord();
  }, KILL_GRACE_MS);
}

const closed = (stream) => (stream.destroyed ? null : new Promise((resolve) => stream.once('close', resolve)));

/** Kills every generator at once, for a process that is about to exit. */
export function killGeneratorsNow() {
  for (const pid of running.keys()) signalGroup(pid, 'SIGKILL');
  running.clear();
  writeRecord();
}

// A line "progress 0.4" or "progress 40%" on standard output moves the bar.
function progressOf(line) {
  const match = /^\s*progress[\s:=]+(\d+(?:\.\d+)?|\.\d+)\s*(%?)\s*$/i.exec(line);
  if (!match) return null;
  const value = Number(match[1]) / (match[2] ? 100 : 1);
  return value >= 0 && value <= 1 ? value : null;
}

const KIND_FORMATS = { image: 'an image (PNG, JPEG or WebP)', video: 'a video (MP4, MOV, WebM or animated PNG)' };

function checkOutput(output, kind, label) {
  let stat;
  try {
    stat = fs.lstatSync(output);
  } catch {
    throw new Error(`The ${label} ended without writing its output file.`);
  }
  if (!stat.isFile()) throw new Error(`The ${label}'s output is not a plain file.`);
  if (stat.size === 0) throw new Error(`The ${label}'s output file is empty.`);
  if (stat.size > MAX_OUTPUT_BYTES) throw new Error(`The ${label}'s output file is too big.`);
  const head = Buffer.alloc(4096);
  const fd = fs.openSync(output, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
  let length;
  try {
    length = fs.readSync(fd, head, 0, head.length, 0);
  } finally {
    fs.closeSync(fd);
  }
  const media = sniffMedia(head.subarray(0, length));
  if (!media || media.kind !== kind) throw new Error(`The ${label}'s output is not ${KIND_FORMATS[kind]}.`);
  return media;
}

/**
 * Runs a generator for a job and resolves to the format of the file it wrote
 * at output ({ ext, kind }). Rejects with a message for the user when it
 * cannot start, fails, runs out of time or writes something unusable, and
 * with the signal's reason when the job is cancelled.
 */
export function runGenerator({ bin, label, job, output, timeoutMs, signal, onProgress }) {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(signal.reason);
    const child = spawn(bin, generatorArgs(job, output), { detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    let stopReason = null;
    // Recorded at once, before a crash could leave it unknown; a generator
    // that cannot be recorded could outlive the server, and is not run.
    let unrecorded = null;
    if (child.pid !== undefined) {
      running.set(child.pid, processStat(child.pid)?.start ?? null);
      unrecorded = writeRecord();
      if (unrecorded) {
        stopReason = 'unrecorded';
        signalGroup(child.pid, 'SIGKILL');
      }
    }
    let stderr = '';
    let pending = '';
    let settled = false;

    const onAbort = () => {
      stopReason ??= 'cancelled';
      stopGroup(child);
    };
    const timer = setTimeout(() => {
      stopReason ??= 'timeout';
      stopGroup(child);
    }, timeoutMs);
    const settle = (fn, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      signal.removeEventListener('abort', onAbort);
      fn(value);
    };

    signal.addEventListener('abort', onAbort, { once: true });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => { stderr = (stderr + text).slice(-STDERR_TAIL); });
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text) => {
      const lines = (pending + text).split('\n');
      pending = lines.pop().slice(-200);
      for (const line of lines) {
        const value = progressOf(line);
        if (value !== null) onProgress(value);
      }
    });
    child.on('error', (err) => settle(reject, new Error(`Couldn't start the ${label} ${bin}: ${err.message}`)));
    const conclude = (code, signalName) => {
      if (stopReason === 'cancelled') return settle(reject, signal.reason);
      if (stopReason === 'unrecorded') {
        return settle(reject, new Error(`Couldn't run the ${label}: ${recordFile} can't be written (${unrecorded.message}).`));
      }
      if (stopReason === 'timeout') {
        return settle(reject, new Error(`The ${label} took longer than ${timeoutMs / 1000} s and was stopped.`));
      }
      if (code !== 0) {
        const how = signalName ? `was ended by ${signalName}` : `failed with exit status ${code}`;
        const last = stderr.trim().split('\n').pop()?.trim().slice(0, 300);
        return settle(reject, new Error(`The ${label} ${how}${last ? `: ${last}` : '.'}`));
      }
      try {
        settle(resolve, checkOutput(output, job.kind, label));
      } catch (err) {
        settle(reject, err);
      }
    };
    // The job ends with the generator, not with its output pipes: a helper it
    // left behind may hold them open. What is left is read for a short while,
    // then the rest of the group is ended.
    child.on('exit', (code, signalName) => {
      clearTimeout(timer);
      let drain;
      Promise.race([
        Promise.all([closed(child.stdout), closed(child.stderr)]),
        new Promise((resolve) => { drain = setTimeout(resolve, DRAIN_MS); }),
      ]).then(() => {
        clearTimeout(drain);
        child.stdout.destroy();
        child.stderr.destroy();
        endGroup(child.pid);
        conclude(code, signalName);
      });
    });
  });
}
