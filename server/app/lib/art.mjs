// The built-in generator: procedural pictures that depend only on the prompt,
// the seed and the size, so the same request always gives the same bytes.
import { createHash } from 'node:crypto';
import { assembleApng, assemblePng, compressFrame } from './png.mjs';

export const VIDEO_FRAMES = 24;
export const VIDEO_FPS = 12;
const BAND_ROWS = 32;

// A few words steer the colours, so the prompt visibly matters.
const KEYWORD_HUES = new Map(Object.entries({
  red: 0, fire: 12, autumn: 24, sunset: 28, orange: 30, gold: 44, desert: 40, yellow: 55,
  spring: 95, forest: 125, green: 130, jungle: 140, sea: 185, ice: 192, ocean: 200, sky: 205,
  blue: 220, night: 232, storm: 240, purple: 275, violet: 282, dream: 300, pink: 330, rose: 345,
}));
const DARK_WORDS = new Set(['night', 'dark', 'midnight', 'shadow', 'space', 'storm', 'deep']);

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function hslToRgb(h, s, l) {
  const hue = ((h % 360) + 360) % 360;
  const c = (1 - Math.abs(2 * l - 1)) * s;
  const x = c * (1 - Math.abs(((hue / 60) % 2) - 1));
  const m = l - c / 2;
  const [r, g, b] = hue < 60 ? [c, x, 0] : hue < 120 ? [x, c, 0] : hue < 180 ? [0, c, x]
    : hue < 240 ? [0, x, c] : hue < 300 ? [x, 0, c] : [c, 0, x];
  return [(r + m) * 255, (g + m) * 255, (b + m) * 255];
}

function palette(rand, words) {
  const keyword = words.find((w) => KEYWORD_HUES.has(w));
  const hue = keyword ? KEYWORD_HUES.get(keyword) + (rand() - 0.5) * 16 : rand() * 360;
  const schemes = [[0, 30, 60], [0, 180, 30], [0, 120, 240], [0, 150, 210], [0, -40, 20]];
  const offsets = schemes[Math.floor(rand() * schemes.length)];
  const dark = words.some((w) => DARK_WORDS.has(w));
  const stops = [];
  for (let i = 0; i < 5; i++) {
    const lightness = (dark ? 0.05 + i * 0.11 : 0.1 + i * 0.18) + (rand() - 0.5) * 0.06;
    stops.push(hslToRgb(hue + offsets[i % 3] + (rand() - 0.5) * 24, 0.45 + rand() * 0.45, lightness));
  }
  const lut = new Uint8Array(256 * 3);
  for (let i = 0; i < 256; i++) {
    const pos = (i / 255) * (stops.length - 1);
    const k = Math.min(Math.floor(pos), stops.length - 2);
    const f = pos - k;
    for (let c = 0; c < 3; c++) lut[i * 3 + c] = Math.round(stops[k][c] * (1 - f) + stops[k + 1][c] * f);
  }
  return lut;
}

/** Everything a picture depends on, derived from the prompt and the seed. */
export function artParams(prompt, seed) {
  const digest = createHash('sha256').update(`${seed >>> 0}\n${prompt}`).digest();
  const rand = mulberry32(digest.readUInt32LE(0) ^ digest.readUInt32LE(4));
  const words = prompt.toLowerCase().split(/[^a-z]+/).filter(Boolean);
  const range = (lo, hi) => lo + rand() * (hi - lo);
  const speed = () => 1 + Math.floor(rand() * 2);
  return {
    lut: palette(rand, words),
    f: Array.from({ length: 6 }, () => range(1.2, 5.5)),
    p: Array.from({ length: 6 }, () => range(0, Math.PI * 2)),
    k: [speed(), speed(), speed()],
    warp: range(0.15, 0.7),
    centre: [range(-0.6, 0.6), range(-0.6, 0.6)],
    bands: Math.floor(range(3, 10)),
    bandWeight: range(0.08, 0.3),
    orbs: Array.from({ length: 3 }, () => ({
      x: range(-0.8, 0.8), y: range(-0.8, 0.8), r: range(0.08, 0.35), glow: range(0.1, 0.45), phase: range(0, Math.PI * 2),
    })),
  };
}

/** The time of a frame; whole turns, so a video loops without a jump. */
export function frameTime(index, count) {
  return (2 * Math.PI * index) / count;
}

/** Paints rows y0..y1-1 of a width × height RGB frame at time t into out. */
export function renderRows(params, width, height, t, y0, y1, out) {
  const { lut, f, p, k, warp, centre, bands, bandWeight, orbs } = params;
  const scale = 2 / Math.min(width, height);
  const orbAt = orbs.map((o) => ({ x: o.x + 0.12 * Math.sin(t + o.phase), y: o.y + 0.12 * Math.cos(t + o.phase), r2: o.r * o.r, glow: o.glow }));
  for (let y = y0; y < y1; y++) {
    const ny = (y - height / 2) * scale;
    let at = y * width * 3;
    for (let x = 0; x < width; x++) {
      const nx = (x - width / 2) * scale;
      const qx = nx + warp * Math.sin(ny * f[0] + p[0] + t * k[0]);
      const qy = ny + warp * Math.cos(nx * f[1] + p[1] - t * k[1]);
      const dx = qx - centre[0];
      const dy = qy - centre[1];
      let v = Math.sin(qx * f[2] + p[2]) + Math.sin(qy * f[3] + p[3] + t * k[2])
        + Math.sin((qx + qy) * f[4] + p[4]) + Math.sin(Math.sqrt(dx * dx + dy * dy) * f[5] * 2 - t * k[0]);
      v = (v + 4) / 8;
      const band = v * bands - Math.floor(v * bands);
      v = v * (1 - bandWeight) + bandWeight * band * band;
      let glow = 0;
      for (const o of orbAt) {
        const ox = nx - o.x;
        const oy = ny - o.y;
        glow += o.glow * Math.exp(-(ox * ox + oy * oy) / o.r2);
      }
      const shade = 1 - 0.18 * (nx * nx + ny * ny);
      const i = Math.min(255, Math.max(0, Math.floor((v + glow * 0.4) * 255))) * 3;
      const light = glow * 90;
      out[at++] = Math.min(255, Math.max(0, lut[i] * shade + light));
      out[at++] = Math.min(255, Math.max(0, lut[i + 1] * shade + light));
      out[at++] = Math.min(255, Math.max(0, lut[i + 2] * shade + light));
    }
  }
}

const nextTurn = () => new Promise((resolve) => setImmediate(resolve));

/**
 * Makes the picture for a job: a PNG for an image, an animated PNG for a
 * video. Works in bands of rows, reporting progress from 0 to 1 and giving
 * way to other work between bands; stops with the signal's reason when the
 * signal is aborted.
 */
export async function makePicture({ kind, prompt, seed, width, height }, { signal, onProgress }) {
  const params = artParams(prompt, seed);
  const count = kind === 'video' ? VIDEO_FRAMES : 1;
  const rgb = Buffer.alloc(width * height * 3);
  const frames = [];
  for (let n = 0; n < count; n++) {
    const t = frameTime(n, count);
    for (let y = 0; y < height; y += BAND_ROWS) {
      await nextTurn();
      signal.throwIfAborted();
      renderRows(params, width, height, t, y, Math.min(height, y + BAND_ROWS), rgb);
      onProgress((n + Math.min(height, y + BAND_ROWS) / height) / count * 0.95);
    }
    frames.push(await compressFrame(rgb, width, height));
  }
  signal.throwIfAborted();
  return kind === 'video' ? assembleApng(width, height, frames, VIDEO_FPS) : assemblePng(width, height, frames[0]);
}
