// PNG and animated PNG writing for 8-bit RGB pictures. Compression runs on
// zlib's thread pool so that a big picture does not hold up the requests.
import { deflate } from 'node:zlib';
import { promisify } from 'node:util';

const deflateAsync = promisify(deflate);
const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// zlib.crc32 is newer than the Node.js 18 that Debian 12 ships, so the
// chunk checksums are computed here, a byte at a time from a table.
const CRC_TABLE = Int32Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c;
});

/** The CRC-32 of bytes, as PNG chunks and zlib use it. */
export function crc32(bytes) {
  let c = -1;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

export function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'latin1');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

function header(width, height) {
  const data = Buffer.alloc(13);
  data.writeUInt32BE(width, 0);
  data.writeUInt32BE(height, 4);
  data[8] = 8; // bits per sample
  data[9] = 2; // truecolour, no alpha
  return chunk('IHDR', data);
}

// Every row gets the Up filter: the pictures are smooth fields, so the
// difference to the row above is small and compresses well for one pass.
function filterRows(rgb, width, height) {
  const stride = width * 3;
  const out = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y++) {
    const src = y * stride;
    const dst = y * (stride + 1);
    out[dst] = y === 0 ? 0 : 2;
    if (y === 0) {
      rgb.copy(out, dst + 1, 0, stride);
      continue;
    }
    for (let i = 0; i < stride; i++) out[dst + 1 + i] = (rgb[src + i] - rgb[src - stride + i]) & 0xff;
  }
  return out;
}

/** Compresses one frame of width × height RGB bytes into PNG image data. */
export function compressFrame(rgb, width, height) {
  return deflateAsync(filterRows(rgb, width, height));
}

/** A still PNG from compressed image data. */
export function assemblePng(width, height, data) {
  return Buffer.concat([SIGNATURE, header(width, height), chunk('IDAT', data), chunk('IEND', Buffer.alloc(0))]);
}

function frameControl(sequence, width, height, fps) {
  const data = Buffer.alloc(26);
  data.writeUInt32BE(sequence, 0);
  data.writeUInt32BE(width, 4);
  data.writeUInt32BE(height, 8);
  data.writeUInt16BE(1, 20); // delay numerator
  data.writeUInt16BE(fps, 22); // delay denominator
  return chunk('fcTL', data);
}

/**
 * An animated PNG that loops for ever, from compressed frames of equal size.
 * The first frame doubles as the still picture for decoders without animation.
 */
export function assembleApng(width, height, frames, fps) {
  const control = Buffer.alloc(8);
  control.writeUInt32BE(frames.length, 0);
  const parts = [SIGNATURE, header(width, height), chunk('acTL', control)];
  let sequence = 0;
  frames.forEach((data, index) => {
    parts.push(frameControl(sequence++, width, height, fps));
    if (index === 0) {
      parts.push(chunk('IDAT', data));
    } else {
      const seq = Buffer.alloc(4);
      seq.writeUInt32BE(sequence++, 0);
      parts.push(chunk('fdAT', Buffer.concat([seq, data])));
    }
  });
  parts.push(chunk('IEND', Buffer.alloc(0)));
  return Buffer.concat(parts);
}
