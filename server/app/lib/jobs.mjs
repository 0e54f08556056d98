// What a job may be: its prompt, kind, size and seed, checked the same way
// whether it comes from the page or from the queue saved by an earlier run.
import { randomInt } from 'node:crypto';
import { httpError } from './errors.mjs';
import { HIDDEN_CONTROLS } from './files.mjs';

export const MAX_PROMPT = 1000;
const MIN_SIDE = 64;
const MAX_SIDE = { image: 2048, video: 1024 };
const MAX_SEED = 0xffffffff;
export const SEED_RULE = `A seed is a whole number from 0 to ${MAX_SEED}; leave it empty for a random one.`;

/** The offered sizes, squares from small to large, then wide, then tall. */
export const SIZES = {
  image: ['512x512', '768x768', '1024x1024', '1024x768', '1280x720', '768x1024', '720x1280'],
  video: ['256x256', '384x384', '512x512', '512x288', '288x512'],
};
export const DEFAULT_SIZES = { image: '1024x1024', video: '384x384' };

/** A job's prompt, kind, size and seed from a request, checked and bounded. */
export function jobSpec(body) {
  if (typeof body.prompt !== 'string') throw httpError(400, 'A prompt is needed.');
  const prompt = body.prompt.replace(/\s+/g, ' ').trim();
  if (!prompt) throw httpError(400, 'A prompt is needed.');
  if (prompt.length > MAX_PROMPT) throw httpError(400, `The prompt may be at most ${MAX_PROMPT} characters long.`);
  if (HIDDEN_CONTROLS.test(prompt)) throw httpError(400, 'The prompt may not contain control characters.');
  const kind = body.kind ?? 'image';
  if (kind !== 'image' && kind !== 'video') throw httpError(400, 'The kind must be "image" or "video".');
  const size = /^(\d{1,5})x(\d{1,5})$/.exec(body.size ?? DEFAULT_SIZES[kind]);
  const [width, height] = size ? [Number(size[1]), Number(size[2])] : [0, 0];
  if (![width, height].every((side) => side >= MIN_SIDE && side <= MAX_SIDE[kind])) {
    throw httpError(400, `The size must be WIDTHxHEIGHT, each side from ${MIN_SIDE} to ${MAX_SIDE[kind]}.`);
  }
  let seed = body.seed;
  if (seed === undefined || seed === null || seed === '') seed = randomInt(0, 2 ** 32);
  if (typeof seed === 'string' && /^\d{1,10}$/.test(seed)) seed = Number(seed);
  if (!Number.isInteger(seed) || seed < 0 || seed > MAX_SEED) throw httpError(400, SEED_RULE);
  return { prompt, kind, width, height, seed };
}
