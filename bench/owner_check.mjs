// What the product server's owner check costs: a gallery request (the page's
// first, 24 items of a folder of pictures), each on a connection of its own,
// against the same server with and without the check, the two taken in turns.
// Also the lookup's own time and the size of the kernel's socket table then.
// Prints one JSON object.
//   node bench/owner_check.mjs [--requests N] [--pictures N]
import { fork } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

const APP = fileURLToPath(new URL('../server/app', import.meta.url));
const lib = (name) => import(pathToFileURL(path.join(APP, 'lib', name)));
const { values } = parseArgs({
  options: {
    requests: { type: 'string', default: '300' },
    pictures: { type: 'string', default: '500' },
    serve: { type: 'boolean', default: false },
    folder: { type: 'string' },
  },
});

// The server as the product server builds it, twice in one process (so that
// the machine's scheduling treats both alike): with the check and without.
async function serve(folder) {
  const { createServer, refusalLog } = await lib('server.mjs');
  const { createQueue } = await lib('queue.mjs');
  const { peerOwner } = await lib('peer_owner.mjs');
  const queue = createQueue({ run: async () => { throw new Error('not made here'); } });
  const quiet = () => {};
  const generators = { image: { name: 'built-in', external: false }, video: { name: 'built-in', external: false } };
  // Each lookup's time, as the server with the check makes it.
  const lookups = [];
  const timedOwner = async (socket) => {
    const started = process.hrtime.bigint();
    const owner = await peerOwner(socket);
    lookups.push(Number(process.hrtime.bigint() - started) / 1e6);
    return owner;
  };
  const ports = {};
  for (const check of ['on', 'off']) {
    const probe = net.createServer().listen(0, '127.0.0.1');
    await new Promise((resolve) => probe.once('listening', resolve));
    const { port } = probe.address();
    await new Promise((resolve) => probe.close(resolve));
    const server = createServer({
      port, outputDir: folder, pageDir: path.join(APP, 'page'), queue, generators, timeoutMs: 60_000, trash: null,
      log: quiet, refusals: refusalLog(quiet), ownerOf: check === 'on' ? timedOwner : null,
    });
    await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
    ports[check] = port;
  }
  process.on('message', () => process.send({ lookups }));
  process.send(ports);
}

async function fillFolder(dir, count) {
  const { makePicture } = await lib('art.mjs');
  const { withMeta, jobMeta } = await lib('metadata.mjs');
  fs.mkdirSync(dir, { recursive: true });
  for (let n = 0; n < count; n++) {
    const job = { kind: 'image', prompt: `a picture ${n}`, seed: n, width: 64, height: 64, generator: 'built-in' };
    const bytes = await makePicture(job, { signal: new AbortController().signal, onProgress() {} });
    fs.writeFileSync(path.join(dir, `picture-${n}-s${n}.png`), withMeta(bytes, jobMeta(job)));
  }
}

function get(port, agent) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const headers = { Host: `localhost:${port}`, ...(agent ? {} : { Connection: 'keep-alive' }) };
    http.get({ host: '127.0.0.1', port, path: '/api/gallery?limit=24', headers, agent }, (res) => {
      const { socket } = res;
      res.resume().on('end', () => {
        const ms = Number(process.hrtime.bigint() - started) / 1e6;
        // A connection of its own is left open by the server and ended with a
        // reset, which leaves no closed socket in the kernel's table: the bench
        // does not grow what it measures.
        if (!agent) socket.resetAndDestroy();
        if (res.statusCode !== 200) reject(new Error(`status ${res.statusCode}`));
        else resolve(ms);
      });
    }).on('error', reject);
  });
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

if (values.serve) {
  await serve(values.folder);
} else {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-owner-bench-'));
  const children = [];
  try {
    const folder = path.join(root, 'images');
    await fillFolder(folder, Number(values.pictures));
    const child = fork(fileURLToPath(import.meta.url), ['--serve', '--folder', folder], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
    children.push(child);
    const answer = () => new Promise((resolve, reject) => {
      child.once('message', resolve);
      child.once('exit', (code) => reject(new Error(`the server ended (${code})`)));
    });
    const ports = await answer();
    // Request by request in turns, so that the machine's load falls on both alike.
    const agents = { on: new http.Agent({ keepAlive: true, maxSockets: 1 }), off: new http.Agent({ keepAlive: true, maxSockets: 1 }) };
    const fresh = { on: [], off: [] };
    const kept = { on: [], off: [] };
    for (const check of ['on', 'off']) await get(ports[check], agents[check]);
    for (let n = 0; n < Number(values.requests); n++) {
      for (const check of n % 2 ? ['off', 'on'] : ['on', 'off']) {
        fresh[check].push(await get(ports[check], false));
        kept[check].push(await get(ports[check], agents[check]));
      }
    }
    for (const agent of Object.values(agents)) agent.destroy();
    const reply = answer();
    child.send('lookups');
    const { lookups } = await reply;
    const figures = (times) => ({ with_check: median(times.on), without: median(times.off), ratio: median(times.on) / median(times.off) });
    process.stdout.write(`${JSON.stringify({
      gallery_new_connection_ms: figures(fresh),
      gallery_kept_alive_ms: figures(kept),
      lookup_ms: median(lookups),
      socket_table_lines: fs.readFileSync('/proc/net/tcp', 'latin1').trim().split('\n').length - 1,
      pictures: Number(values.pictures),
    }, null, 1)}\n`);
  } finally {
    for (const child of children) child.kill();
    fs.rmSync(root, { recursive: true, force: true });
  }
}
