// Quillmere's product server: a local image and video maker with a queue, a
// gallery of the image folder and a small page to drive both. Started by the
// launcher with the settings in its environment; see the README for the API.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makePicture } from './lib/art.mjs';
import { endLeftGenerators, killGeneratorsNow, recordGeneratorsIn, runGenerator } from './lib/external.mjs';
import { discardAllTempsSync, discardTemp, placeTemp, saveBuffer, stemFor, sweepTemps, tempPath } from './lib/files.mjs';
import { jobMeta, metaIndex, withMeta } from './lib/metadata.mjs';
import { launcherEvents } from './lib/launcher_events.mjs';
import { createQueue } from './lib/queue.mjs';
import { OWNERS_LISTED } from './lib/peer_owner.mjs';
import { jobNotKept, keptJobCount, loadEnded, loadQueue, saveQueue } from './lib/saved_queue.mjs';
import { createServer, refusalLog } from './lib/server.mjs';
import { systemTrash } from './lib/trash.mjs';

const DEFAULT_PORT = 50109;
const DEFAULT_TIMEOUT_S = 30 * 60;
// A week: far more than any real run, and well within what a timer holds
// (2^31 - 1 ms, about 24.8 days; a longer one fires at once).
const MAX_TIMEOUT_S = 7 * 24 * 60 * 60;
// The parent's id is looked at once a second: the only timer of an idle
// server, and none at all when the launcher hands over a descriptor.
const PARENT_POLL_MS = 1000;
// The launcher kills the server 5 s after asking it to stop, and quitting
// waits for the end: the running job gets 0.7 s of that, so a quit stays quick.
const STOP_WAIT_MS = 700;

const log = (line) => process.stdout.write(`${new Date().toISOString()} ${line}\n`);

function envText(name) {
  const value = process.env[name];
  return value && value.trim() ? value : null;
}

// A value that is set but refused is logged, so that a mistyped setting shows.
function envNumber(name, valid, { expected, otherwise }) {
  const text = envText(name);
  if (text === null) return null;
  const value = Number(text);
  if (valid(value)) return value;
  log(`${name} ${JSON.stringify(text.slice(0, 100))} is not ${expected}; ${otherwise}`);
  return null;
}

const port = envNumber('PORT', (n) => Number.isInteger(n) && n > 0 && n < 65536,
  { expected: 'a port number from 1 to 65535', otherwise: `using ${DEFAULT_PORT}` }) ?? DEFAULT_PORT;
const outputDir = path.resolve(envText('QUILLMERE_OUTPUT_DIR') ?? path.join(os.homedir(), 'Pictures', 'Quillmere'));
const timeoutMs = 1000 * (envNumber('QUILLMERE_GENERATOR_TIMEOUT', (n) => n >= 1 && n <= MAX_TIMEOUT_S,
  { expected: `a number of seconds from 1 to ${MAX_TIMEOUT_S}`, otherwise: `using ${DEFAULT_TIMEOUT_S}` }) ?? DEFAULT_TIMEOUT_S);
const parentPid = envNumber('QUILLMERE_PARENT_PID', (n) => Number.isInteger(n) && n > 0,
  { expected: 'a process id', otherwise: 'the server will not end with the program that started it' });
const parentFd = envNumber('QUILLMERE_PARENT_FD', (n) => Number.isInteger(n) && n > 2 && n < 65536,
  { expected: 'a descriptor number above 2', otherwise: 'the parent is watched by its id' });
const eventsFd = envNumber('QUILLMERE_EVENTS_FD', (n) => Number.isInteger(n) && n > 2 && n < 65536,
  { expected: 'a descriptor number above 2', otherwise: 'the launcher hears nothing of the jobs' });
const dataDir = path.resolve(envText('QUILLMERE_DATA_DIR') ?? process.cwd());
const queueFile = path.join(dataDir, 'queue.json');
const generatorsFile = path.join(dataDir, 'generators.json');
const pageDir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'page');

const programs = { image: envText('H3_BIN'), video: envText('LTX_BIN') };
const labels = { image: 'image generator', video: 'video generator' };
const generators = Object.fromEntries(Object.entries(programs).map(([kind, bin]) => [kind,
  bin ? { name: path.basename(bin), external: true } : { name: 'built-in', external: false }]));

// How each file was made, for the formats that cannot carry it themselves.
const records = metaIndex(path.join(dataDir, 'pictures.json'), log);
// A PNG larger than this from an outside generator gets its record in the index only.
const MAX_PNG_REWRITE = 256 * 1024 * 1024;

async function runJob(job, { signal, progress }) {
  const stem = stemFor(job.prompt, job.kind, job.seed);
  const bin = programs[job.kind];
  if (!bin) {
    const bytes = await makePicture(job, { signal, onProgress: progress });
    return saveBuffer(outputDir, stem, 'png', withMeta(bytes, jobMeta(job)));
  }
  fs.mkdirSync(outputDir, { recursive: true });
  const output = tempPath(outputDir, job.kind === 'video' ? 'mp4' : 'png');
  try {
    const { ext } = await runGenerator({ bin, label: labels[job.kind], job, output, timeoutMs, signal, onProgress: progress });
    const meta = jobMeta(job);
    if (ext === 'png' && fs.statSync(output).size <= MAX_PNG_REWRITE) {
      const bytes = withMeta(await fs.promises.readFile(output), meta);
      signal.throwIfAborted();
      return saveBuffer(outputDir, stem, ext, bytes);
    }
    const name = placeTemp(output, outputDir, stem, ext);
    records.set(path.join(outputDir, name), meta);
    return name;
  } finally {
    discardTemp(output);
  }
}

function logJob(job) {
  const took = job.startedAt ? ` ${job.finishedAt - job.startedAt}ms` : '';
  const outcome = job.state === 'done' ? ` -> ${job.file}` : job.state === 'failed' ? `: ${job.error}` : '';
  log(`job ${job.id} ${job.state} ${job.kind} ${job.width}x${job.height} seed ${job.seed} ${job.generator}${took}${outcome}`);
}

// A generator an earlier run left running when it crashed goes before anything runs.
for (const group of await endLeftGenerators(generatorsFile)) log(`ended process group ${group}, an outside generator an earlier run left running`);
recordGeneratorsIn(generatorsFile);

try {
  fs.mkdirSync(outputDir, { recursive: true });
  sweepTemps(outputDir);
} catch (err) {
  log(`the image folder ${outputDir} is not usable: ${err.message}`);
}

// A failed save is logged once, until saving works again.
let saveFailure = null;
function keepJobs(jobs, ended) {
  try {
    fs.mkdirSync(dataDir, { recursive: true });
    saveQueue(queueFile, jobs, ended);
    if (saveFailure) log(`the queue is saved again in ${queueFile}`);
    saveFailure = null;
    return null;
  } catch (err) {
    if (!saveFailure) log(`couldn't save the queue in ${queueFile}: ${err.message}`);
    saveFailure = err;
    return jobNotKept(err, dataDir);
  }
}

// Kept jobs are made by whichever generator is set now.
const ended = loadEnded(queueFile);
const restored = loadQueue(queueFile, log).map((spec) => ({ ...spec, generator: generators[spec.kind].name }));
if (restored.length > 0) log(`${restored.length} interrupted job${restored.length === 1 ? '' : 's'} from an earlier run, waiting to be resumed or discarded`);
let server = null;
let launcher = null;
const queue = createQueue({
  run: runJob, restored, ended,
  onKeep: keepJobs,
  onChange: (what) => {
    server?.hub.jobsChanged(what);
    launcher?.changed();
  },
  onFinished: (job) => {
    logJob(job);
    if (job.state === 'done') server?.hub.galleryChanged();
  },
  onStarted: (job) => {
    log(`job ${job.id} started ${job.kind} ${job.width}x${job.height} seed ${job.seed} ${job.generator}`);
    launcher?.changed();
  },
});
// The launcher that started this server hears of each job's state (for the
// desktop's notifications); one that adopted it does not.
if (eventsFd !== null) launcher = launcherEvents(eventsFd, { jobs: () => queue.list(), log });
const refusals = refusalLog(log);
const strangers = refusalLog(log, 'for the user they come from');
server = createServer({ port, outputDir, pageDir, queue, generators, timeoutMs, trash: systemTrash(), log, refusals, strangers, records });

let stopping = false;
async function stop(why) {
  if (stopping) return;
  stopping = true;
  log(`stopping (${why})`);
  server.close();
  server.hub.close();
  server.gallery.close();
  server.closeIdleConnections();
  const unfinished = queue.list().filter((job) => !['done', 'failed', 'cancelled'].includes(job.state)).length;
  // Closing saves the queue at once, before it waits for the running job.
  const closed = queue.close();
  const jobs = (n) => `${n} unfinished job${n === 1 ? '' : 's'}`;
  if (saveFailure === null) {
    if (unfinished > 0) log(`${jobs(unfinished)} kept for the next start`);
  } else {
    // What the next start finds is what the last save that worked left.
    const kept = keptJobCount(queueFile);
    log(`couldn't save the queue at the stop (${saveFailure.message}); ${kept === 0 ? 'no unfinished job' : `${jobs(kept)}, as saved before,`} kept for the next start`);
  }
  await Promise.race([closed, new Promise((resolve) => setTimeout(resolve, STOP_WAIT_MS))]);
  refusals.flush();
  strangers.flush();
  process.exit(0);
}

// Whatever is still half made when the process ends goes with it.
process.on('exit', () => {
  killGeneratorsNow();
  discardAllTempsSync();
});
// Every signal that would end the process and can be caught ends it cleanly.
// SIGUSR1 starts Node's inspector; SIGPROF and SIGVTALRM belong to profilers.
for (const name of ['SIGTERM', 'SIGINT', 'SIGHUP', 'SIGQUIT', 'SIGUSR2', 'SIGALRM', 'SIGXCPU', 'SIGPWR']) {
  if (name in os.constants.signals) process.on(name, () => stop(name));
}

// The launcher may hand over the reading end of a pipe whose writing end
// only it holds (QUILLMERE_PARENT_FD): the end of file comes the moment it has
// gone, however it went, with nothing polled.
function watchParentFd(fd) {
  try {
    const stat = fs.fstatSync(fd);
    if (!stat.isFIFO() && !stat.isSocket()) throw new Error('it is not a pipe');
    const pipe = new net.Socket({ fd, readable: true, writable: false });
    pipe.on('data', () => {});
    pipe.on('end', () => stop(`the program that started this server has gone (descriptor ${fd} closed)`));
    pipe.on('error', () => stop(`the program that started this server has gone (descriptor ${fd} failed)`));
    pipe.unref();
    return true;
  } catch (err) {
    log(`QUILLMERE_PARENT_FD ${fd} is not usable (${err.message}); ${parentPid === null ? 'the server will not end with the program that started it' : 'the parent is watched by its id'}`);
    return false;
  }
}

const parentWatchedByFd = parentFd !== null && watchParentFd(parentFd);
if (parentPid !== null && !parentWatchedByFd) {
  // A parent that was killed but not yet collected still answers kill(pid, 0);
  // this process is handed to another parent the moment it dies.
  const isParent = process.ppid === parentPid;
  const alive = () => {
    if (isParent && process.ppid !== parentPid) return false;
    try {
      process.kill(parentPid, 0);
      return true;
    } catch (err) {
      return err.code === 'EPERM';
    }
  };
  setInterval(() => {
    if (!alive()) stop(`process ${parentPid} that started this server has gone`);
  }, PARENT_POLL_MS).unref();
}

server.on('error', (err) => {
  log(`couldn't listen on 127.0.0.1:${port}: ${err.message}`);
  process.exit(1);
});
server.listen(port, '127.0.0.1', () => {
  // Files added, changed or removed by others show too.
  server.gallery.watch(() => server.hub.galleryChanged());
  log(`listening on http://localhost:${port}/demo; images in ${outputDir}; image generator ${generators.image.name}; video generator ${generators.video.name}`);
  if (!OWNERS_LISTED) log('this system does not tell which user a connection comes from: every user of this computer can use this server');
});
