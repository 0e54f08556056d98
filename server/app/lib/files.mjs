// The image folder: listing, serving, renaming, deleting and saving, with
// every name confined to the folder itself.
import fs from 'node:fs';
import path from 'node:path';
import { randomBytes } from 'node:crypto';
import { MEDIA_TYPES, extensionOf } from './media.mjs';
import { httpError } from './errors.mjs';

const MAX_NAME_BYTES = 255;
const TEMP_PREFIX = '.quillmere-';
const TEMP_PATTERN = /^\.quillmere-.*\.part\.[a-z0-9]+$/;

/**
 * Characters that are invisible or rearrange the text around them: control
 * characters, line and paragraph separators, and the bidirectional
 * embeddings, overrides and isolates (a right-to-left override shows
 * "fox\u202egnp.exe" as "foxexe.png"). Joiners and variation selectors are
 * not among them, so emoji sequences stay possible.
 */
export const HIDDEN_CONTROLS = /[\p{Cc}\p{Zl}\p{Zp}\u202a-\u202e\u2066-\u2069]/u;

/** Why a name cannot be an item of the folder, or null when it can. */
export function nameProblem(name) {
  if (typeof name !== 'string' || name.length === 0) return 'A file name is needed.';
  if (Buffer.byteLength(name) > MAX_NAME_BYTES) return 'That file name is too long.';
  if (/[/\\]/.test(name) || HIDDEN_CONTROLS.test(name)) return 'A file name may not contain slashes or control characters.';
  if (name.startsWith('.')) return 'A file name may not start with a dot.';
  if (!MEDIA_TYPES.has(extensionOf(name))) return 'Only image and video files are shown here.';
  return null;
}

function itemPath(dir, name) {
  const problem = nameProblem(name);
  if (problem) throw httpError(400, problem);
  return path.join(dir, name);
}

const notFound = () => httpError(404, 'There is no such file in the image folder.');

/**
 * An open handle on an item, never through a link: { handle, stat, type }.
 * Only a regular file is an item: the open does not wait (a named pipe would
 * hold a worker thread until someone wrote to it), and anything else that
 * opens is closed again unread.
 */
export async function openItem(dir, name) {
  const file = itemPath(dir, name);
  let handle;
  try {
    handle = await fs.promises.open(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
  } catch (err) {
    // ENXIO: a socket, or a device without its driver.
    if (['ENOENT', 'ELOOP', 'ENOTDIR', 'EISDIR', 'ENXIO'].includes(err.code)) throw notFound();
    throw err;
  }
  const stat = await handle.stat();
  if (!stat.isFile()) {
    await handle.close();
    throw notFound();
  }
  return { handle, stat, type: MEDIA_TYPES.get(extensionOf(name)) };
}

function regularFile(file) {
  try {
    if (fs.lstatSync(file).isFile()) return;
  } catch (err) {
    if (err.code !== 'ENOENT' && err.code !== 'ENOTDIR') throw err;
  }
  throw notFound();
}

/** Whether an item can go to the trash (false: deleting it would be for good). */
export async function itemTrashable(dir, name, trash) {
  const file = itemPath(dir, name);
  regularFile(file);
  return trash.canTrash(file);
}

/**
 * Moves an item to the trash, or with permanent deletes it for good; a trash
 * that cannot take it is an error, never a reason to delete it outright.
 */
export async function deleteItem(dir, name, { trash, permanent }) {
  const file = itemPath(dir, name);
  regularFile(file);
  if (permanent) return fs.unlinkSync(file);
  try {
    await trash.trash(file);
  } catch (err) {
    throw httpError(409, `Couldn't move “${name}” to the Trash: ${err.message.replace(/\.?$/, '.')} Nothing was deleted.`);
  }
}

const nameTaken = () => httpError(409, 'A file with that name already exists.');

// link + unlink never replaces an existing file; where the file system has no
// hard links, look first and rename.
function moveNoClobber(from, to) {
  try {
    fs.linkSync(from, to);
  } catch (err) {
    if (err.code === 'EEXIST') {
      // The same file under another case, on a case-insensitive file system.
      if (fs.lstatSync(to).ino === fs.lstatSync(from).ino) return fs.renameSync(from, to);
      throw nameTaken();
    }
    if (fs.existsSync(to)) throw nameTaken();
    return fs.renameSync(from, to);
  }
  fs.unlinkSync(from);
}

/** Renames an item, keeping its extension; returns the new name. */
export function renameItem(dir, name, wanted) {
  const from = itemPath(dir, name);
  const ext = name.slice(name.lastIndexOf('.'));
  const trimmed = typeof wanted === 'string' ? wanted.trim() : wanted;
  const target = typeof trimmed === 'string' && trimmed && extensionOf(trimmed) !== extensionOf(name) ? trimmed + ext : trimmed;
  const to = itemPath(dir, target);
  regularFile(from);
  if (target !== name) moveNoClobber(from, to);
  return target;
}

/**
 * A short file-name stem from a prompt: its words in lower case joined by
 * dashes, letters and digits of any script kept (with their marks), all else
 * dropped; the fallback when no word is left (a prompt of emoji only).
 */
export function stemFor(prompt, fallback, seed) {
  const words = prompt.normalize('NFC').toLowerCase().split(/[^\p{L}\p{M}\p{N}]+/u)
    .map((word) => word.replace(/^\p{M}+/u, '')).filter(Boolean);
  let stem = '';
  for (const word of words) {
    const next = stem ? `${stem}-${word}` : word;
    if ([...next].length > 48 || Buffer.byteLength(next) > 160) {
      // One long word alone is cut rather than lost.
      if (!stem) stem = [...word].slice(0, 40).join('');
      break;
    }
    stem = next;
  }
  return `${stem || fallback}-s${seed}`;
}

const liveTemps = new Set();

/** A fresh hidden temporary path in the folder, removed again if the process ends first. */
export function tempPath(dir, ext) {
  const file = path.join(dir, `${TEMP_PREFIX}${randomBytes(6).toString('hex')}.part.${ext}`);
  liveTemps.add(file);
  return file;
}

export function discardTemp(file) {
  fs.rmSync(file, { force: true });
  liveTemps.delete(file);
}

export function discardAllTempsSync() {
  for (const file of liveTemps) discardTemp(file);
}

/** Removes temporary files a killed earlier run left behind. */
export function sweepTemps(dir) {
  let names = [];
  try {
    names = fs.readdirSync(dir);
  } catch {
    return;
  }
  for (const name of names) if (TEMP_PATTERN.test(name)) fs.rmSync(path.join(dir, name), { force: true });
}

/**
 * Moves a finished temporary file to "{stem}.{ext}", or "{stem}-2.{ext}" and
 * so on when that is taken; returns the name it got.
 */
export function placeTemp(file, dir, stem, ext) {
  for (let n = 1; n < 10000; n++) {
    const name = n === 1 ? `${stem}.${ext}` : `${stem}-${n}.${ext}`;
    try {
      moveNoClobber(file, path.join(dir, name));
      liveTemps.delete(file);
      return name;
    } catch (err) {
      if (err.status !== 409) throw err;
    }
  }
  throw httpError(409, 'No free file name is left for this picture.');
}

/**
 * Saves bytes under a unique name. Done synchronously from the temporary file
 * to its final name, so that a stop signal cannot fall in between and the
 * folder never holds a half-written file.
 */
export function saveBuffer(dir, stem, ext, bytes) {
  fs.mkdirSync(dir, { recursive: true });
  const file = tempPath(dir, ext);
  try {
    const fd = fs.openSync(file, 'wx', 0o644);
    try {
      fs.writeFileSync(fd, bytes);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    return placeTemp(file, dir, stem, ext);
  } catch (err) {
    discardTemp(file);
    throw err;
  }
}
