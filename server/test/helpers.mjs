// Starting the server as the launcher does, and talking to it.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import nodeTest from 'node:test';
import { fileURLToPath } from 'node:url';
import { inspect } from 'node:util';

export const APP = fileURLToPath(new URL('../app/api_server_queue.mjs', import.meta.url));
export const FAKE_GENERATOR = fileURLToPath(new URL('./fixtures/fake-generator', import.meta.url));
export const ORPHANING_LAUNCHER = fileURLToPath(new URL('./fixtures/orphaning-launcher', import.meta.url));
// Debian's interpreter, where python3-pil puts its decoder.
const PYTHON = '/usr/bin/python3';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * node:test's test, bounded: one that names no time-out of its own fails after
 * a minute instead of holding up the run (Debian's Node 18 has no
 * --test-timeout to say it once for the runner).
 */
export function test(name, options, fn) {
  if (typeof options === 'function') return nodeTest(name, { timeout: 60_000 }, options);
  return nodeTest(name, { timeout: 60_000, ...options }, fn);
}

/**
 * Polls until fn() gives something truthy. After `limit` ms it fails with the
 * condition, what fn() last gave and what seen() shows then (a log, a job), so
 * a wait that never ends says why before the test's own time-out.
 */
export async function waitFor(fn, { limit = 30_000, seen } = {}) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() >= deadline) {
      const shown = seen ? `\nwhat it saw last:\n${String(seen()).slice(-2000)}` : '';
      throw new Error(`waited ${limit} ms for ${fn}\nit last gave ${inspect(value)}${shown}`);
    }
    await sleep(20);
  }
}

export function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

/** True once a process has ended (a zombie counts as ended). */
export function processGone(pid) {
  try {
    process.kill(pid, 0);
  } catch (err) {
    return err.code === 'ESRCH';
  }
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z');
  } catch {
    return true;
  }
}

/**
 * Starts the server as its own process on a free port, with a fresh data and
 * image folder, and waits until it listens. The process is killed after the test.
 * With a uid (when the tests run as root), the server runs as that user from
 * a copy of its folder that the user can read, and refuses the test's own
 * requests, which come from another user. With a launcher, the server is
 * started through that program, which is given the command line to run. With
 * a root (an earlier server's), the server starts again on the same data and
 * image folders, which the earlier server's test removes. With parentPipe,
 * the server gets descriptor 3 as QUILLMERE_PARENT_FD (child.stdio[3] is the test's end);
 * with eventsPipe, descriptor 4 as QUILLMERE_EVENTS_FD (child.stdio[4]).
 */
export async function startServer(t, env = {}, { uid, launcher, root: again, parentPipe = false, eventsPipe = false } = {}) {
  const port = await freePort();
  const root = again ?? fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-test-'));
  const outputDir = path.join(root, 'images');
  let app = APP;
  if (uid !== undefined) {
    fs.chmodSync(root, 0o755);
    fs.cpSync(path.dirname(APP), path.join(root, 'app'), { recursive: true });
    app = path.join(root, 'app', path.basename(APP));
    fs.mkdirSync(outputDir);
    fs.chownSync(outputDir, uid, uid);
  }
  const command = [...(launcher ? [launcher] : []), process.execPath, app];
  const child = spawn(command[0], command.slice(1), {
    cwd: root,
    uid,
    gid: uid,
    // With parentPipe, descriptor 3 is a pipe the test holds, as a launcher would.
    stdio: ['ignore', 'pipe', 'pipe', ...(parentPipe || eventsPipe ? [parentPipe ? 'pipe' : 'ignore'] : []), ...(eventsPipe ? ['pipe'] : [])],
    env: {
      ...process.env, PORT: String(port), QUILLMERE_APP_DIR: path.dirname(app), QUILLMERE_DATA_DIR: root,
      QUILLMERE_OUTPUT_DIR: outputDir, QUILLMERE_PARENT_PID: '', LTX_BIN: '', H3_BIN: '',
      XDG_DATA_HOME: path.join(root, 'data-home'), XDG_CACHE_HOME: path.join(root, 'cache-home'),
      ...(parentPipe ? { QUILLMERE_PARENT_FD: '3' } : {}), ...(eventsPipe ? { QUILLMERE_EVENTS_FD: '4' } : {}), ...env,
    },
  });
  let log = '';
  child.stdout.setEncoding('utf8').on('data', (text) => { log += text; });
  child.stderr.setEncoding('utf8').on('data', (text) => { log += text; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await exited;
    if (!again) fs.rmSync(root, { recursive: true, force: true });
  });
  await Promise.race([waitFor(() => log.includes(' listening on '), { seen: () => log }), exited.then(() => {
    throw new Error(`the server ended at start:\n${log}`);
  })]);

  const origin = `http://localhost:${port}`;
  return {
    port, root, outputDir, child, exited, origin,
    log: () => log,
    /** One request with a raw path; the page's own Origin on changes unless headers say otherwise. */
    request(method, rawPath, { body, headers = {} } = {}) {
      const payload = body === undefined ? undefined : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
      const all = { Host: `localhost:${port}`, ...(method === 'GET' || method === 'HEAD' ? {} : { Origin: origin }), ...headers };
      if (payload) all['Content-Type'] ??= 'application/json';
      for (const key of Object.keys(all)) if (all[key] === undefined) delete all[key];
      return new Promise((resolve, reject) => {
        const req = http.request({ host: '127.0.0.1', port, method, path: rawPath, headers: all, agent: false }, (res) => {
          const parts = [];
          res.on('data', (part) => parts.push(part));
          res.on('end', () => {
            const bytes = Buffer.concat(parts);
            resolve({ status: res.statusCode, headers: res.headers, bytes, json: () => JSON.parse(bytes.toString('utf8')) });
          });
        });
        req.on('error', reject);
        req.end(payload);
      });
    },
    async makeJob(spec) {
      const res = await this.request('POST', '/api/jobs', { body: spec });
      if (res.status !== 201) throw new Error(`job refused: ${res.status} ${res.bytes}`);
      return res.json().job;
    },
    async job(id) {
      return (await this.request('GET', '/api/jobs')).json().jobs.find((job) => job.id === id);
    },
    async jobEnded(id) {
      let job;
      return waitFor(async () => {
        job = await this.job(id);
        return ['done', 'failed', 'cancelled'].includes(job.state) && job;
      }, { seen: () => `${JSON.stringify(job)}\n${log}` });
    },
  };
}

/**
 * Follows the server's pushed changes: events() gives every { event, data }
 * so far; next(name, pred) waits for one to come; close() ends the stream.
 */
export function eventStream(server) {
  const seen = [];
  let buffer = '';
  const req = http.request({ host: '127.0.0.1', port: server.port, path: '/api/events', headers: { Host: `localhost:${server.port}` }, agent: false });
  req.on('response', (res) => {
    res.setEncoding('utf8');
    res.on('data', (text) => {
      buffer += text;
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const event = /^event: (.*)$/m.exec(block)?.[1];
        const data = /^data: (.*)$/m.exec(block)?.[1];
        if (event) seen.push({ event, data: JSON.parse(data) });
      }
    });
  });
  req.on('error', () => {});
  req.end();
  return {
    events: () => seen,
    async next(name, pred = () => true, from = 0) {
      return waitFor(() => seen.slice(from).find((one) => one.event === name && pred(one.data)), { seen: () => JSON.stringify(seen) });
    },
    close: () => req.destroy(),
  };
}

/** Sends exact bytes and reads until the server closes the connection. */
export function rawRequest(port, text) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(text));
    let answer = '';
    socket.setEncoding('latin1');
    socket.on('data', (part) => { answer += part; });
    socket.on('end', () => resolve(answer));
    socket.on('error', reject);
  });
}

/**
 * Decodes a PNG or animated PNG with Pillow; gives its format, size, mode and,
 * per frame, the SHA-256 of its RGB pixels and its duration in milliseconds.
 */
export function decodeWithPillow(file) {
  const script = `
import hashlib, json, sys
from PIL import Image, ImageSequence
im = Image.open(sys.argv[1])
frames = [{"sha256": hashlib.sha256(f.convert("RGB").tobytes()).hexdigest(), "duration": f.info.get("duration")}
          for f in ImageSequence.Iterator(im)]
print(json.dumps({"format": im.format, "size": im.size, "mode": im.mode,
                  "animated": getattr(im, "is_animated", False), "frames": frames}))
`;
  return JSON.parse(execFileSync(PYTHON, ['-c', script, file], { encoding: 'utf8' }));
}
