import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { peerOwner } from '../app/lib/peer_owner.mjs';
import { createQueue } from '../app/lib/queue.mjs';
import { createServer, refusalLog } from '../app/lib/server.mjs';
import { FAKE_GENERATOR, startServer, tempDir, test, waitFor } from './helpers.mjs';

const NOBODY = 65534;
const asNobody = (() => {
  if (process.getuid() !== 0) return 'a client of another user needs the tests to run as root (runuser -u nobody)';
  if (spawnSync('runuser', ['-u', 'nobody', '--', 'true']).status !== 0) return 'runuser -u nobody does not work here';
  return false;
})();

// The requests, made by another user's process: [method, path, body], each on a connection of its own.
const CLIENT = `
import http from 'node:http';
const { port, requests } = JSON.parse(process.argv[1]);
const origin = 'http://localhost:' + port;
const answers = [];
for (const [method, path, body] of requests) {
  const payload = body === undefined ? undefined : JSON.stringify(body);
  const headers = { Host: 'localhost:' + port, Origin: origin, Accept: 'text/html,*/*', ...(payload ? { 'Content-Type': 'application/json' } : {}) };
  answers.push(await new Promise((resolve, reject) => {
    http.request({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (part) => { text += part; }).on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], connection: res.headers.connection, text }));
    }).on('error', reject).end(payload);
  }));
}
process.stdout.write(JSON.stringify(answers));
`;

function requestAsNobody(port, requests) {
  const out = execFileSync('runuser', ['-u', 'nobody', '--', process.execPath, '--input-type=module', '-e', CLIENT, JSON.stringify({ port, requests })],
    { encoding: 'utf8', cwd: '/', timeout: 30_000 });
  return JSON.parse(out);
}

// An address as /proc/net/tcp prints it on this machine.
const LOOPBACK = os.endianness() === 'LE' ? '0100007F' : '7F000001';
const MAPPED = `0000000000000000${os.endianness() === 'LE' ? 'FFFF0000' : '0000FFFF'}${LOOPBACK}`;
const HEADER = '  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n';
const entry = (local, remote, state, uid) => `   1: ${local} ${remote} ${state} 00000000:00000000 00:00000000 00000000  ${uid}        0 4242 1 0000000000000000 20 4 30 10 -1\n`;

test('the owner is the uid of the entry whose ends are the connection\'s, the other way round; anything else is no one', async (t) => {
  const dir = tempDir(t);
  // The server's end 127.0.0.1:50109 (C3BD), the client's 127.0.0.1:40000 (9C40).
  const socket = { localAddress: '127.0.0.1', localPort: 50109, remoteAddress: '127.0.0.1', remotePort: 40000 };
  const client = `${LOOPBACK}:9C40`;
  const server = `${LOOPBACK}:C3BD`;
  const cases = [
    ['the client\'s entry', entry(client, server, '01', 1000), '', { uid: 1000 }],
    ['a closed socket of the same ends first, listed as uid 0', entry(client, server, '06', 0) + entry(client, server, '01', 1000), '', { uid: 1000 }],
    ['an IPv6 client socket, IPv4-mapped', '', entry(`${MAPPED}:9C40`, `${MAPPED}:C3BD`, '01', 1001), { uid: 1001 }],
    ['only the server\'s own end', entry(server, client, '01', 0), '', null],
    ['only a closed socket', entry(client, server, '06', 0), '', null],
    ['another port', entry(`${LOOPBACK}:9C41`, server, '01', 1000), '', null],
  ];
  for (const [what, tcp, tcp6, expected] of cases) {
    fs.writeFileSync(path.join(dir, 'tcp'), HEADER + tcp);
    fs.writeFileSync(path.join(dir, 'tcp6'), HEADER + tcp6);
    const found = await peerOwner(socket, [path.join(dir, 'tcp'), path.join(dir, 'tcp6')]);
    if (expected) assert.deepEqual(found, expected, what);
    else assert.match(found.reason, /^no socket in .*tcp or .*tcp6 is the other end of 127\.0\.0\.1:40000$/, what);
    if (!expected) assert.equal(found.uid, null, what);
  }
  const unreadable = await peerOwner(socket, [path.join(dir, 'none')]);
  assert.equal(unreadable.uid, null);
  assert.match(unreadable.reason, /none can't be read: ENOENT/);
});

test('a connection of this process is this user\'s, from an IPv4 and from an IPv6 client socket', async (t) => {
  const found = [];
  // Looked up while the client is still there: a client that has gone is no one's.
  const server = net.createServer(async (socket) => {
    found.push(await peerOwner(socket));
    socket.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  for (const host of ['127.0.0.1', '::ffff:127.0.0.1']) {
    await new Promise((resolve, reject) => net.connect(server.address().port, host).on('error', reject).on('close', resolve).resume());
  }
  assert.deepEqual(found, [{ uid: process.geteuid() }, { uid: process.geteuid() }]);
});

test('another user of this computer is refused on every route, and nothing is read, made or changed for them', { skip: asNobody }, async (t) => {
  const record = path.join(tempDir(t), 'record');
  const server = await startServer(t, { H3_BIN: FAKE_GENERATOR, FAKE_RECORD: record });
  const job = await server.makeJob({ prompt: 'hang on', kind: 'image', seed: 1 });
  await waitFor(async () => (await server.job(job.id)).state === 'running');
  fs.writeFileSync(path.join(server.outputDir, 'mine.png'), 'mine');
  const routes = [
    ['GET', '/'], ['GET', '/demo'], ['HEAD', '/demo'], ['GET', '/help'], ['GET', '/static/app.js'], ['GET', '/static/style.css'],
    ['GET', '/static/help.js'], ['GET', '/manifest.webmanifest'], ['GET', '/icons/icon-192.png'], ['GET', '/no/such/page'],
    ['GET', '/thumbs/mine.png'], ['GET', '/files/mine.png'], ['GET', '/files/mine.png?download=1'],
    ['GET', '/api/status'], ['GET', '/api/events'], ['GET', '/api/jobs'], ['POST', '/api/jobs', { prompt: 'theirs', size: '64x64' }],
    ['POST', `/api/jobs/${job.id}/cancel`], ['POST', '/api/jobs/cancel'], ['POST', `/api/jobs/${job.id}/retry`],
    ['POST', `/api/jobs/${job.id}/dismiss`], ['POST', `/api/jobs/${job.id}/resume`], ['POST', '/api/jobs/resume'],
    ['POST', `/api/jobs/${job.id}/discard`], ['POST', '/api/jobs/discard'], ['POST', '/api/jobs/clear'],
    ['GET', '/api/gallery'], ['GET', '/api/gallery?q=mine'], ['GET', '/api/gallery/mine.png/trashable'],
    ['POST', '/api/gallery/mine.png/rename', { name: 'theirs' }], ['DELETE', '/api/gallery/mine.png'], ['DELETE', '/api/gallery/mine.png?permanent=1'],
    ['GET', '/api/nothing'],
  ];
  const answers = requestAsNobody(server.port, routes);
  for (const [n, [method, url]] of routes.entries()) {
    const { status, type, connection, text } = answers[n];
    const what = `${method} ${url}`;
    assert.equal(status, 403, what);
    assert.equal(connection, 'close', what);
    if (url.startsWith('/api/')) {
      assert.equal(type, 'application/json; charset=utf-8', what);
      assert.deepEqual(JSON.parse(text), { error: 'This Quillmere belongs to another user of this computer.' }, what);
    } else {
      assert.equal(type, 'text/html; charset=utf-8', what);
      if (method === 'GET') assert.match(text, /<p>This Quillmere belongs to another user of this computer\.<\/p>/, what);
      assert.doesNotMatch(text, /mine|\/static\//, what);
    }
  }
  // The owner's own view: the job still running, alone, and the file where it was.
  assert.deepEqual((await server.request('GET', '/api/jobs')).json().jobs.map((one) => [one.id, one.state]), [[job.id, 'running']]);
  assert.deepEqual(fs.readdirSync(server.outputDir).filter((name) => !name.startsWith('.')), ['mine.png']);
  assert.equal(fs.readFileSync(path.join(server.outputDir, 'mine.png'), 'utf8'), 'mine');
  // One line for the first refusal, the rest counted.
  server.child.kill('SIGTERM');
  await server.exited;
  assert.match(server.log(), /GET \/ 403 [\d.]+ms \(from user 65534\) \(refused; more within a minute are only counted\)\n/);
  assert.match(server.log(), new RegExp(` ${routes.length - 1} more requests refused for the user they come from within a minute\n`));
});

test('a server run by another user refuses this one, root included, and answers its own user', { skip: asNobody }, async (t) => {
  const server = await startServer(t, {}, { uid: NOBODY });
  const refused = await server.request('GET', '/manifest.webmanifest');
  assert.equal(refused.status, 403);
  assert.doesNotMatch(refused.bytes.toString(), /"name"/);
  assert.equal((await server.request('GET', '/api/status')).json().error, 'This Quillmere belongs to another user of this computer.');
  const [own] = requestAsNobody(server.port, [['GET', '/manifest.webmanifest']]);
  assert.equal(own.status, 200);
  assert.match(own.text, /"name": "Quillmere"/);
});

/**
 * The server as the product server builds it, in this process, with ownerOf
 * standing in for the kernel's tables; ask(method, url, agent) makes a request.
 */
async function inProcess(t, ownerOf) {
  const lines = [];
  const log = (line) => lines.push(line);
  const made = [];
  const queue = createQueue({ run: async (job) => { made.push(job.prompt); return 'x.png'; } });
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  const server = createServer({
    port, outputDir: tempDir(t), pageDir: fileURLToPath(new URL('../app/page', import.meta.url)), queue, timeoutMs: 1000, trash: null, log,
    generators: { image: { name: 'built-in', external: false }, video: { name: 'built-in', external: false } }, refusals: refusalLog(log), ownerOf,
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  t.after(() => server.close());
  const ask = (method, url, agent = false) => new Promise((resolve, reject) => {
    const headers = { Host: `localhost:${port}`, Origin: `http://localhost:${port}`, 'Content-Type': 'application/json' };
    http.request({ host: '127.0.0.1', port, method, path: url, headers, agent }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (part) => { text += part; }).on('end', () => resolve({ status: res.statusCode, text }));
    }).on('error', reject).end(method === 'POST' ? JSON.stringify({ prompt: 'x' }) : undefined);
  });
  return { ask, lines, made };
}

test('a connection whose user cannot be told is refused, and the log says why', async (t) => {
  const { ask, lines, made } = await inProcess(t, async () => ({ uid: null, reason: 'no socket is the other end' }));
  const untold = 'This Quillmere answers only the user it runs for, and couldn\'t tell which user of this computer is asking.';
  assert.deepEqual(await ask('POST', '/api/jobs'), { status: 403, text: JSON.stringify({ error: untold }) });
  const page = await ask('GET', '/demo');
  assert.equal(page.status, 403);
  assert.ok(page.text.includes(`<p>${untold}</p>`), page.text);
  assert.deepEqual(made, []);
  assert.match(lines[0], /^POST \/api\/jobs 403 [\d.]+ms \(the user could not be told: no socket is the other end\) \(refused; /);
});

test('a kept-alive connection is looked up once, for every request it carries', async (t) => {
  const sockets = [];
  const { ask } = await inProcess(t, async (socket) => {
    sockets.push(socket);
    return { uid: process.geteuid() };
  });
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  t.after(() => agent.destroy());
  for (const url of ['/api/status', '/api/jobs', '/manifest.webmanifest', '/api/gallery']) assert.equal((await ask('GET', url, agent)).status, 200, url);
  assert.equal(sockets.length, 1);
  assert.equal((await ask('GET', '/api/status')).status, 200);
  assert.equal(sockets.length, 2);
});
