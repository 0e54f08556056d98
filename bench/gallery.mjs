// The gallery at scale: the product server with an image folder of 10,000
// small pictures (made here, with their records, a minute apart) against the
// same server with an empty folder, side by side. Prints a table of medians
// and their ratios to the empty gallery:
//   node bench/gallery.mjs [--pictures N] [--runs N] [--app DIR]
// First page (the first request after the start, the next ones, then warm),
// each next page from the cursor, a page's 24 thumbnails not yet made and
// made, a search, a job's round trip and a small request while thumbnails are
// being made, and the server's memory. Timings are wall-clock on a shared
// machine: compare the ratios, taken in the same run.
// Memory is what the system counts for each server (RSS and private dirty,
// from /proc): V8's heap as committed, its young generation included, and the
// allocator's pages. A third server, on a tenth of the pictures, does all the
// same work, so that a picture's cost is what the full server holds more than
// it, over the pictures between them; against the empty gallery the figure
// also holds what the work costs once (compiled code, the thumbnail workers'
// threads, the jobs), which the empty gallery never pays.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

const { values } = parseArgs({
  options: {
    app: { type: 'string', default: fileURLToPath(new URL('../server/app', import.meta.url)) },
    pictures: { type: 'string', default: '10000' },
    runs: { type: 'string', default: '9' },
  },
});
const count = Number(values.pictures);
const fewer = Math.max(1, Math.round(count / 10));
const runs = Number(values.runs);
const PAGE = 24;
// As the page asks for thumbnails.
const THUMBS_AT_ONCE = 3;
// The thumbnail workers end after 5 idle seconds; memory is read once they have.
const WORKERS_GONE_MS = 6500;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Twenty different small pictures by the built-in generator, each written
// under count / 20 names with its own record and time.
async function fillFolder(dir, count) {
  const { makePicture } = await import(pathToFileURL(path.join(values.app, 'lib/art.mjs')));
  const { withMeta, jobMeta } = await import(pathToFileURL(path.join(values.app, 'lib/metadata.mjs')));
  fs.mkdirSync(dir, { recursive: true });
  const words = ['fox', 'sea', 'forest', 'night', 'desert', 'storm', 'rose', 'ice', 'gold', 'sky'];
  const made = [];
  for (let n = 0; n < 20; n++) {
    const job = { kind: 'image', prompt: `a ${words[n % 10]} at dawn`, seed: n, width: 48, height: 48, generator: 'built-in' };
    made.push([job, await makePicture(job, { signal: new AbortController().signal, onProgress() {} })]);
  }
  for (let n = 0; n < count; n++) {
    const [job, bytes] = made[n % made.length];
    const file = path.join(dir, `picture-${String(n).padStart(5, '0')}-s${job.seed}.png`);
    fs.writeFileSync(file, withMeta(bytes, jobMeta({ ...job, prompt: `${job.prompt} number ${n}` })));
    const time = 1_600_000_000 + n * 60;
    fs.utimesSync(file, time, time);
  }
}

async function startServer(root) {
  const port = await freePort();
  const child = spawn(process.execPath, [path.join(values.app, 'api_server_queue.mjs')], {
    cwd: root,
    stdio: ['ignore', 'pipe', 'inherit'],
    env: {
      ...process.env, PORT: String(port), QUILLMERE_APP_DIR: values.app, QUILLMERE_DATA_DIR: root,
      QUILLMERE_OUTPUT_DIR: path.join(root, 'images'), QUILLMERE_PARENT_PID: String(process.pid),
      XDG_CACHE_HOME: path.join(root, 'cache'), LTX_BIN: '', H3_BIN: '',
    },
  });
  let log = '';
  child.stdout.setEncoding('utf8').on('data', (text) => { log += text; });
  const started = performance.now();
  for (let i = 0; i < 1000 && !log.includes(' listening on '); i++) await sleep(10);
  if (!log.includes(' listening on ')) throw new Error(`the server did not start:\n${log}`);
  return { port, child, started, log: () => log };
}

const agent = new http.Agent({ keepAlive: true, maxSockets: 6 });

/** One request as a browser makes it; resolves to { status, body, ms }. */
function request(server, method, url, body) {
  const started = performance.now();
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    const req = http.request({
      host: '127.0.0.1', port: server.port, method, path: url, agent,
      headers: {
        Host: `localhost:${server.port}`, 'Accept-Encoding': 'gzip, deflate, br',
        ...(payload ? { 'Content-Type': 'application/json', Origin: `http://localhost:${server.port}` } : {}),
      },
    }, (res) => {
      const parts = [];
      res.on('data', (part) => parts.push(part));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts), ms: performance.now() - started }));
    });
    req.on('error', reject);
    req.end(payload);
  });
}

// Asks without compression, for reading the answer.
async function json(server, url) {
  const res = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: server.port, path: url, headers: { Host: `localhost:${server.port}` }, agent }, (answer) => {
      const parts = [];
      answer.on('data', (part) => parts.push(part));
      answer.on('end', () => resolve(Buffer.concat(parts)));
    }).on('error', reject);
  });
  return JSON.parse(res);
}

async function thumbnails(server, items, atOnce) {
  const started = performance.now();
  const waiting = [...items];
  await Promise.all(Array.from({ length: atOnce }, async () => {
    while (waiting.length > 0) {
      const item = waiting.shift();
      await request(server, 'GET', `/thumbs/${encodeURIComponent(item.name)}?v=${item.modified}`);
    }
  }));
  return performance.now() - started;
}

function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const kib = (text, key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(text)[1]);
  return { rss: kib(status, 'VmRSS'), pss: kib(rollup, 'Pss'), dirty: kib(rollup, 'Private_Dirty'), threads: Number(/^Threads:\s+(\d+)/m.exec(status)[1]) };
}

// A job made by the built-in generator, from its POST until the queue says it is done.
async function jobRoundTrip(server, seed) {
  const started = performance.now();
  const res = await request(server, 'POST', '/api/jobs', { prompt: 'a lighthouse', kind: 'image', size: '512x512', seed });
  const { job } = JSON.parse(res.body);
  for (;;) {
    const { jobs } = await json(server, '/api/jobs');
    if (jobs.find((one) => one.id === job.id)?.state === 'done') break;
    await sleep(5);
  }
  return performance.now() - started;
}

const GALLERIES = ['empty', 'fewer', 'full'];
const roots = Object.fromEntries(GALLERIES.map((which) => [which, fs.mkdtempSync(path.join(os.tmpdir(), `quillmere-gallery-${which}-`))]));
const servers = {};
try {
  process.stderr.write(`making ${count} pictures…\n`);
  fs.mkdirSync(path.join(roots.empty, 'images'));
  await fillFolder(path.join(roots.fewer, 'images'), fewer);
  await fillFolder(path.join(roots.full, 'images'), count);
  const results = {};
  const note = (key, which, value) => {
    results[key] ??= {};
    results[key][which] = value;
  };
  for (const which of GALLERIES) servers[which] = await startServer(roots[which]);
  for (const which of GALLERIES) {
    const server = servers[which];
    note('memory_started', which, memory(server.child.pid));
    // The folder is read at the start: the first page waits for what is left of it.
    const first = await request(server, 'GET', `/api/gallery?sort=new&q=&limit=${PAGE}`);
    note('first_page_cold', which, performance.now() - server.started);
    note('first_page_bytes', which, first.body.length);
  }
  for (const which of GALLERIES) {
    const server = servers[which];
    // The requests right after the first come while the server still
    // compiles its hot paths and collects what reading the folder left.
    const afterStart = [];
    for (let i = 0; i < runs; i++) afterStart.push((await request(server, 'GET', `/api/gallery?sort=new&q=&limit=${PAGE}`)).ms);
    note('first_page_after_start', which, median(afterStart));
    // Then the first page and each next page from the cursor after the last
    // card, ten pages deep, in turns, so that both are taken alike.
    const firsts = [];
    const nexts = [];
    let page = await json(server, `/api/gallery?sort=new&q=&limit=${PAGE}`);
    for (let i = 0; i < Math.max(runs, 10); i++) {
      firsts.push((await request(server, 'GET', `/api/gallery?sort=new&q=&limit=${PAGE}`)).ms);
      if (i >= 10 || !page.next) continue;
      const url = `/api/gallery?sort=new&q=&limit=${PAGE}&after=${encodeURIComponent(page.next)}`;
      nexts.push((await request(server, 'GET', url)).ms);
      page = await json(server, url);
    }
    note('first_page', which, median(firsts));
    note('next_page', which, nexts.length ? median(nexts) : null);
    const searches = [];
    for (let i = 0; i < runs; i++) searches.push((await request(server, 'GET', `/api/gallery?sort=new&q=${encodeURIComponent(`fox ${i}`)}&limit=${PAGE}`)).ms);
    note('search', which, median(searches));
    const names = [];
    for (let i = 0; i < runs; i++) names.push((await request(server, 'GET', `/api/gallery?sort=name&q=&limit=${PAGE}&after=${encodeURIComponent(`0/picture-0${5000 + i}`)}`)).ms);
    note('by_name_page', which, median(names));
    note('memory_listed', which, memory(server.child.pid));
  }

  // Thumbnails of a gallery: a page's 24 not yet made, three at a time as
  // the page asks, then the same page again from the cache; then what the
  // user does while thumbnails are made.
  for (const which of ['fewer', 'full']) {
    const server = servers[which];
    const pages = [];
    let page = await json(server, `/api/gallery?sort=new&q=&limit=${PAGE}`);
    for (let i = 0; i < 6; i++) {
      pages.push(page.items);
      page = await json(server, `/api/gallery?sort=new&q=&limit=${PAGE}&after=${encodeURIComponent(page.next)}`);
    }
    const fresh = [];
    const cached = [];
    for (const items of pages.slice(0, 3)) fresh.push(await thumbnails(server, items, THUMBS_AT_ONCE));
    for (const items of pages.slice(0, 3)) cached.push(await thumbnails(server, items, THUMBS_AT_ONCE));
    note('thumbs_page_fresh', which, median(fresh));
    note('thumbs_page_cached', which, median(cached));
    note('memory_thumbs', which, memory(server.child.pid));

    // What the user does while thumbnails are made: each of three pages' 24
    // thumbnails asked for at once, and meanwhile a small request and a job.
    const idleStatus = [];
    const idleJobs = [];
    for (let i = 0; i < 3; i++) {
      idleStatus.push((await request(server, 'GET', '/api/status')).ms);
      idleJobs.push(await jobRoundTrip(server, 100 + i));
    }
    const busyStatus = [];
    const busyJobs = [];
    for (const items of pages.slice(3, 6)) {
      const busy = thumbnails(server, items, PAGE);
      // Once the server has taken the 24 requests in: they are being made.
      await sleep(150);
      busyStatus.push((await request(server, 'GET', '/api/status')).ms);
      busyJobs.push(await jobRoundTrip(server, 200 + busyJobs.length));
      await busy;
    }
    note('status_idle', which, median(idleStatus));
    note('status_busy', which, median(busyStatus));
    note('job_idle', which, median(idleJobs));
    note('job_busy', which, median(busyJobs));
  }

  await sleep(WORKERS_GONE_MS);
  for (const which of GALLERIES) note('memory_end', which, memory(servers[which].child.pid));

  const ms = (value) => (value === null || value === undefined ? '' : `${value.toFixed(1)} ms`);
  const ratio = (a, b) => (a && b ? `${(a / b).toFixed(2)}x` : '');
  const rows = [
    ['First page, the first request after the start', ms(results.first_page_cold.full), ms(results.first_page_cold.empty), ratio(results.first_page_cold.full, results.first_page_cold.empty)],
    ['First page, the next requests after the start', ms(results.first_page_after_start.full), ms(results.first_page_after_start.empty), ratio(results.first_page_after_start.full, results.first_page_after_start.empty)],
    ['First page (24 of them), warm', ms(results.first_page.full), ms(results.first_page.empty), ratio(results.first_page.full, results.first_page.empty)],
    ['  its bytes (Brotli)', `${results.first_page_bytes.full} B`, `${results.first_page_bytes.empty} B`, ''],
    ['Next page, from the cursor (10 deep)', ms(results.next_page.full), ms(results.first_page.empty), ratio(results.next_page.full, results.first_page.empty)],
    ['A page by name, half-way', ms(results.by_name_page.full), ms(results.by_name_page.empty), ratio(results.by_name_page.full, results.by_name_page.empty)],
    ['Search (2 words)', ms(results.search.full), ms(results.search.empty), ratio(results.search.full, results.search.empty)],
    ['A page\'s 24 thumbnails, not yet made (3 at a time)', ms(results.thumbs_page_fresh.full), '', ''],
    ['A page\'s 24 thumbnails, made (3 at a time)', ms(results.thumbs_page_cached.full), '', ''],
    ['GET /api/status while 24 thumbnails are made', ms(results.status_busy.full), ms(results.status_idle.full), ratio(results.status_busy.full, results.status_idle.full)],
    ['A job\'s round trip (512 x 512) while 24 thumbnails are made', ms(results.job_busy.full), ms(results.job_idle.full), ratio(results.job_busy.full, results.job_idle.full)],
  ];
  const perPicture = (key, field, from) => ((results[key].full[field] - results[key][from][field]) * 1024) / (count - (from === 'empty' ? 0 : fewer));
  const bytes = (key, field) => `${perPicture(key, field, 'fewer').toFixed(0)} B a picture (${perPicture(key, field, 'empty').toFixed(0)} B against none)`;
  const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;
  // Just started, the full server is still reading its folder: no figure a picture yet.
  for (const [key, what] of [['memory_started', 'just started, the folder being read'], ['memory_listed', 'listed, paged and searched'], ['memory_end', 'at the end, workers gone']]) {
    const each = (field) => (key === 'memory_started' ? '' : bytes(key, field));
    rows.push([`Server RSS, ${what}`, mib(results[key].full.rss), mib(results[key].empty.rss), each('rss')]);
    rows.push(['  private dirty', mib(results[key].full.dirty), mib(results[key].empty.dirty), each('dirty')]);
    rows.push([`  RSS, private dirty with ${fewer} pictures`, `${mib(results[key].fewer.rss)}, ${mib(results[key].fewer.dirty)}`, '', '']);
  }
  rows.push(['  threads while thumbnails were made / at the end', `${results.memory_thumbs.full.threads} / ${results.memory_end.full.threads}`, `${results.memory_end.empty.threads}`, '']);
  const head = ['Figure (median)', `${count} pictures`, 'Empty gallery (or idle)', `Ratio; memory: more than with ${fewer} pictures`];
  const widths = head.map((title, i) => Math.max(title.length, ...rows.map((row) => row[i].length)));
  const line = (cells) => `| ${cells.map((cell, i) => cell.padEnd(widths[i])).join(' | ')} |`;
  process.stdout.write(`${[line(head), `|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`, ...rows.map(line)].join('\n')}\n`);
  process.stdout.write(`Machine: ${os.cpus()[0].model.trim()}, ${os.cpus().length} cores; load average ${os.loadavg().map((n) => n.toFixed(2)).join(' ')}\n`);
} finally {
  agent.destroy();
  for (const server of Object.values(servers)) server.child.kill('SIGTERM');
  await sleep(300);
  for (const root of Object.values(roots)) fs.rmSync(root, { recursive: true, force: true });
}
