// The gallery: the image folder's pictures and videos, kept in memory and
// brought up to date from the kernel's notices of changes (inotify), so that a
// page of a large folder costs a page, not the folder. Pages are sorted and
// searched here and go on from a cursor, the place of the last item a page
// shows: it stays right while the folder changes, and across a restart.
import fs from 'node:fs';
import path from 'node:path';
import { PerformanceObserver, constants } from 'node:perf_hooks';
import { promisify } from 'node:util';
import v8 from 'node:v8';
import { httpError } from './errors.mjs';
import { nameProblem } from './files.mjs';
import { extensionOf, mediaKind } from './media.mjs';
import { FACTS_READ, pngFacts } from './metadata.mjs';

export const MAX_PAGE = 200;
// Files looked at together while the folder is read whole.
const LOOKS_AT_ONCE = 16;
const OPEN_FLAGS = fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK;
const open = promisify(fs.open);
const fstat = promisify(fs.fstat);
const close = promisify(fs.close);

const byText = new Intl.Collator();
const byName = new Intl.Collator(undefined, { numeric: true });
// Two names of one folder always differ by their code units, so no two items tie.
const byUnits = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

/** The orders a page can be in: newest first, oldest first, by name. */
export const SORTS = {
  new: (a, b) => b.modified - a.modified || byText.compare(a.name, b.name) || byUnits(a.name, b.name),
  old: (a, b) => a.modified - b.modified || byText.compare(a.name, b.name) || byUnits(a.name, b.name),
  name: (a, b) => byName.compare(a.name, b.name) || b.modified - a.modified || byUnits(a.name, b.name),
};

/** An item's place in every order: its time and its name (which has no slash). */
export const cursorOf = (item) => `${item.modified}/${item.name}`;

function parseCursor(text) {
  const match = /^(-?\d{1,16})\/([^/]+)$/.exec(text);
  if (!match || !Number.isSafeInteger(Number(match[1]))) throw httpError(400, 'The place in the gallery is not well formed.');
  return { modified: Number(match[1]), name: match[2] };
}

// The index of the first item of a sorted list that comes after key.
function firstAfter(list, order, key) {
  let low = 0;
  let high = list.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (order(list[mid], key) <= 0) low = mid + 1;
    else high = mid;
  }
  return low;
}

// What is kept of each item, for as long as it is in the folder: one object
// of one shape, its record's fields in line (null for what it has not), since
// with thousands of items a nested record and fields added one by one cost
// more than the item itself.
const keptOf = (name, kind, size, modified, duration, meta) => ({
  name, kind, size, modified, duration,
  prompt: meta?.prompt ?? null, madeAs: meta?.kind ?? null, width: meta?.width ?? null, height: meta?.height ?? null,
  seed: meta?.seed ?? null, made: meta?.made ?? null, generator: meta?.generator ?? null,
});

const KEPT_FIELDS = Object.keys(keptOf('', 'image', 0, 0, null, null));
const sameKept = (a, b) => KEPT_FIELDS.every((key) => a[key] === b[key]);

/** An item as a page gives it: name, kind, size, modified, and duration and meta when it has them. */
function itemOf(kept) {
  const item = { name: kept.name, kind: kept.kind, size: kept.size, modified: kept.modified };
  if (kept.duration !== null) item.duration = kept.duration;
  if (kept.prompt === null) return item;
  const meta = { prompt: kept.prompt };
  if (kept.madeAs !== null) meta.kind = kept.madeAs;
  for (const key of ['width', 'height', 'seed', 'made', 'generator']) if (kept[key] !== null) meta[key] = kept[key];
  item.meta = meta;
  return item;
}

const folded = (text) => String(text ?? '').normalize('NFKC').toLocaleLowerCase();

// V8 doubles its young generation each time more has survived there than it
// holds, and gives it back only to an idle process. What survives reading a
// folder is the items, kept anyway, which a larger young generation does not
// help with; grown for them, it would stay up to 32 MiB for the server's
// life. So while the gallery looks at files the young generation keeps its
// size; the rest of the time it grows as V8 sees fit (by 2, its default: the
// server's command line names no other). The items made last are still young
// when the work ends and count as survivors at the next two collections there
// (copied, then moved to the old generation): the hold ends after those.
let holding = 0;
let settling = null;

function holdYoung() {
  if (holding++ === 0 && !settling) v8.setFlagsFromString('--semi-space-growth-factor=1');
}

function releaseYoung() {
  if (--holding > 0) return;
  settling?.observer.disconnect();
  const observer = new PerformanceObserver((list) => {
    if (holding > 0) return;
    settling.young += list.getEntries().filter((entry) => entry.detail?.kind === constants.NODE_PERFORMANCE_GC_MINOR).length;
    if (settling.young < 2) return;
    observer.disconnect();
    settling = null;
    v8.setFlagsFromString('--semi-space-growth-factor=2');
  });
  settling = { observer, young: 0 };
  observer.observe({ entryTypes: ['gc'] });
}

async function youngHeld(work) {
  holdYoung();
  try {
    return await work();
  } finally {
    releaseYoung();
  }
}

async function eachAtMost(limit, values, fn) {
  let next = 0;
  const worker = async () => {
    while (next < values.length) await fn(values[next++]);
  };
  await Promise.all(Array.from({ length: Math.min(limit, values.length) }, worker));
}

/**
 * The gallery of dir: page(query) gives a page, watch(onChange) follows the
 * folder, changed(name) tells of a change made here. records is the index of
 * how files were made that cannot carry it themselves.
 */
export function galleryIndex(dir, { records = null } = {}) {
  const items = new Map();
  // Each order asked for so far, kept sorted as items come and go.
  const orders = new Map();
  // The last search's items, in its order.
  let found = null;
  let watcher = null;
  // The folder's times when its names were last read: an item added or gone
  // changes them, so a notice the kernel lost is made up for.
  let stamp = null;
  let read = false;
  const noticed = new Set();
  let syncing = null;
  let again = null;

  function place(item) {
    for (const [sort, list] of orders) list.splice(firstAfter(list, SORTS[sort], item), 0, item);
  }

  function unplace(item) {
    for (const [sort, list] of orders) {
      const at = firstAfter(list, SORTS[sort], item) - 1;
      if (list[at] === item) list.splice(at, 1);
    }
  }

  function drop(name) {
    const old = items.get(name);
    if (!old) return;
    items.delete(name);
    unplace(old);
    found = null;
  }

  // Buffers the folder's PNGs are read through, one for each look at once,
  // used again from file to file.
  const buffers = [];

  // The built-in generator's videos are animated PNGs: a video, with its
  // length. A PNG carries the record of how it was made. Opened without
  // following a link and without waiting (a named pipe); only a regular file
  // is read, and not when it is old's file unchanged. { stat, kind, duration,
  // meta }, { stat, same: true }, or null when it is not an item.
  async function pngLook(name, old) {
    let fd;
    try {
      fd = await open(path.join(dir, name), OPEN_FLAGS);
    } catch {
      return null;
    }
    const buffer = buffers.pop() ?? Buffer.alloc(FACTS_READ);
    try {
      const stat = await fstat(fd);
      if (!stat.isFile()) return null;
      if (old && old.size === stat.size && old.modified === Math.floor(stat.mtimeMs)) return { stat, same: true };
      let facts = { meta: null, duration: null };
      try {
        facts = await pngFacts(fd, buffer);
      } catch {
        // Unreadable: shown as a picture.
      }
      return { stat, kind: facts.duration === null ? 'image' : 'video', duration: facts.duration, meta: facts.meta };
    } catch {
      return null;
    } finally {
      buffers.push(buffer);
      await close(fd).catch(() => {});
    }
  }

  async function otherLook(name) {
    try {
      const stat = await fs.promises.lstat(path.join(dir, name));
      return stat.isFile() ? { stat, kind: mediaKind(name), duration: null, meta: records?.get(path.join(dir, name)) ?? null } : null;
    } catch {
      return null;
    }
  }

  async function look(name) {
    const old = items.get(name);
    const what = nameProblem(name) ? null : extensionOf(name) === 'png' ? await pngLook(name, old) : await otherLook(name);
    if (!what) return drop(name);
    if (what.same) return;
    const kept = keptOf(name, what.kind, what.stat.size, Math.floor(what.stat.mtimeMs), what.duration, what.meta);
    if (old && sameKept(old, kept)) return;
    if (old) unplace(old);
    items.set(name, kept);
    place(kept);
    found = null;
  }

  // Reads the folder's names: new ones are looked at, gone ones dropped, and
  // all of them when no notices come (a change within a file shows no other way).
  async function readAll(everything) {
    let stat = null;
    try {
      stat = await fs.promises.stat(dir);
    } catch (err) {
      if (err.code !== 'ENOENT') throw err;
    }
    stamp = stat && `${stat.mtimeMs}/${stat.ctimeMs}`;
    let entries = [];
    if (stat) {
      try {
        entries = await fs.promises.readdir(dir, { withFileTypes: true });
      } catch (err) {
        if (err.code !== 'ENOENT') throw err;
      }
    }
    const present = new Set();
    const toLook = [];
    for (const entry of entries) {
      // Links and hidden files are left out.
      if (!entry.isFile() || nameProblem(entry.name)) continue;
      present.add(entry.name);
      if (everything || !items.has(entry.name) || noticed.has(entry.name)) toLook.push(entry.name);
    }
    for (const name of [...items.keys()]) if (!present.has(name)) drop(name);
    noticed.clear();
    await eachAtMost(LOOKS_AT_ONCE, toLook, look);
  }

  async function sync() {
    if (!watcher || !read) {
      await youngHeld(() => readAll(true));
      read = true;
      return;
    }
    let now = null;
    try {
      const stat = await fs.promises.stat(dir);
      now = `${stat.mtimeMs}/${stat.ctimeMs}`;
    } catch {
      // Gone: read again, as empty.
    }
    if (now !== stamp) return youngHeld(() => readAll(false));
    const names = [...noticed];
    noticed.clear();
    if (names.length > 0) await youngHeld(() => eachAtMost(LOOKS_AT_ONCE, names, look));
  }

  // One look at a time; a request that comes meanwhile waits for the next
  // one, which sees every change made before it came.
  function upToDate() {
    if (!syncing) {
      syncing = sync().finally(() => { syncing = null; });
      return syncing;
    }
    const next = () => {
      again = null;
      return upToDate();
    };
    again ??= syncing.then(next, next);
    return again;
  }

  function ordered(sort) {
    if (!orders.has(sort)) orders.set(sort, [...items.values()].sort(SORTS[sort]));
    return orders.get(sort);
  }

  function matching(sort, words) {
    if (words.length === 0) return ordered(sort);
    const key = `${sort}\n${words.join(' ')}`;
    if (found?.key !== key) {
      const list = ordered(sort).filter((item) => {
        const text = `${folded(item.name)}\n${folded(item.prompt)}`;
        return words.every((word) => text.includes(word));
      });
      found = { key, list };
    }
    return found.list;
  }

  return {
    /**
     * One page: items whose name or prompt holds every word of q, in the
     * order asked for (new, old or name), after the cursor `after` and up to
     * the one `through` (both optional), at most limit (every one without).
     * next is the cursor of the last item given (or `after`), more whether
     * any follow it.
     */
    async page(query) {
      await upToDate();
      const sort = Object.hasOwn(SORTS, query.get('sort')) ? query.get('sort') : 'new';
      const list = matching(sort, folded(query.get('q')).split(/\s+/).filter(Boolean));
      const after = query.get('after');
      const start = after ? firstAfter(list, SORTS[sort], parseCursor(after)) : 0;
      const through = query.get('through');
      const end = through ? firstAfter(list, SORTS[sort], parseCursor(through)) : list.length;
      const limit = query.has('limit') ? Math.min(MAX_PAGE, Math.max(1, Number.parseInt(query.get('limit'), 10) || 1)) : list.length;
      const stop = Math.max(start, Math.min(end, start + limit));
      const shown = list.slice(start, stop);
      return {
        items: shown.map(itemOf), total: list.length, all: items.size,
        next: shown.length > 0 ? cursorOf(shown.at(-1)) : after || null, more: stop < list.length,
      };
    },
    /** Follows the folder through the kernel's notices; a folder that cannot be watched is read whole for each page. */
    watch(onChange) {
      try {
        watcher = fs.watch(dir, { persistent: false }, (type, name) => {
          if (name?.startsWith('.')) return;
          if (name) noticed.add(name);
          else stamp = null;
          onChange();
        });
        watcher.on('error', () => {
          watcher.close();
          watcher = null;
          onChange();
        });
      } catch {
        watcher = null;
      }
      // Read now, so that the first page does not wait for it.
      upToDate().catch(() => {});
    },
    /** A change made here (a rename, a delete): the next page shows it, whatever the notices. */
    changed(name) {
      noticed.add(name);
    },
    close() {
      watcher?.close();
      watcher = null;
    },
  };
}
