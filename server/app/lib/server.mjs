// The HTTP side: the page, the manifest, the JSON API and the image files,
// answering only to this machine and changing things only for its own page.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { pipeline } from 'node:stream';
import { promisify } from 'node:util';
import { brotliCompress, constants as zlibConstants, gzip, gzipSync } from 'node:zlib';
import { httpError } from './errors.mjs';
import { DEFAULT_SIZES, MAX_PROMPT, SIZES, jobSpec } from './jobs.mjs';
import { deleteItem, itemTrashable, openItem, renameItem } from './files.mjs';
import { galleryIndex } from './gallery.mjs';
import { thumbnailer } from './thumbs.mjs';
import { eventHub } from './events.mjs';
import { makePicture } from './art.mjs';
import { pngStill } from './media.mjs';
import { generatorArgs } from './external.mjs';
import { OWNERS_LISTED, peerOwner } from './peer_owner.mjs';

const MAX_URL = 2048;
const MAX_BODY = 16 * 1024;

const PAGE_FILES = {
  '/demo': ['index.html', 'text/html; charset=utf-8'],
  '/static/app.js': ['app.js', 'text/javascript; charset=utf-8'],
  '/static/style.css': ['style.css', 'text/css; charset=utf-8'],
  '/static/help.js': ['help.js', 'text/javascript; charset=utf-8'],
};
const PAGE_POLICY = "default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const ICON_SIZES = [192, 512];
const REFUSALS_PERIOD_MS = 60_000;
const MANIFEST = JSON.stringify({
  name: 'Quillmere',
  short_name: 'Quillmere',
  description: 'Makes images and short videos on this computer and keeps them in your image folder.',
  start_url: '/demo',
  scope: '/',
  display: 'standalone',
  background_color: '#17141f',
  theme_color: '#17141f',
  icons: ICON_SIZES.map((size) => ({ src: `/icons/icon-${size}.png`, sizes: `${size}x${size}`, type: 'image/png', purpose: 'any' })),
}, null, 2);

function sendJson(res, status, value) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': body.length, 'Cache-Control': 'no-store' });
  res.end(body);
}

const brotliAsync = promisify(brotliCompress);
const gzipAsync = promisify(gzip);
// Smaller answers go as they are: compressing them saves less than it costs.
const COMPRESS_FROM = 1024;

/** JSON compressed for a browser that takes Brotli or gzip, on zlib's threads. */
async function sendPackedJson(req, res, status, value) {
  const body = Buffer.from(JSON.stringify(value));
  const accepted = req.headers['accept-encoding'] || '';
  const encoding = body.length < COMPRESS_FROM ? null : /\bbr\b/.test(accepted) ? 'br' : /\bgzip\b/.test(accepted) ? 'gzip' : null;
  const sent = encoding === 'br' ? await brotliAsync(body, { params: { [zlibConstants.BROTLI_PARAM_QUALITY]: 5, [zlibConstants.BROTLI_PARAM_SIZE_HINT]: body.length } })
    : encoding === 'gzip' ? await gzipAsync(body) : body;
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8', 'Content-Length': sent.length, 'Cache-Control': 'no-store', Vary: 'Accept-Encoding',
    ...(encoding ? { 'Content-Encoding': encoding } : {}),
  });
  res.end(sent);
}

function sendBytes(res, type, body, extra = {}) {
  res.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length, 'Cache-Control': 'no-cache', ...extra });
  res.end(body);
}

async function readJson(req) {
  if (!/^application\/json\b/i.test(req.headers['content-type'] || '')) throw httpError(415, 'The request body must be JSON.');
  if (Number(req.headers['content-length']) > MAX_BODY) throw httpError(413, 'The request body is too large.');
  const parts = [];
  let size = 0;
  for await (const part of req) {
    size += part.length;
    if (size > MAX_BODY) throw httpError(413, 'The request body is too large.');
    parts.push(part);
  }
  let value;
  try {
    value = JSON.parse(Buffer.concat(parts).toString('utf8'));
  } catch {
    throw httpError(400, 'The request body is not valid JSON.');
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw httpError(400, 'The request body must be a JSON object.');
  return value;
}

function decodeSegment(segment) {
  try {
    return decodeURIComponent(segment);
  } catch {
    throw httpError(400, 'The address is not well formed.');
  }
}

function contentDisposition(kind, name) {
  const fallback = name.replace(/[^\x20-\x7e]|["\\]/g, '_');
  const encoded = encodeURIComponent(name).replace(/['()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
  return `${kind}; filename="${fallback}"; filename*=UTF-8''${encoded}`;
}

// One byte range, as a video element asks for; anything fancier gets the whole file.
function byteRange(header, size) {
  const match = /^bytes=(\d*)-(\d*)$/.exec(header || '');
  if (!match || (!match[1] && !match[2])) return null;
  let start;
  let end;
  if (!match[1]) {
    start = Math.max(0, size - Number(match[2]));
    end = size - 1;
  } else {
    start = Number(match[1]);
    end = match[2] ? Math.min(Number(match[2]), size - 1) : size - 1;
  }
  if (start > end || start >= size) return 'unsatisfiable';
  return { start, end };
}

// A still of an animated PNG is read whole; one larger than this is sent as it is.
const MAX_STILL_SOURCE = 64 * 1024 * 1024;

async function sendItem(req, res, dir, name, { download, still }) {
  const { handle, stat, type } = await openItem(dir, name);
  let streaming = false;
  try {
    if (still && type === 'image/png' && stat.size <= MAX_STILL_SOURCE) {
      const bytes = pngStill(await handle.readFile());
      return sendBytes(res, type, bytes, { 'Content-Disposition': contentDisposition('inline', name) });
    }
    const etag = `"${stat.size.toString(16)}-${Math.floor(stat.mtimeMs).toString(16)}"`;
    const headers = {
      'Content-Type': type,
      'Cache-Control': 'no-cache',
      ETag: etag,
      'Last-Modified': stat.mtime.toUTCString(),
      'Accept-Ranges': 'bytes',
      'Content-Disposition': contentDisposition(download ? 'attachment' : 'inline', name),
    };
    if (req.headers['if-none-match'] === etag) {
      res.writeHead(304, headers);
      return res.end();
    }
    const range = byteRange(req.headers.range, stat.size);
    if (range === 'unsatisfiable') {
      res.writeHead(416, { ...headers, 'Content-Range': `bytes */${stat.size}` });
      return res.end();
    }
    const { start, end } = range ?? { start: 0, end: stat.size - 1 };
    if (range) headers['Content-Range'] = `bytes ${start}-${end}/${stat.size}`;
    res.writeHead(range ? 206 : 200, { ...headers, 'Content-Length': Math.max(0, end - start + 1) });
    if (req.method === 'HEAD' || stat.size === 0) return res.end();
    streaming = true;
    // pipeline closes the file when the reader goes away half-way.
    pipeline(handle.createReadStream({ start, end }), res, () => {});
  } finally {
    if (!streaming) await handle.close();
  }
}

// A route that reads the request's body; any other answers a request that
// comes with one and closes the connection, rather than read it to its end.
const readsBody = (handler) => Object.assign(handler, { readsBody: true });

const hasBody = (req) => req.headers['transfer-encoding'] !== undefined || Number(req.headers['content-length']) > 0;

const refusal = (message) => Object.assign(httpError(403, message), { refusal: true });

/**
 * The log of requests refused for one reason (why: "for their Host or
 * Origin"). Anything on this machine can send them as fast as it likes, so
 * only the first of a minute gets a line; the rest are counted, and the count
 * is logged when the minute is over or at flush().
 */
export function refusalLog(log, why = 'for their Host or Origin') {
  let count = 0;
  let timer = null;
  const flush = () => {
    clearTimeout(timer);
    timer = null;
    if (count > 0) log(`${count} more requests refused ${why} within a minute`);
    count = 0;
  };
  return {
    add(line) {
      if (timer) {
        count += 1;
        return;
      }
      log(`${line} (refused; more within a minute are only counted)`);
      timer = setTimeout(flush, REFUSALS_PERIOD_MS).unref();
    },
    flush,
  };
}

const NOT_FOUND_PAGE = Buffer.from(`<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Not found · Quillmere</title>
<link rel="icon" href="/icons/icon-192.png">
<link rel="stylesheet" href="/static/style.css">
</head>
<body>
<header><h1>Quillmere</h1></header>
<main class="notfound">
  <h2>There is nothing at this address</h2>
  <p>The address may be mistyped, or the page has moved.</p>
  <p><a href="/demo">Go to Quillmere</a> · <a href="/help">Help</a></p>
</main>
</body>
</html>
`);

const ANOTHER_USER = 'This Quillmere belongs to another user of this computer.';
const UNTOLD_USER = 'This Quillmere answers only the user it runs for, and couldn\'t tell which user of this computer is asking.';

// Another user's browser gets a page of its own: nothing of this server's, not even its style sheet, is theirs to load.
const strangerPage = (message) => Buffer.from(`<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Not your Quillmere</title>
</head>
<body>
<h1>Not your Quillmere</h1>
<p>${message}</p>
<p>Each user of this computer has a Quillmere of their own, with their own pictures.</p>
</body>
</html>
`);
const STRANGER_PAGES = new Map([ANOTHER_USER, UNTOLD_USER].map((message) => [message, strangerPage(message)]));

/**
 * Which requests that went well the log keeps: the log is for people. Pages
 * opened (/demo, /help) and what the page asks of the API when something
 * happened (a change asked for, the status on connecting, the gallery after
 * it changed or the user searched) get a line; the queue a polling client
 * asks for over and over, the event stream, files, thumbnails, the page's
 * own files and the launcher's readiness probe do not.
 */
function worthALine(method, pathname) {
  if (pathname === '/demo' || pathname === '/help') return true;
  if (!pathname.startsWith('/api/')) return false;
  return !(['GET', 'HEAD'].includes(method) && (pathname === '/api/jobs' || pathname === '/api/events'));
}

const escapeHtml = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function duration(seconds) {
  if (seconds % 3600 === 0) return `${seconds / 3600} hour${seconds === 3600 ? '' : 's'}`;
  if (seconds % 60 === 0) return `${seconds / 60} minute${seconds === 60 ? '' : 's'}`;
  return `${seconds} second${seconds === 1 ? '' : 's'}`;
}

/**
 * The help page, with this run's image folder, generators and time limit, and
 * the generators' command line as the server really builds it.
 */
function helpPage(template, { outputDir, generators, timeoutMs }) {
  const placeholders = { prompt: 'TEXT', seed: 'N', width: 'W', height: 'H' };
  const args = (kind) => generatorArgs({ ...placeholders, kind }, 'PATH').join(' ');
  const values = {
    outputDir, imageGenerator: generators.image.name, videoGenerator: generators.video.name,
    imageArgs: args('image'), videoArgs: args('video'), timeout: duration(Math.round(timeoutMs / 1000)),
  };
  return Buffer.from(template.replace(/\{\{(\w+)\}\}/g, (whole, key) => escapeHtml(values[key])));
}

/**
 * Builds the server. config: { port, outputDir, pageDir, queue, generators, timeoutMs, trash, log, refusals, strangers },
 * where generators maps 'image' and 'video' to { name, external }, trash is a
 * systemTrash, and refusals and strangers are refusalLogs, for requests refused
 * for their Host or Origin and for the user they come from. ownerOf(socket)
 * gives the user at the other end of a connection ({ uid } or { uid: null,
 * reason }): only this process's own user is answered. Without it (on a
 * system that does not tell), everybody is.
 */
export function createServer({
  port, outputDir, pageDir, queue, generators, timeoutMs, trash, log, refusals, records = null, hub: given = null,
  strangers = refusalLog(log, 'for the user they come from'), ownerOf = OWNERS_LISTED ? peerOwner : null,
}) {
  // Tells the page that it now talks to another run of the server (after a
  // restart or a folder change) and must look at everything afresh.
  const hub = given ?? eventHub({ instance: randomUUID(), jobs: () => queue.list() });
  const { instance } = hub;
  const thumbs = thumbnailer({ log });
  const gallery = galleryIndex(outputDir, { records });
  const hosts = new Set([`localhost:${port}`, `127.0.0.1:${port}`]);
  const origins = new Set([`http://localhost:${port}`, `http://127.0.0.1:${port}`]);
  const page = new Map(Object.entries(PAGE_FILES).map(([route, [file, type]]) => {
    const body = fs.readFileSync(path.join(pageDir, file));
    return [route, { type, body, gzipped: gzipSync(body, { level: 9 }) }];
  }));
  const help = helpPage(fs.readFileSync(path.join(pageDir, 'help.html'), 'utf8'), { outputDir, generators, timeoutMs });
  const icons = new Map();
  const icon = (size) => {
    if (!icons.has(size)) {
      const spec = { kind: 'image', prompt: 'Quillmere', seed: 7, width: size, height: size };
      icons.set(size, makePicture(spec, { signal: new AbortController().signal, onProgress() {} }));
    }
    return icons.get(size);
  };

  const routes = [
    [/^\/$/, { GET: (req, res) => { res.writeHead(302, { Location: '/demo' }); res.end(); } }],
    [/^\/(demo|static\/app\.js|static\/style\.css|static\/help\.js)$/, {
      GET: (req, res, [route]) => {
        const file = page.get(route);
        const headers = { Vary: 'Accept-Encoding', ...(file.type.startsWith('text/html') ? { 'Content-Security-Policy': PAGE_POLICY } : {}) };
        // The page's text, compressed once, for a browser that takes it so.
        if (/\bgzip\b/.test(req.headers['accept-encoding'] || '')) sendBytes(res, file.type, file.gzipped, { ...headers, 'Content-Encoding': 'gzip' });
        else sendBytes(res, file.type, file.body, headers);
      },
    }],
    [/^\/help$/, { GET: (req, res) => sendBytes(res, 'text/html; charset=utf-8', help, { 'Content-Security-Policy': PAGE_POLICY }) }],
    [/^\/manifest\.webmanifest$/, { GET: (req, res) => sendBytes(res, 'application/manifest+json; charset=utf-8', Buffer.from(MANIFEST)) }],
    [/^\/icons\/icon-(192|512)\.png$/, {
      GET: async (req, res, [, size]) => sendBytes(res, 'image/png', await icon(Number(size)), { 'Cache-Control': 'public, max-age=86400' }),
    }],
    [/^\/api\/status$/, {
      GET: (req, res) => sendJson(res, 200, {
        name: 'Quillmere', instance, outputDir, generators, sizes: SIZES, defaultSizes: DEFAULT_SIZES, maxPrompt: MAX_PROMPT,
      }),
    }],
    [/^\/api\/events$/, { GET: (req, res) => hub.add(req, res) }],
    [/^\/api\/jobs$/, {
      GET: (req, res) => sendJson(res, 200, { instance, jobs: queue.list() }),
      POST: readsBody(async (req, res) => {
        const spec = jobSpec(await readJson(req));
        sendJson(res, 201, { job: queue.add({ ...spec, generator: generators[spec.kind].name }) });
      }),
    }],
    [/^\/api\/jobs\/(\d{1,9})\/cancel$/, { POST: (req, res, [, id]) => sendJson(res, 200, { job: queue.cancel(Number(id)) }) }],
    // Everything waiting and the running job.
    [/^\/api\/jobs\/cancel$/, { POST: (req, res) => sendJson(res, 200, { jobs: queue.cancelAll() }) }],
    // A failed or cancelled job made again; one taken out of sight of the failures.
    [/^\/api\/jobs\/(\d{1,9})\/retry$/, { POST: (req, res, [, id]) => sendJson(res, 201, { job: queue.retry(Number(id)) }) }],
    [/^\/api\/jobs\/(\d{1,9})\/dismiss$/, { POST: (req, res, [, id]) => sendJson(res, 200, { job: queue.dismiss(Number(id)) }) }],
    // Interrupted jobs, one by id or all at once.
    [/^\/api\/jobs\/(?:(\d{1,9})\/)?(resume|discard)$/, {
      POST: (req, res, [, id, action]) => sendJson(res, 200, { jobs: queue[action](id === undefined ? null : Number(id)) }),
    }],
    [/^\/api\/jobs\/clear$/, { POST: (req, res) => { queue.clearFinished(); sendJson(res, 200, { jobs: queue.list() }); } }],
    [/^\/api\/gallery$/, {
      GET: async (req, res, match, query) => {
        const { galleryVersion: version } = hub;
        await sendPackedJson(req, res, 200, { ...(await gallery.page(query)), version });
      },
    }],
    [/^\/api\/gallery\/([^/]+)$/, {
      DELETE: async (req, res, [, segment], query) => {
        const name = decodeSegment(segment);
        const permanent = query.get('permanent') === '1';
        await deleteItem(outputDir, name, { trash, permanent });
        queue.fileMoved(name, null);
        records?.move(path.join(outputDir, name), null);
        gallery.changed(name);
        hub.galleryChanged();
        log(`${permanent ? 'deleted' : 'moved to the trash'}: ${name}`);
        sendJson(res, 200, { deleted: name, trashed: !permanent });
      },
    }],
    [/^\/api\/gallery\/([^/]+)\/trashable$/, {
      GET: async (req, res, [, segment]) => sendJson(res, 200, { trash: await itemTrashable(outputDir, decodeSegment(segment), trash) }),
    }],
    [/^\/api\/gallery\/([^/]+)\/rename$/, {
      POST: readsBody(async (req, res, [, segment]) => {
        const body = await readJson(req);
        const name = decodeSegment(segment);
        const renamed = renameItem(outputDir, name, body.name);
        queue.fileMoved(name, renamed);
        records?.move(path.join(outputDir, name), path.join(outputDir, renamed));
        gallery.changed(name);
        gallery.changed(renamed);
        hub.galleryChanged();
        if (renamed !== name) log(`renamed ${name} to ${renamed}`);
        sendJson(res, 200, { name: renamed });
      }),
    }],
    // A small picture of an item, made once and kept; the address carries the
    // item's time, so the browser keeps it for good.
    [/^\/thumbs\/([^/]+)$/, {
      GET: async (req, res, [, segment], query) => {
        const name = decodeSegment(segment);
        const { handle, stat, type } = await openItem(outputDir, name);
        await handle.close();
        const bytes = await thumbs.thumbnail(path.join(outputDir, name), stat, type);
        if (!bytes) throw httpError(404, 'There is no thumbnail for this file.');
        const lasting = query.get('v') === String(Math.floor(stat.mtimeMs));
        sendBytes(res, 'image/png', bytes, { 'Cache-Control': lasting ? 'private, max-age=31536000, immutable' : 'no-cache' });
      },
    }],
    [/^\/files\/([^/]+)$/, {
      GET: (req, res, [, name], query) => sendItem(req, res, outputDir, decodeSegment(name), { download: query.get('download') === '1', still: query.get('still') === '1' }),
    }],
  ];

  async function route(req, res) {
    if (req.url.length > MAX_URL) throw httpError(414, 'The address is too long.');
    if (!hosts.has(String(req.headers.host).toLowerCase())) throw refusal('This server answers only to localhost.');
    const changes = !['GET', 'HEAD'].includes(req.method);
    if (changes && !origins.has(req.headers.origin)) throw refusal('Changes are accepted only from this server\'s own page.');
    const at = req.url.indexOf('?');
    const pathname = at < 0 ? req.url : req.url.slice(0, at);
    const query = new URLSearchParams(at < 0 ? '' : req.url.slice(at + 1));
    for (const [pattern, methods] of routes) {
      const match = pattern.exec(pathname);
      if (!match) continue;
      const handler = methods[req.method === 'HEAD' ? 'GET' : req.method];
      if (!handler) {
        res.setHeader('Allow', Object.keys(methods).join(', '));
        throw httpError(405, 'That method is not allowed here.');
      }
      if (!handler.readsBody && hasBody(req)) res.setHeader('Connection', 'close');
      return handler(req, res, match, query);
    }
    // A person who mistyped an address gets a page, not JSON.
    if (!pathname.startsWith('/api/') && /\btext\/html\b/.test(req.headers.accept || '') && ['GET', 'HEAD'].includes(req.method)) {
      res.writeHead(404, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': NOT_FOUND_PAGE.length, 'Content-Security-Policy': PAGE_POLICY, 'Cache-Control': 'no-store' });
      return res.end(req.method === 'HEAD' ? undefined : NOT_FOUND_PAGE);
    }
    throw httpError(404, 'There is nothing at this address.');
  }

  // Once a connection: every request a kept-alive connection carries comes over its one socket.
  const owners = new WeakMap();
  const ownUid = process.geteuid();
  async function fromThisUser(req) {
    if (!ownerOf) return;
    if (!owners.has(req.socket)) owners.set(req.socket, ownerOf(req.socket));
    const { uid, reason } = await owners.get(req.socket);
    if (uid === ownUid) return;
    throw Object.assign(httpError(403, uid === null ? UNTOLD_USER : ANOTHER_USER), {
      refusal: true, stranger: true, note: uid === null ? `(the user could not be told: ${reason})` : `(from user ${uid})`,
    });
  }

  // Each refused request, with the log it is counted in.
  const refused = new WeakMap();

  function logRequest(req, res, started) {
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    const shown = req.url.split('?')[0].slice(0, 200).replace(/[^\x21-\x7e]/g, (c) => encodeURIComponent(c));
    const status = res.writableFinished ? res.statusCode : `${res.statusCode} (cut off)`;
    const line = `${req.method} ${shown} ${status} ${ms.toFixed(1)}ms`;
    if (res.stream) return;
    const refusal = refused.get(req);
    if (refusal) refusal.log.add(`${line}${refusal.note ? ` ${refusal.note}` : ''}`);
    else if (res.statusCode >= 400 || !res.writableFinished || worthALine(req.method, shown)) log(line);
  }

  const server = http.createServer({ maxHeaderSize: 16 * 1024, headersTimeout: 10_000, requestTimeout: 60_000 }, async (req, res) => {
    const started = process.hrtime.bigint();
    res.once('close', () => logRequest(req, res, started));
    res.setHeader('X-Content-Type-Options', 'nosniff');
    res.setHeader('Referrer-Policy', 'no-referrer');
    res.setHeader('Cross-Origin-Resource-Policy', 'same-origin');
    res.setHeader('X-Frame-Options', 'DENY');
    try {
      await fromThisUser(req);
      await route(req, res);
    } catch (err) {
      if (err.refusal) refused.set(req, { log: err.stranger ? strangers : refusals, note: err.note });
      if (!err.status) log(`error on ${req.method} ${req.url.split('?')[0].slice(0, 200)}: ${String(err.message).split('\n')[0]}`);
      if (res.headersSent) return res.destroy();
      // The rest of a refused body is not read: the connection ends with the answer.
      if (!req.complete || err.stranger) res.setHeader('Connection', 'close');
      if (err.stranger && !req.url.startsWith('/api/')) {
        const page = STRANGER_PAGES.get(err.message);
        res.writeHead(403, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': page.length, 'Content-Security-Policy': PAGE_POLICY, 'Cache-Control': 'no-store' });
        return res.end(req.method === 'HEAD' ? undefined : page);
      }
      sendJson(res, err.status || 500, { error: err.status ? err.message : 'Something went wrong on the server.' });
    }
  });
  server.hub = hub;
  server.gallery = gallery;
  return server;
}
