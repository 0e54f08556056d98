// The page's figures for bench/bench.py: its first load with a gallery of 500
// pictures (bytes over the wire, requests, until the network is quiet), the
// requests it makes per idle minute, and the idle server's wake-ups per
// second while the page is open. Prints one JSON object.
//   node server/page-test/bench.mjs [--app DIR] [--idle SECONDS] [--pictures N]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';
import { launch } from './browser.mjs';

const { values } = parseArgs({
  options: {
    app: { type: 'string', default: fileURLToPath(new URL('../app', import.meta.url)) },
    idle: { type: 'string', default: '20' },
    pictures: { type: 'string', default: '500' },
    width: { type: 'string', default: '1440' },
  },
});
const idleSeconds = Number(values.idle);
const count = Number(values.pictures);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Twenty different pictures made by the built-in generator, each with its
// record, copied under 500 names with times a minute apart.
async function fillFolder(dir) {
  const { makePicture } = await import(pathToFileURL(path.join(values.app, 'lib/art.mjs')));
  const { withMeta, jobMeta } = await import(pathToFileURL(path.join(values.app, 'lib/metadata.mjs')));
  fs.mkdirSync(dir, { recursive: true });
  const words = ['fox', 'sea', 'forest', 'night', 'desert', 'storm', 'rose', 'ice', 'gold', 'sky'];
  const made = [];
  for (let n = 0; n < Math.min(20, count); n++) {
    const job = { kind: 'image', prompt: `a ${words[n % 10]} at dawn ${n}`, seed: n, width: 512, height: 512, generator: 'built-in' };
    made.push([job, await makePicture(job, { signal: new AbortController().signal, onProgress() {} })]);
  }
  for (let n = 0; n < count; n++) {
    const [job, bytes] = made[n % made.length];
    const file = path.join(dir, `picture-${String(n).padStart(3, '0')}-s${job.seed}.png`);
    fs.writeFileSync(file, withMeta(bytes, jobMeta({ ...job, prompt: `${job.prompt} copy ${n}` })));
    const time = 1_700_000_000 + n * 60;
    fs.utimesSync(file, time, time);
  }
}

// Context switches by thread: a thread may start or end between two samples.
function wakeups(pid) {
  const byThread = new Map();
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    let text;
    try {
      text = fs.readFileSync(`/proc/${pid}/task/${task}/status`, 'utf8');
    } catch {
      continue;
    }
    let total = 0;
    for (const match of text.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)$/gm)) total += Number(match[1]);
    byThread.set(task, total);
  }
  return byThread;
}

// Wake-ups of the threads there at the end; one that started in between
// counts from zero. One that ended took its count with it: summing the
// totals would subtract what it had done before the first sample.
function wakeupsBetween(before, after) {
  let total = 0;
  for (const [task, n] of after) total += n - (before.get(task) ?? 0);
  return total;
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-page-bench-'));
let server = null;
let chromium = null;
try {
  const outputDir = path.join(root, 'images');
  await fillFolder(outputDir);
  const port = await freePort();
  server = spawn(process.execPath, [path.join(values.app, 'api_server_queue.mjs')], {
    cwd: root,
    stdio: ['ignore', 'pipe', 'inherit'],
    env: {
      ...process.env, PORT: String(port), QUILLMERE_APP_DIR: values.app, QUILLMERE_DATA_DIR: root, QUILLMERE_OUTPUT_DIR: outputDir,
      QUILLMERE_PARENT_PID: String(process.pid), XDG_CACHE_HOME: path.join(root, 'cache'), LTX_BIN: '', H3_BIN: '',
    },
  });
  let log = '';
  server.stdout.setEncoding('utf8').on('data', (text) => { log += text; });
  for (let i = 0; i < 500 && !log.includes(' listening on '); i++) await sleep(10);

  chromium = await launch();
  const page = await chromium.browser.newPage();
  await page.setViewport({ width: Number(values.width), height: 900 });
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: false });
  const finished = new Map();
  const streaming = new Map();
  // Requests asked and not yet answered, but for the event stream, which
  // stays open for the page's life.
  const pending = new Set();
  let requests = 0;
  let last = Date.now();
  cdp.on('Network.requestWillBeSent', ({ requestId, type }) => {
    requests += 1;
    last = Date.now();
    if (type !== 'EventSource') pending.add(requestId);
  });
  cdp.on('Network.loadingFailed', ({ requestId }) => {
    pending.delete(requestId);
    last = Date.now();
  });
  cdp.on('Network.dataReceived', ({ requestId, encodedDataLength }) => {
    streaming.set(requestId, (streaming.get(requestId) ?? 0) + encodedDataLength);
  });
  cdp.on('Network.loadingFinished', ({ requestId, encodedDataLength }) => {
    finished.set(requestId, encodedDataLength);
    pending.delete(requestId);
    last = Date.now();
  });
  const bytesNow = () => {
    let total = 0;
    for (const value of finished.values()) total += value;
    for (const [id, value] of streaming) if (!finished.has(id)) total += value;
    return total;
  };

  const started = Date.now();
  await page.goto(`http://localhost:${port}/demo`, { waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelectorAll('#gallery li').length > 0);
  // Quiet: nothing waiting for its answer, and nothing asked or finished for
  // 1.5 s. A thumbnail being made on a busy machine may take longer than that.
  while (pending.size > 0 || Date.now() - last < 1500) await sleep(100);
  const firstLoad = { bytes: bytesNow(), requests, ms: last - started, cards: await page.$$eval('#gallery li', (nodes) => nodes.length) };

  await sleep(3000);
  const before = requests;
  const wakeBefore = wakeups(server.pid);
  await sleep(idleSeconds * 1000);
  const idleRequests = requests - before;
  const wake = wakeupsBetween(wakeBefore, wakeups(server.pid)) / idleSeconds;

  process.stdout.write(`${JSON.stringify({
    pictures: count,
    first_load_bytes: firstLoad.bytes,
    first_load_requests: firstLoad.requests,
    first_load_cards: firstLoad.cards,
    idle_requests_per_minute: (idleRequests * 60) / idleSeconds,
    idle_server_wakeups_per_s: wake,
  })}\n`);
} finally {
  await chromium?.close();
  if (server && server.exitCode === null) {
    const exited = new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGTERM');
    await exited;
  }
  fs.rmSync(root, { recursive: true, force: true });
}
