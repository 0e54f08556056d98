// What the image folder may hold and show, and how to tell a file's real
// format from its first bytes.

/** Extensions the gallery shows and serves, with their content types. */
export const MEDIA_TYPES = new Map(Object.entries({
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp', gif: 'image/gif',
  mp4: 'video/mp4', mov: 'video/quicktime', webm: 'video/webm',
}));

const VIDEO_EXTENSIONS = new Set(['mp4', 'mov', 'webm']);

export function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

/** 'video' or 'image', by extension, for a name the gallery shows. */
export function mediaKind(name) {
  return VIDEO_EXTENSIONS.has(extensionOf(name)) ? 'video' : 'image';
}

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// An animated PNG announces itself with an acTL chunk before its image data.
function pngIsAnimated(head) {
  for (let at = 8; at + 8 <= head.length;) {
    const length = head.readUInt32BE(at);
    const type = head.toString('latin1', at + 4, at + 8);
    if (type === 'acTL') return true;
    if (type === 'IDAT') return false;
    at += 12 + length;
  }
  return false;
}

/**
 * The format of a file from its first bytes (up to a few kilobytes):
 * { ext, kind } with kind 'image' or 'video', or null when it is none we take.
 */
export function sniffMedia(head) {
  const ascii = (from, to) => head.toString('latin1', from, to);
  if (head.length >= 24 && head.subarray(0, 8).equals(PNG_SIGNATURE) && ascii(12, 16) === 'IHDR') {
    return { ext: 'png', kind: pngIsAnimated(head) ? 'video' : 'image' };
  }
  if (head.length >= 3 && head[0] === 0xff && head[1] === 0xd8 && head[2] === 0xff) return { ext: 'jpg', kind: 'image' };
  if (head.length >= 12 && ascii(0, 4) === 'RIFF' && ascii(8, 12) === 'WEBP') return { ext: 'webp', kind: 'image' };
  if (head.length >= 12 && ascii(4, 8) === 'ftyp') return { ext: ascii(8, 12) === 'qt  ' ? 'mov' : 'mp4', kind: 'video' };
  if (head.length >= 4 && head.readUInt32BE(0) === 0x1a45dfa3) return { ext: 'webm', kind: 'video' };
  return null;
}

const ANIMATION_CHUNKS = new Set(['acTL', 'fcTL', 'fdAT']);
// Far more chunks than any animated PNG of ours holds; a file with more is not looked at further.
const MAX_CHUNKS = 100_000;

/**
 * The length in seconds of an animated PNG from its frame controls, read
 * chunk header by chunk header from an open file; null when it is a still PNG.
 */
export async function pngDuration(handle) {
  const head = Buffer.alloc(34);
  let at = 8;
  let animated = false;
  let seconds = 0;
  for (let n = 0; n < MAX_CHUNKS; n++) {
    const { bytesRead } = await handle.read(head, 0, 34, at);
    if (bytesRead < 8) break;
    const length = head.readUInt32BE(0);
    const type = head.toString('latin1', 4, 8);
    if (type === 'acTL') animated = true;
    if (type === 'IDAT' && !animated) return null;
    if (type === 'fcTL' && bytesRead >= 34) {
      const [num, den] = [head.readUInt16BE(28), head.readUInt16BE(30)];
      seconds += num / (den || 100);
    }
    if (type === 'IEND') break;
    at += 12 + length;
  }
  return animated ? Math.round(seconds * 1000) / 1000 : null;
}

/** An animated PNG's first frame as a still PNG: its animation chunks left out. */
export function pngStill(bytes) {
  const parts = [bytes.subarray(0, 8)];
  for (let at = 8; at + 12 <= bytes.length;) {
    const end = at + 12 + bytes.readUInt32BE(at);
    if (!ANIMATION_CHUNKS.has(bytes.toString('latin1', at + 4, at + 8))) parts.push(bytes.subarray(at, end));
    at = end;
  }
  return Buffer.concat(parts);
}
