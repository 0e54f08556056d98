// How a picture or video was made, kept with it: in a PNG (and the built-in
// generator's animated PNGs) as iTXt text chunks that other tools read
// ("Description" is the prompt, "Software" the maker, "Quillmere" all of it as
// JSON); for formats this server does not write into (JPEG, WebP, MP4, WebM,
// MOV from an outside generator), in a small index in the data folder.
import fs from 'node:fs';
import path from 'node:path';
import { crc32 } from './png.mjs';

export const META_KEYWORD = 'Quillmere';
const MAX_TEXT_CHUNK = 64 * 1024;

/** What is kept about a job: prompt, kind, size, seed, generator and when it was made. */
export function jobMeta(job, made = Date.now()) {
  return {
    prompt: job.prompt, kind: job.kind, width: job.width, height: job.height, seed: job.seed,
    generator: job.generator, made,
  };
}

/** Checks a kept record: the fields with their types, or null when it is not one. */
export function cleanMeta(value) {
  if (value === null || typeof value !== 'object' || typeof value.prompt !== 'string') return null;
  const out = { prompt: value.prompt.slice(0, 2000) };
  if (value.kind === 'image' || value.kind === 'video') out.kind = value.kind;
  for (const key of ['width', 'height', 'seed', 'made']) if (Number.isSafeInteger(value[key]) && value[key] >= 0) out[key] = value[key];
  if (typeof value.generator === 'string') out.generator = value.generator.slice(0, 200);
  return out;
}

/** An iTXt chunk: uncompressed UTF-8 text under a Latin-1 keyword, with no language. */
export function itxtChunk(keyword, text) {
  const data = Buffer.concat([Buffer.from(keyword, 'latin1'), Buffer.from([0, 0, 0, 0, 0]), Buffer.from(text, 'utf8')]);
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write('iTXt', 4, 'latin1');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

/** The text chunks that carry a record. */
export function metaChunks(meta) {
  return Buffer.concat([
    itxtChunk('Description', meta.prompt),
    itxtChunk('Software', `Quillmere (${meta.generator ?? 'unknown generator'})`),
    itxtChunk(META_KEYWORD, JSON.stringify(meta)),
  ]);
}

/** A PNG's bytes with the record's chunks put right after its header (IHDR). */
export function withMeta(png, meta) {
  const afterHeader = 8 + 12 + png.readUInt32BE(8);
  return Buffer.concat([png.subarray(0, afterHeader), metaChunks(meta), png.subarray(afterHeader)]);
}

/** The text of an iTXt or tEXt chunk's data: { keyword, text }, or null. */
function chunkText(type, data) {
  const nul = data.indexOf(0);
  if (nul < 1) return null;
  const keyword = data.toString('latin1', 0, nul);
  if (type === 'tEXt') return { keyword, text: data.toString('latin1', nul + 1) };
  if (data[nul + 1] !== 0) return null; // compressed: not ours
  const lang = data.indexOf(0, nul + 3);
  const translated = lang < 0 ? -1 : data.indexOf(0, lang + 1);
  if (translated < 0) return null;
  return { keyword, text: data.toString('utf8', translated + 1) };
}

// What a PNG's facts are read through: its records follow the header, so one
// read of this much finds them in most files.
export const FACTS_READ = 8 * 1024;

const readAt = (fd, buffer, offset, length, position) => new Promise((resolve, reject) => {
  fs.read(fd, buffer, offset, length, position, (err, bytesRead) => (err ? reject(err) : resolve(bytesRead)));
});

/**
 * Reads a PNG chunk header by chunk header from an open file descriptor: its
 * record (from our chunk, or a plain prompt from a "Description" or
 * "parameters" text that another tool wrote), and for an animated PNG its
 * length in seconds. buffer (at least 34 bytes) is where the file is read,
 * a window at a time, and may be used again for the next file, so that
 * reading many files makes no garbage but their facts.
 * { meta, duration } with null for what it has not.
 */
export async function pngFacts(fd, buffer = Buffer.alloc(FACTS_READ), maxChunks = 100_000) {
  // The file's bytes from `start` are in buffer, `filled` of them.
  let start = 0;
  let filled = 0;
  let ended = false;
  const have = async (from, length) => {
    if (from >= start && from + length <= start + filled) return true;
    if (ended && from + length > start + filled) return false;
    start = from;
    filled = await readAt(fd, buffer, 0, buffer.length, from);
    ended = filled < buffer.length;
    return filled >= length;
  };
  let at = 8;
  let animated = false;
  let seconds = 0;
  let meta = null;
  let description = null;
  for (let n = 0; n < maxChunks; n++) {
    if (!(await have(at, 8))) break;
    const head = at - start;
    const length = buffer.readUInt32BE(head);
    const type = buffer.toString('latin1', head + 4, head + 8);
    if (type === 'acTL') animated = true;
    if ((type === 'iTXt' || type === 'tEXt') && length <= MAX_TEXT_CHUNK && !meta) {
      // A chunk the file ends within is not read.
      let data = null;
      if (length <= buffer.length) {
        if (await have(at + 8, length)) data = buffer.subarray(at + 8 - start, at + 8 - start + length);
      } else {
        data = Buffer.alloc(length);
        if ((await readAt(fd, data, 0, length, at + 8)) < length) data = null;
      }
      const found = data && chunkText(type, data);
      if (found?.keyword === META_KEYWORD) {
        try {
          meta = cleanMeta(JSON.parse(found.text));
        } catch {
          // Not ours after all.
        }
      } else if (found && ['Description', 'parameters'].includes(found.keyword)) {
        description ??= found.text.split('\n')[0].slice(0, 2000);
      }
    }
    if (type === 'IDAT' && !animated) break;
    if (type === 'fcTL' && (await have(at, 34))) {
      const frame = at - start;
      const [num, den] = [buffer.readUInt16BE(frame + 28), buffer.readUInt16BE(frame + 30)];
      seconds += num / (den || 100);
    }
    if (type === 'IEND') break;
    at += 12 + length;
  }
  return {
    meta: meta ?? (description ? { prompt: description } : null),
    duration: animated ? Math.round(seconds * 1000) / 1000 : null,
  };
}

/**
 * The index of records for files the server cannot write into, kept as JSON
 * in the data folder by full path. Read once; written whole, through a
 * temporary file, on each change. A missing or unreadable index is empty.
 */
export function metaIndex(file, log = () => {}) {
  let entries = {};
  try {
    const saved = JSON.parse(fs.readFileSync(file, 'utf8'));
    if (saved && typeof saved === 'object' && saved.version === 1 && saved.items && typeof saved.items === 'object') entries = saved.items;
  } catch (err) {
    if (err.code !== 'ENOENT') log(`the picture records ${file} could not be read (${err.message}); starting afresh`);
  }
  const save = () => {
    try {
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(`${file}.tmp`, JSON.stringify({ version: 1, items: entries }));
      fs.renameSync(`${file}.tmp`, file);
    } catch (err) {
      log(`couldn't save the picture records in ${file}: ${err.message}`);
    }
  };
  return {
    get: (full) => cleanMeta(entries[full]),
    set(full, meta) {
      entries[full] = meta;
      save();
    },
    move(from, to) {
      if (!(from in entries)) return;
      if (to) entries[to] = entries[from];
      delete entries[from];
      save();
    },
  };
}
