// Quillmere's product server: a local image and video maker with a queue, a
// gallery of the image folder and a small page to drive both. Started by the
// launcher with the settings in its environment; see the README for the API.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makePicture } from './lib/art.mjs';
import { killGeneratorsNow, runGenerator } from './lib/external.mjs';
import { discardAllTempsSync, discardTemp, placeTemp, saveBuffer, stemFor, sweepTemps, tempPath } from './lib/files.mjs';
import { createQueue } from './lib/queue.mjs';
import { createServer } from './lib/server.mjs';

const DEFAULT_PORT = 50109;
const DEFAULT_TIMEOUT_S = 30 * 60;
const PARENT_POLL_MS = 500;
// The launcher allows a second for the exit; the running job gets most of it.
const STOP_WAIT_MS = 700;

const log = (line) => process.stdout.write(`${new Date().toISOString()} ${line}\n`);

function envText(name) {
  const value = process.env[name];
  return value && value.trim() ? value : null;
}

function envNumber(name, valid) {
  const value = Number(envText(name));
  return envText(name) !== null && valid(value) ? value : null;
}

const port = envNumber('PORT', (n) => Number.isInteger(n) && n > 0 && n < 65536) ?? DEFAULT_PORT;
const outputDir = path.resolve(envText('QUILLMERE_OUTPUT_DIR') ?? path.join(os.homedir(), 'Pictures', 'Quillmere'));
const timeoutMs = 1000 * (envNumber('QUILLMERE_GENERATOR_TIMEOUT', (n) => n > 0) ?? DEFAULT_TIMEOUT_S);
const parentPid = envNumber('QUILLMERE_PARENT_PID', (n) => Number.isInteger(n) && n > 0);
const pageDir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'page');

const programs = { image: envText('H3_BIN'), video: envText('LTX_BIN') };
const labels = { image: 'image generator', video: 'video generator' };
const generators = Object.fromEntries(Object.entries(programs).map(([kind, bin]) => [kind,
  bin ? { name: path.basename(bin), external: true } : { name: 'built-in', external: false }]));

async function runJob(job, { signal, progress }) {
  const stem = stemFor(job.prompt, job.kind, job.seed);
  const bin = programs[job.kind];
  if (!bin) {
    const bytes = await makePicture(job, { signal, onProgress: progress });
    return saveBuffer(outputDir, stem, 'png', bytes);
  }
  fs.mkdirSync(outputDir, { recursive: true });
  const output = tempPath(outputDir, job.kind === 'video' ? 'mp4' : 'png');
  try {
    const { ext } = await runGenerator({ bin, label: labels[job.kind], job, output, timeoutMs, signal, onProgress: progress });
    return placeTemp(output, outputDir, stem, ext);
  } finally {
    discardTemp(output);
  }
}

function logJob(job) {
  const took = job.startedAt ? ` ${job.finishedAt - job.startedAt}ms` : '';
  const outcome = job.state === 'done' ? ` -> ${job.file}` : job.state === 'failed' ? `: ${job.error}` : '';
  log(`job ${job.id} ${job.state} ${job.kind} ${job.width}x${job.height} seed ${job.seed} ${job.generator}${took}${outcome}`);
}

try {
  fs.mkdirSync(outputDir, { recursive: true });
  sweepTemps(outputDir);
} catch (err) {
  log(`the image folder ${outputDir} is not usable: ${err.message}`);
}

const queue = createQueue({ run: runJob, onFinished: logJob });
const server = createServer({ port, outputDir, pageDir, queue, generators, log });

let stopping = false;
async function stop(why) {
  if (stopping) return;
  stopping = true;
  log(`stopping (${why})`);
  server.close();
  server.closeIdleConnections();
  await Promise.race([queue.close(), new Promise((resolve) => setTimeout(resolve, STOP_WAIT_MS))]);
  process.exit(0);
}

// Whatever is still half made when the process ends goes with it.
process.on('exit', () => {
  killGeneratorsNow();
  discardAllTempsSync();
});
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));

if (parentPid !== null) {
  const alive = () => {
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
  log(`listening on http://localhost:${port}/demo; images in ${outputDir}; image generator ${generators.image.name}; video generator ${generators.video.name}`);
});
