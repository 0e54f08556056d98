import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { decodeWithPillow, rawRequest, startServer, tempDir, test, waitFor } from './helpers.mjs';

function assertJsonError(res, status) {
  assert.equal(res.status, status, res.bytes.toString());
  assert.match(res.headers['content-type'], /^application\/json/);
  const { error } = res.json();
  assert.equal(typeof error, 'string');
  assert.doesNotMatch(error, /\n\s+at |\.mjs:\d+/);
}

function pngSize(bytes) {
  assert.equal(bytes.toString('latin1', 1, 4), 'PNG');
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

test('the readiness probe, the manifest with its icons, and the page', async (t) => {
  const server = await startServer(t);
  const answer = await rawRequest(server.port,
    `GET /manifest.webmanifest HTTP/1.0\r\nHost: localhost:${server.port}\r\nConnection: close\r\n\r\n`);
  assert.match(answer, /^HTTP\/1\.[01] 200 /);
  const manifest = JSON.parse(answer.slice(answer.indexOf('\r\n\r\n') + 4));
  assert.equal(manifest.name, 'Quillmere');
  assert.equal(manifest.start_url, '/demo');
  assert.ok(manifest.icons.length >= 2);
  for (const icon of manifest.icons) {
    const res = await server.request('GET', icon.src);
    assert.equal(res.headers['content-type'], icon.type);
    assert.deepEqual(pngSize(res.bytes).join('x'), icon.sizes);
  }

  const page = await server.request('GET', '/demo');
  assert.equal(page.status, 200);
  assert.match(page.headers['content-security-policy'], /default-src 'self'/);
  for (const [, asset] of page.bytes.toString().matchAll(/(?:src|href)="(\/static\/[^"]+)"/g)) {
    assert.equal((await server.request('GET', asset)).status, 200, asset);
  }
  assert.equal((await server.request('GET', '/')).headers.location, '/demo');
  // Requests that went well are not logged: the log is for people.
  assert.doesNotMatch(server.log(), / GET \/manifest\.webmanifest 200 /);
});

test('only requests addressed to localhost or 127.0.0.1 at its own port are answered', async (t) => {
  const server = await startServer(t);
  const { port } = server;
  const cases = [
    [`localhost:${port}`, 200],
    [`127.0.0.1:${port}`, 200],
    [`LocalHost:${port}`, 200],
    [`evil.example:${port}`, 403],
    [`localhost.evil.example:${port}`, 403],
    [`localhost:${port + 1}`, 403],
    ['localhost', 403],
    [`[::1]:${port}`, 403],
  ];
  for (const [host, status] of cases) {
    assert.equal((await server.request('GET', '/api/status', { headers: { Host: host } })).status, status, host);
  }
  const bare = await rawRequest(port, 'GET /manifest.webmanifest HTTP/1.0\r\nConnection: close\r\n\r\n');
  assert.match(bare, /^HTTP\/1\.[01] 403 /);
});

test('changes are accepted only from the server\'s own page', async (t) => {
  const server = await startServer(t);
  fs.writeFileSync(path.join(server.outputDir, 'keep.png'), 'x');
  const { port } = server;
  const cases = [
    [undefined, 403],
    ['null', 403],
    ['http://evil.example', 403],
    [`http://localhost:${port + 1}`, 403],
    [`https://localhost:${port}`, 403],
    [`http://localhost:${port}`, 200],
    [`http://127.0.0.1:${port}`, 200],
  ];
  for (const [origin, status] of cases) {
    const res = await server.request('POST', '/api/jobs', { body: { prompt: 'x', size: '64x64' }, headers: { Origin: origin } });
    assert.equal(res.status === 201 ? 200 : res.status, status, String(origin));
  }
  const refused = await server.request('DELETE', '/api/gallery/keep.png', { headers: { Origin: 'http://evil.example' } });
  assertJsonError(refused, 403);
  assert.ok(fs.existsSync(path.join(server.outputDir, 'keep.png')));
});

test('a made image can be found, opened, downloaded, renamed and deleted', async (t) => {
  const server = await startServer(t);
  const dir = server.outputDir;
  fs.writeFileSync(path.join(dir, 'older.png'), 'old');
  fs.utimesSync(path.join(dir, 'older.png'), new Date(2020, 0, 1), new Date(2020, 0, 1));

  const job = await server.makeJob({ prompt: 'A quiet Forest, at dawn!', kind: 'image', size: '96x64', seed: 5 });
  const done = await server.jobEnded(job.id);
  assert.equal(done.state, 'done');
  assert.equal(done.file, 'a-quiet-forest-at-dawn-s5.png');
  const saved = fs.readFileSync(path.join(dir, done.file));
  assert.deepEqual(pngSize(saved), [96, 64]);

  const again = await server.jobEnded((await server.makeJob({ prompt: 'a quiet forest at dawn', size: '96x64', seed: 5 })).id);
  assert.equal(again.file, 'a-quiet-forest-at-dawn-s5-2.png');
  fs.writeFileSync(path.join(dir, 'added by hand.jpg'), 'jpeg');
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'not shown');
  const names = (await server.request('GET', '/api/gallery')).json().items.map((item) => item.name);
  assert.deepEqual(names.slice(-1), ['older.png']);
  assert.deepEqual(names.slice(0, -1).sort(), ['a-quiet-forest-at-dawn-s5-2.png', 'a-quiet-forest-at-dawn-s5.png', 'added by hand.jpg']);

  const shown = await server.request('GET', `/files/${done.file}`);
  assert.equal(shown.headers['content-type'], 'image/png');
  assert.match(shown.headers['content-disposition'], /^inline/);
  assert.ok(shown.bytes.equals(saved));
  const download = await server.request('GET', `/files/${done.file}?download=1`);
  assert.equal(download.headers['content-disposition'], `attachment; filename="${done.file}"; filename*=UTF-8''${done.file}`);
  assert.ok(download.bytes.equals(saved));
  const part = await server.request('GET', `/files/${done.file}`, { headers: { Range: 'bytes=8-15' } });
  assert.equal(part.status, 206);
  assert.ok(part.bytes.equals(saved.subarray(8, 16)));

  const renamed = await server.request('POST', `/api/gallery/${done.file}/rename`, { body: { name: 'Café dawn' } });
  assert.equal(renamed.json().name, 'Café dawn.png');
  assert.ok(fs.readFileSync(path.join(dir, 'Café dawn.png')).equals(saved));
  const unicode = await server.request('GET', `/files/${encodeURIComponent('Café dawn.png')}?download=1`);
  assert.match(unicode.headers['content-disposition'], /filename="Caf_ dawn.png"; filename\*=UTF-8''Caf%C3%A9%20dawn.png$/);
  assertJsonError(await server.request('POST', `/api/gallery/${encodeURIComponent('Café dawn.png')}/rename`, { body: { name: 'older.png' } }), 409);
  assert.ok(fs.existsSync(path.join(dir, 'older.png')));

  assert.equal((await server.request('DELETE', `/api/gallery/${encodeURIComponent('Café dawn.png')}`)).status, 200);
  assert.ok(!fs.existsSync(path.join(dir, 'Café dawn.png')));
  assertJsonError(await server.request('GET', `/files/${encodeURIComponent('Café dawn.png')}`), 404);
  assert.match(server.log(), /job 1 done image 96x64 seed 5 built-in \d+ms -> a-quiet-forest-at-dawn-s5\.png/);
});

test('names that lead out of the image folder are refused', async (t) => {
  const server = await startServer(t);
  const outside = tempDir(t);
  const secret = path.join(outside, 'secret.png');
  fs.writeFileSync(secret, 'secret');
  fs.copyFileSync(secret, path.join(server.root, 'beside.png'));
  fs.symlinkSync(secret, path.join(server.outputDir, 'link.png'));
  fs.writeFileSync(path.join(server.outputDir, 'mine.png'), 'mine');
  const escapes = [
    ['GET', '/files/..%2Fbeside.png', 400],
    ['GET', `/files/${encodeURIComponent(secret)}`, 400],
    ['GET', '/files/..%5Cbeside.png', 400],
    ['GET', '/files/../beside.png', 404],
    ['GET', '/files/%2E%2E', 400],
    ['GET', '/files/.hidden.png', 400],
    ['GET', '/files/link.png', 404],
    ['GET', '/files/mine.png%00.txt', 400],
    ['GET', '/files/%E0%A4%A', 400],
    ['DELETE', '/api/gallery/..%2Fbeside.png', 400],
    ['DELETE', '/api/gallery/link.png', 404],
    ['POST', '/api/gallery/link.png/rename', 404, { name: 'other.png' }],
    ['POST', '/api/gallery/mine.png/rename', 400, { name: '../escaped.png' }],
    ['POST', '/api/gallery/mine.png/rename', 400, { name: path.join(outside, 'escaped.png') }],
    ['POST', '/api/gallery/mine.png/rename', 400, { name: '.hidden' }],
    ['POST', '/api/gallery/mine.png/rename', 400, { name: 42 }],
    ['POST', '/api/gallery/mine.png/rename', 400, { name: '   ' }],
  ];
  for (const [method, url, status, body] of escapes) {
    assertJsonError(await server.request(method, url, { body }), status);
  }
  assert.equal(fs.readFileSync(secret, 'utf8'), 'secret');
  assert.ok(fs.existsSync(path.join(server.root, 'beside.png')));
  assert.ok(fs.lstatSync(path.join(server.outputDir, 'link.png')).isSymbolicLink());
  assert.deepEqual(fs.readdirSync(server.outputDir).sort(), ['link.png', 'mine.png']);
  assert.deepEqual(fs.readdirSync(outside), ['secret.png']);
  const names = (await server.request('GET', '/api/gallery')).json().items.map((item) => item.name);
  assert.deepEqual(names, ['mine.png']);
});

// The time-out only keeps a hanging server from holding up the run.
test('a named pipe or a socket in the image folder is not served and holds nothing up', { timeout: 60_000 }, async (t) => {
  const server = await startServer(t);
  execFileSync('mkfifo', [path.join(server.outputDir, 'fifo.png')]);
  const socket = net.createServer();
  await new Promise((resolve) => socket.listen(path.join(server.outputDir, 'socket.png'), resolve));
  t.after(() => socket.close());
  fs.writeFileSync(path.join(server.outputDir, 'plain.png'), 'plain');

  // More at once than Node.js has worker threads.
  const asked = [...Array(6).fill('/files/fifo.png'), '/files/socket.png', '/files/fifo.png?download=1'];
  for (const res of await Promise.all(asked.map((url) => server.request('GET', url)))) assertJsonError(res, 404);
  for (const [method, url] of [['DELETE', '/api/gallery/fifo.png'], ['DELETE', '/api/gallery/socket.png']]) {
    assertJsonError(await server.request(method, url), 404);
  }
  const names = (await server.request('GET', '/api/gallery')).json().items.map((item) => item.name);
  assert.deepEqual(names, ['plain.png']);
  // A built-in job compresses on the same worker threads.
  assert.equal((await server.jobEnded((await server.makeJob({ prompt: 'after the pipe', size: '64x64' })).id)).state, 'done');
  server.child.kill('SIGTERM');
  assert.deepEqual(await server.exited, { code: 0, signal: null });
});

test('bad or oversized requests get a JSON error and nothing is queued', async (t) => {
  const server = await startServer(t);
  const post = (body, headers) => server.request('POST', '/api/jobs', { body, headers });
  const cases = [
    [await post('x'.repeat(17 * 1024)), 413],
    [await post('{"prompt": "unfinished'), 400],
    [await post('[1, 2]'), 400],
    [await post({ prompt: 'a' }, { 'Content-Type': 'text/plain' }), 415],
    [await post({ prompt: '   ' }), 400],
    [await post({ prompt: 'p'.repeat(1001) }), 400],
    [await post({ prompt: 'a\u0000b' }), 400],
    [await post({ prompt: 'a', kind: 'sound' }), 400],
    [await post({ prompt: 'a', size: '4096x4096' }), 400],
    [await post({ prompt: 'a', kind: 'video', size: '2048x2048' }), 400],
    [await post({ prompt: 'a', size: '32x32' }), 400],
    [await post({ prompt: 'a', size: '1e3x512' }), 400],
    [await post({ prompt: 'a', seed: -1 }), 400],
    [await post({ prompt: 'a', seed: 2 ** 32 }), 400],
    [await post({ prompt: 'a', seed: 1.5 }), 400],
    [await server.request('GET', `/api/gallery?${'q'.repeat(3000)}`), 414],
    [await server.request('GET', '/nowhere'), 404],
    [await server.request('PUT', '/api/jobs', { body: {} }), 405],
    [await server.request('POST', '/api/jobs/77/cancel'), 404],
  ];
  for (const [res, status] of cases) assertJsonError(res, status);
  assert.deepEqual((await server.request('GET', '/api/jobs')).json().jobs, []);
});

test('names and prompts may not hold characters that hide or reorder text; joiners and variation selectors are fine', async (t) => {
  const server = await startServer(t);
  const dir = server.outputDir;
  fs.writeFileSync(path.join(dir, 'mine.png'), 'mine');
  fs.writeFileSync(path.join(dir, 'fox\u202egnp.exe.png'), 'not shown');
  const hiding = [
    'fox\u202egnp.exe', 'a\u0085b', 'a\u009bb', 'a\u2028b', 'a\u2029b',
    'a\u202ab', 'a\u202bb', 'a\u202cb', 'a\u202db', 'a\u2066b', 'a\u2067b', 'a\u2068b', 'a\u2069b',
  ];
  for (const name of hiding) {
    const escaped = JSON.stringify(name);
    assertJsonError(await server.request('POST', '/api/gallery/mine.png/rename', { body: { name } }), 400);
    // In a prompt, line and paragraph separators are white space like a line break.
    const job = await server.request('POST', '/api/jobs', { body: { prompt: name, size: '64x64' } });
    if (/[\u2028\u2029]/.test(name)) assert.equal(job.json().job.prompt, 'a b', escaped);
    else assertJsonError(job, 400);
  }
  assertJsonError(await server.request('GET', `/files/${encodeURIComponent('fox\u202egnp.exe.png')}`), 400);

  let current = 'mine.png';
  for (const name of ['\u{1f469}\u200d\u{1f4bb} at work', 'a\u200cb', '\u2764\ufe0f heart']) {
    const renamed = await server.request('POST', `/api/gallery/${encodeURIComponent(current)}/rename`, { body: { name } });
    assert.equal(renamed.status, 200, JSON.stringify(name));
    current = renamed.json().name;
    assert.equal(current, `${name}.png`);
    const job = await server.request('POST', '/api/jobs', { body: { prompt: name, size: '64x64' } });
    assert.equal(job.json().job.prompt, name);
  }
  const names = (await server.request('GET', '/api/gallery')).json().items.map((item) => item.name);
  assert.ok(names.includes(current));
  assert.ok(!names.includes('fox\u202egnp.exe.png'));
});

// The time-out only keeps a connection that is never closed from holding up the run.
test('a request with a body to a route that takes none is answered and its connection closed', { timeout: 60_000 }, async (t) => {
  const server = await startServer(t);
  fs.writeFileSync(path.join(server.outputDir, 'old.png'), 'old');
  const job = await server.makeJob({ prompt: 'a long video', kind: 'video', size: '1024x1024' });
  const cases = [
    ['DELETE', '/api/gallery/old.png', 'Content-Length: 1000000000000'],
    ['POST', `/api/jobs/${job.id}/cancel`, 'Transfer-Encoding: chunked'],
    ['GET', '/api/status', 'Content-Length: 1000000000000'],
  ];
  for (const [method, url, header] of cases) {
    // Only the start of the body is sent; the rest would never come.
    const answer = await rawRequest(server.port, `${method} ${url} HTTP/1.1\r\nHost: localhost:${server.port}\r\n`
      + `Origin: ${server.origin}\r\n${header}\r\n\r\n${header.startsWith('Transfer') ? '10\r\n' : ''}0123456789`);
    assert.match(answer, /^HTTP\/1\.1 200 /, url);
    assert.match(answer, /\r\nConnection: close\r\n/i, url);
  }
  assert.ok(!fs.existsSync(path.join(server.outputDir, 'old.png')));
  assert.equal((await server.jobEnded(job.id)).state, 'cancelled');
});

test('requests refused for their Host or Origin are counted in the log, not logged one by one', async (t) => {
  const server = await startServer(t);
  for (let i = 0; i < 100; i++) {
    assert.equal((await server.request('GET', '/api/status', { headers: { Host: 'evil.example' } })).status, 403);
    assert.equal((await server.request('DELETE', '/api/gallery/a.png', { headers: { Origin: 'http://evil.example' } })).status, 403);
  }
  assert.equal((await server.request('GET', '/api/gallery')).status, 200);
  server.child.kill('SIGTERM');
  assert.deepEqual(await server.exited, { code: 0, signal: null });
  const lines = server.log().split('\n');
  assert.deepEqual(lines.filter((line) => / 403 /.test(line)).map((line) => line.split(' ').slice(1, 4).join(' ')), ['GET /api/status 403']);
  assert.equal(lines.filter((line) => line.includes('refused')).length, 2);
  assert.ok(lines.some((line) => line.endsWith(' 199 more requests refused for their Host or Origin within a minute')), server.log());
});

test('the help page says where pictures go and gives the generators\' command line as it is run', async (t) => {
  const outputDir = path.join(tempDir(t), 'Fox & <Hound>');
  const server = await startServer(t, { QUILLMERE_OUTPUT_DIR: outputDir, H3_BIN: '/opt/models/draw' });
  assert.match((await server.request('GET', '/demo')).bytes.toString(), /<a href="\/help"[^>]*>Help<\/a>/);
  const help = await server.request('GET', '/help');
  assert.equal(help.status, 200);
  assert.equal(help.headers['content-type'], 'text/html; charset=utf-8');
  assert.match(help.headers['content-security-policy'], /default-src 'self'/);
  const text = help.bytes.toString();
  assert.ok(text.includes(`<code>${outputDir.replace('&', '&#38;').replace('<', '&#60;').replace('>', '&#62;')}</code>`), text);
  assert.ok(!text.includes('<Hound>'));
  assert.ok(text.includes('$H3_BIN  --prompt=TEXT --seed=N --width=W --height=H --output=PATH\n'));
  assert.ok(text.includes('$LTX_BIN --prompt=TEXT --seed=N --width=W --height=H --output=PATH --frames=24 --fps=12</code>'));
  assert.match(text, /Images are made by <strong>draw<\/strong> and videos by <strong>built-in<\/strong>/);
  assert.match(text, /longer than 30 minutes is stopped/);
  assert.doesNotMatch(text, /\{\{/);
});

test('videos are listed as videos with their length, and an animated one has a still for its thumbnail', async (t) => {
  const server = await startServer(t);
  const video = await server.jobEnded((await server.makeJob({ prompt: 'waves', kind: 'video', size: '64x64', seed: 3 })).id);
  const image = await server.jobEnded((await server.makeJob({ prompt: 'rock', size: '64x64', seed: 3 })).id);
  fs.writeFileSync(path.join(server.outputDir, 'clip.webm'), 'webm');
  const items = Object.fromEntries((await server.request('GET', '/api/gallery')).json().items.map((item) => [item.name, item]));
  assert.deepEqual([items[video.file].kind, items[video.file].duration], ['video', 2]);
  assert.deepEqual([items[image.file].kind, items[image.file].duration], ['image', undefined]);
  assert.equal(items['clip.webm'].kind, 'video');

  const still = await server.request('GET', `/files/${video.file}?still=1`);
  assert.equal(still.headers['content-type'], 'image/png');
  const stillFile = path.join(tempDir(t), 'still.png');
  fs.writeFileSync(stillFile, still.bytes);
  const [decodedStill, decodedVideo] = [stillFile, path.join(server.outputDir, video.file)].map(decodeWithPillow);
  assert.equal(decodedStill.animated, false);
  assert.equal(decodedVideo.frames.length, 24);
  assert.equal(decodedStill.frames[0].sha256, decodedVideo.frames[0].sha256);
  // A still of a still picture is the picture.
  assert.ok((await server.request('GET', `/files/${image.file}?still=1`)).bytes.equals(fs.readFileSync(path.join(server.outputDir, image.file))));
});
