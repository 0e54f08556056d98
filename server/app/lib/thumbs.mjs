// Small pictures for the gallery, made once per file and kept where file
// managers keep theirs: the freedesktop thumbnail cache
// ($XDG_CACHE_HOME/thumbnails/large, named by the MD5 of the file's URI, with
// Thumb::URI and Thumb::MTime inside, so a changed file gets a new one). PNGs
// (and the first frame of an animated PNG) are scaled here, on worker
// threads (thumb_worker.mjs); other formats go
// to the desktop's own thumbnailers (/usr/share/thumbnailers), such as
// gdk-pixbuf for JPEG and WebP, or ffmpegthumbnailer or Totem for a video's
// poster frame when one is installed. Without one there is no thumbnail and
// the page shows a placeholder, never the whole file.
import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { pngTexts } from './thumb_scale.mjs';
import { workerPool } from './worker_pool.mjs';

export const THUMB_SIZE = 256;
const THUMBNAILER_TIMEOUT_MS = 20_000;
// A PNG is scaled here only up to this many bytes; bigger ones go to a thumbnailer.
const MAX_SOURCE = 256 * 1024 * 1024;

// Splits an Exec line of a .thumbnailer file into arguments, with its
// double-quoted parts, and fills in %i %o %s %u.
function execArgs(line, values) {
  const args = [];
  for (const match of line.matchAll(/"((?:[^"\\]|\\.)*)"|(\S+)/g)) {
    const word = match[1] !== undefined ? match[1].replace(/\\(.)/g, '$1') : match[2];
    args.push(word.replace(/%([iosu%])/g, (whole, key) => (key === '%' ? '%' : values[key])));
  }
  return args;
}

function entryField(text, key) {
  const match = new RegExp(`^${key}=(.*)$`, 'm').exec(text);
  return match ? match[1].trim() : null;
}

/** The desktop's thumbnailers by content type, read once from the data folders. */
function findThumbnailers(env) {
  const home = env.XDG_DATA_HOME || path.join(env.HOME || os.homedir(), '.local/share');
  const dirs = [home, ...(env.XDG_DATA_DIRS || '/usr/local/share:/usr/share').split(':').filter(Boolean)];
  const byType = new Map();
  for (const dir of dirs) {
    let names = [];
    try {
      names = fs.readdirSync(path.join(dir, 'thumbnailers')).filter((name) => name.endsWith('.thumbnailer')).sort();
    } catch {
      continue;
    }
    for (const name of names) {
      let text;
      try {
        text = fs.readFileSync(path.join(dir, 'thumbnailers', name), 'utf8');
      } catch {
        continue;
      }
      const exec = entryField(text, 'Exec');
      const tryExec = entryField(text, 'TryExec');
      if (!exec) continue;
      if (tryExec) {
        try {
          fs.accessSync(tryExec.startsWith('/') ? tryExec : '', fs.constants.X_OK);
        } catch {
          if (!tryExec.startsWith('/') && !onPath(tryExec, env)) continue;
          if (tryExec.startsWith('/')) continue;
        }
      }
      for (const type of (entryField(text, 'MimeType') || '').split(';').filter(Boolean)) {
        if (!byType.has(type)) byType.set(type, exec);
      }
    }
  }
  return byType;
}

function onPath(program, env) {
  return (env.PATH || '').split(':').some((dir) => {
    try {
      fs.accessSync(path.join(dir, program), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

function run(args, env) {
  return new Promise((resolve) => {
    execFile(args[0], args.slice(1), { timeout: THUMBNAILER_TIMEOUT_MS, env }, (err) => resolve(!err));
  });
}

// At most n calls of fn at once; the others wait their turn in order.
function atMost(n) {
  let running = 0;
  const queue = [];
  return async (fn) => {
    if (running < n) running += 1;
    else await new Promise((resolve) => queue.push(resolve));
    try {
      return await fn();
    } finally {
      const next = queue.shift();
      if (next) next();
      else running -= 1;
    }
  };
}

/**
 * The thumbnail maker: thumbnail(file, stat, type) resolves to PNG bytes at
 * most THUMB_SIZE on a side, or null when none can be made. Pictures are
 * decoded and encoded on the pool's worker threads, never on the server's
 * own; each thumbnail is kept in the cache and found there the next time.
 */
export function thumbnailer({ env = process.env, log = () => {}, pool = workerPool(new URL('./thumb_worker.mjs', import.meta.url)) } = {}) {
  const cacheDir = path.join(env.XDG_CACHE_HOME || path.join(env.HOME || os.homedir(), '.cache'), 'thumbnails', 'large');
  let thumbnailers = null;
  let cacheProblem = false;
  // Thumbnails being made, by their cache file: asked for twice, made once.
  const making = new Map();
  // The desktop's thumbnailers are programs: as many at once as there are workers.
  const outside = atMost(pool.size);

  async function readCached(cached, uri, mtime) {
    try {
      const bytes = await fs.promises.readFile(cached);
      const texts = pngTexts(bytes);
      if (texts['Thumb::URI'] === uri && texts['Thumb::MTime'] === String(mtime)) return bytes;
    } catch {
      // Not there, or not one of the right file.
    }
    return null;
  }

  // A PNG scaled by a worker; null when it is not one the scaler reads.
  async function scaled(file, texts) {
    try {
      const value = await pool.run({ file, size: THUMB_SIZE, texts });
      return value && Buffer.from(value.buffer, value.byteOffset, value.length);
    } catch {
      return null;
    }
  }

  async function make(file, stat, type, uri, mtime) {
    const texts = { 'Thumb::URI': uri, 'Thumb::MTime': String(mtime), 'Thumb::Size': String(stat.size), 'Thumb::Mimetype': type, Software: 'Quillmere' };
    if (type === 'image/png' && stat.size <= MAX_SOURCE) {
      const bytes = await scaled(file, texts);
      if (bytes) return bytes;
    }
    thumbnailers ??= findThumbnailers(env);
    const exec = thumbnailers.get(type);
    if (!exec) return null;
    const temp = path.join(os.tmpdir(), `quillmere-thumb-${randomBytes(6).toString('hex')}.png`);
    try {
      const args = execArgs(exec, { i: file, o: temp, s: String(THUMB_SIZE), u: uri });
      if (!(await outside(() => run(args, env)))) return null;
      const made = await fs.promises.readFile(temp);
      if (made.length < 8 || made.readUInt32BE(0) !== 0x89504e47) return null;
      return (await scaled(temp, texts)) ?? made;
    } catch {
      return null;
    } finally {
      await fs.promises.rm(temp, { force: true });
    }
  }

  async function store(cached, bytes) {
    const temp = `${cached}.${process.pid}.tmp`;
    try {
      await fs.promises.mkdir(cacheDir, { recursive: true, mode: 0o700 });
      await fs.promises.writeFile(temp, bytes, { mode: 0o600 });
      await fs.promises.rename(temp, cached);
    } catch (err) {
      if (!cacheProblem) log(`couldn't keep thumbnails in ${cacheDir}: ${err.message}`);
      cacheProblem = true;
    }
  }

  async function fresh(file, stat, type, uri, mtime, cached) {
    const bytes = await make(file, stat, type, uri, mtime);
    if (bytes) await store(cached, bytes);
    return bytes;
  }

  return {
    cacheDir,
    async thumbnail(file, stat, type) {
      const uri = pathToFileURL(file).href;
      const mtime = Math.floor(stat.mtimeMs / 1000);
      const cached = path.join(cacheDir, `${createHash('md5').update(uri).digest('hex')}.png`);
      const found = await readCached(cached, uri, mtime);
      if (found) return found;
      const key = `${cached}\n${mtime}`;
      if (!making.has(key)) making.set(key, fresh(file, stat, type, uri, mtime, cached).finally(() => making.delete(key)));
      return making.get(key);
    },
  };
}
