// A thumbnail worker: reads a PNG, scales it to fit the thumbnail size and
// answers with the small PNG's bytes (or null when it cannot read the PNG).
import fs from 'node:fs';
import os from 'node:os';
import { parentPort } from 'node:worker_threads';
import { encodePng, fewerBits, scalePng } from './thumb_scale.mjs';

// Thumbnails give way to the requests: on Linux a priority set for the
// calling process id 0 is this thread's alone.
try {
  os.setPriority(10);
} catch {
  // Kept at the server's own priority.
}

parentPort.on('message', ({ file, size, texts }) => {
  try {
    const scaled = scalePng(fs.readFileSync(file), size);
    const bytes = scaled && encodePng(fewerBits(scaled.pixels), scaled.width, scaled.height, scaled.channels, texts);
    const value = bytes && new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.length);
    parentPort.postMessage({ ok: true, value }, value && bytes.byteOffset === 0 && bytes.length === bytes.buffer.byteLength ? [value.buffer] : []);
  } catch (err) {
    parentPort.postMessage({ ok: false, error: err.message });
  }
});
