// Thumbnail pixels: a PNG decoded and scaled down by averaging, and the
// small PNG written from it. Pure functions, run on the thumbnail workers.
import { inflateSync, deflateSync } from 'node:zlib';
import { chunk } from './png.mjs';

// A PNG is decoded here only up to this many pixels; bigger ones go to a thumbnailer.
const MAX_PIXELS = 64 * 1024 * 1024;

const textChunk = (key, value) => chunk('tEXt', Buffer.from(`${key}\0${value}`, 'latin1'));

/**
 * Rounds colours to 5 bits a channel: hardly visible at thumbnail size, and
 * it makes a thumbnail of a smooth picture about half as big, which keeps the
 * first page of a large gallery under a megabyte.
 */
export function fewerBits(pixels) {
  for (let i = 0; i < pixels.length; i++) pixels[i] = Math.min(255, pixels[i] + 4) & 0xf8;
  return pixels;
}

/**
 * Encodes 8-bit RGB or RGBA pixels as a PNG, each row with the filter that
 * leaves it smallest (the usual sum-of-differences guess), at zlib's best.
 */
export function encodePng(pixels, width, height, channels, texts = {}) {
  const stride = width * channels;
  const out = Buffer.alloc((stride + 1) * height);
  // Each filter's row and cost, one tight loop a filter. The row above the
  // first is zeros, as a decoder takes it.
  const rows = Array.from({ length: 5 }, () => Buffer.alloc(stride));
  const costs = new Float64Array(5);
  const zeros = Buffer.alloc(stride);
  const cost = (d) => ((d & 0xff) < 128 ? d & 0xff : 256 - (d & 0xff));
  for (let y = 0; y < height; y++) {
    const cur = pixels.subarray(y * stride, (y + 1) * stride);
    const prev = y > 0 ? pixels.subarray((y - 1) * stride, y * stride) : zeros;
    const [none, sub, up, average, paethRow] = rows;
    costs.fill(0);
    for (let i = 0; i < stride; i++) {
      const x = cur[i];
      const a = i >= channels ? cur[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      none[i] = x;
      sub[i] = x - a;
      up[i] = x - b;
      average[i] = x - ((a + b) >> 1);
      paethRow[i] = x - paeth(a, b, c);
      costs[0] += cost(x);
      costs[1] += cost(x - a);
      costs[2] += cost(x - b);
      costs[3] += cost(x - ((a + b) >> 1));
      costs[4] += cost(paethRow[i]);
    }
    let best = 0;
    for (let filter = 1; filter < 5; filter++) if (costs[filter] < costs[best]) best = filter;
    out[y * (stride + 1)] = best;
    rows[best].copy(out, y * (stride + 1) + 1);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = channels === 4 ? 6 : 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
    ...Object.entries(texts).map(([key, value]) => textChunk(key, value)),
    chunk('IDAT', deflateSync(out, { level: 9 })), chunk('IEND', Buffer.alloc(0)),
  ]);
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };

/**
 * A PNG (an animated one's default image) scaled to fit size × size by
 * averaging, as { pixels, width, height, channels }; null for what it does
 * not read (interlaced, fewer than 8 bits, too big).
 */
export function scalePng(bytes, size) {
  let at = 8;
  let ihdr = null;
  let palette = null;
  let alphas = null;
  const data = [];
  while (at + 12 <= bytes.length) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') ihdr = body;
    else if (type === 'PLTE') palette = body;
    else if (type === 'tRNS') alphas = body;
    else if (type === 'IDAT') data.push(body);
    else if (data.length > 0 || type === 'IEND') break;
    at += 12 + length;
  }
  if (!ihdr || data.length === 0) return null;
  const width = ihdr.readUInt32BE(0);
  const height = ihdr.readUInt32BE(4);
  const [depth, type, , , interlace] = [ihdr[8], ihdr[9], ihdr[10], ihdr[11], ihdr[12]];
  if (interlace || !(depth === 8 || depth === 16) || !(type in CHANNELS) || (type === 3 && (!palette || depth !== 8))) return null;
  if (width * height > MAX_PIXELS || width === 0 || height === 0) return null;
  const channels = CHANNELS[type];
  const bpp = channels * (depth / 8);
  const stride = width * bpp;
  let raw;
  try {
    raw = inflateSync(Buffer.concat(data), { maxOutputLength: (stride + 1) * height + 1 });
  } catch {
    return null;
  }
  if (raw.length < (stride + 1) * height) return null;
  const scale = Math.min(1, size / Math.max(width, height));
  const tw = Math.max(1, Math.round(width * scale));
  const th = Math.max(1, Math.round(height * scale));
  const hasAlpha = type === 4 || type === 6 || alphas !== null;
  const sums = new Float64Array(tw * th * 4);
  const counts = new Uint32Array(tw * th);
  const column = Uint32Array.from({ length: width }, (_, x) => Math.min(tw - 1, Math.floor((x * tw) / width)));
  let prev = Buffer.alloc(stride);
  let cur = Buffer.alloc(stride);
  const sample = (row, i) => (depth === 8 ? row[i] : row[i * 2]);
  for (let y = 0; y < height; y++) {
    const start = y * (stride + 1);
    const filter = raw[start];
    const line = raw.subarray(start + 1, start + 1 + stride);
    if (filter === 0) line.copy(cur);
    else if (filter === 1) for (let i = 0; i < stride; i++) cur[i] = line[i] + (i >= bpp ? cur[i - bpp] : 0);
    else if (filter === 2) for (let i = 0; i < stride; i++) cur[i] = line[i] + prev[i];
    else if (filter === 3) for (let i = 0; i < stride; i++) cur[i] = line[i] + (((i >= bpp ? cur[i - bpp] : 0) + prev[i]) >> 1);
    else for (let i = 0; i < stride; i++) cur[i] = line[i] + (i >= bpp ? paeth(cur[i - bpp], prev[i], prev[i - bpp]) : prev[i]);
    const base = Math.min(th - 1, Math.floor((y * th) / height)) * tw;
    for (let x = 0; x < width; x++) {
      let r; let g; let bl; let al = 255;
      const s = x * channels;
      if (type === 0) {
        r = g = bl = sample(cur, s);
        if (alphas && alphas.length >= 2 && depth === 8 && r === alphas[1]) al = 0;
      } else if (type === 2) {
        [r, g, bl] = [sample(cur, s), sample(cur, s + 1), sample(cur, s + 2)];
      } else if (type === 3) {
        const index = cur[x];
        [r, g, bl] = [palette[index * 3] ?? 0, palette[index * 3 + 1] ?? 0, palette[index * 3 + 2] ?? 0];
        if (alphas && index < alphas.length) al = alphas[index];
      } else if (type === 4) {
        r = g = bl = sample(cur, s);
        al = sample(cur, s + 1);
      } else {
        [r, g, bl, al] = [sample(cur, s), sample(cur, s + 1), sample(cur, s + 2), sample(cur, s + 3)];
      }
      const o = base + column[x];
      // Colours weighted by their opacity, so transparent pixels do not darken the edges.
      sums[o * 4] += r * al;
      sums[o * 4 + 1] += g * al;
      sums[o * 4 + 2] += bl * al;
      sums[o * 4 + 3] += al;
      counts[o] += 1;
    }
    [prev, cur] = [cur, prev];
  }
  const out = Buffer.alloc(tw * th * (hasAlpha ? 4 : 3));
  for (let i = 0; i < tw * th; i++) {
    const alpha = sums[i * 4 + 3];
    const o = i * (hasAlpha ? 4 : 3);
    for (let c = 0; c < 3; c++) out[o + c] = alpha > 0 ? Math.round(sums[i * 4 + c] / alpha) : 0;
    if (hasAlpha) out[o + 3] = counts[i] ? Math.round(alpha / counts[i]) : 0;
  }
  return { pixels: out, width: tw, height: th, channels: hasAlpha ? 4 : 3 };
}

/** A PNG's tEXt chunks before its image data. */
export function pngTexts(bytes) {
  const texts = {};
  for (let at = 8; at + 12 <= bytes.length;) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    if (type === 'IDAT') break;
    if (type === 'tEXt') {
      const body = bytes.subarray(at + 8, at + 8 + length);
      const nul = body.indexOf(0);
      if (nul > 0) texts[body.toString('latin1', 0, nul)] = body.toString('latin1', nul + 1);
    }
    at += 12 + length;
  }
  return texts;
}
