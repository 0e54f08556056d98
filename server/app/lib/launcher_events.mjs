// Word to the launcher of every change of a job's state, so that it can say
// on the desktop when the work is done while nobody looks at the page: one
// JSON line per change on a descriptor the launcher hands over
// (QUILLMERE_EVENTS_FD). The launcher reads as the lines come; nothing is
// asked, and nothing is sent while nothing changes.
import fs from 'node:fs';
import net from 'node:net';

// A job's state as the launcher hears of it; the others (cancelling,
// interrupted) are not news to anyone outside the page.
const EVENTS = { queued: 'queued', running: 'started', done: 'finished', failed: 'failed', cancelled: 'cancelled' };
// What a notification has room for; the launcher refuses longer lines.
const PROMPT_CHARS = 200;
const REASON_CHARS = 300;
const MAX_LINE = 8192;
// A launcher that has stopped reading is not to make this process grow.
const MAX_UNSENT = 64 * 1024;

const cut = (text, chars) => {
  const all = [...String(text ?? '')];
  return all.length <= chars ? all.join('') : `${all.slice(0, chars - 1).join('')}\u2026`;
};

/** The line the launcher reads for a job that has reached a state it hears of; null for the others. */
export function eventLine(job) {
  const event = EVENTS[job.state];
  if (!event) return null;
  const fields = { event, id: job.id, kind: job.kind, prompt: cut(job.prompt, PROMPT_CHARS) };
  if (event === 'finished' && job.file) fields.file = job.file;
  if (event === 'failed') fields.reason = cut(job.error, REASON_CHARS);
  const line = `${JSON.stringify(fields)}\n`;
  return Buffer.byteLength(line) <= MAX_LINE ? line : null;
}

/**
 * Writes to descriptor fd; changed() looks at jobs() and sends a line for each
 * job whose state is new since the last look. Jobs there at the start (kept
 * by an earlier run) are not news. A descriptor that cannot be written is
 * said once in the log and otherwise ignored.
 */
export function launcherEvents(fd, { jobs, log }) {
  let out;
  try {
    const stat = fs.fstatSync(fd);
    if (!stat.isFIFO() && !stat.isSocket()) throw new Error('it is not a pipe');
    out = new net.Socket({ fd, readable: false, writable: true });
  } catch (err) {
    log(`QUILLMERE_EVENTS_FD ${fd} is not usable (${err.message}); the launcher hears nothing of the jobs`);
    return { changed() {} };
  }
  let open = true;
  let dropped = false;
  // The launcher gone: the parent descriptor or id ends this process soon.
  out.on('error', () => { open = false; });
  out.unref();

  const seen = new Map(jobs().map((job) => [job.id, job.state]));
  const send = (line) => {
    if (out.writableLength > MAX_UNSENT) {
      if (!dropped) log('the launcher is not reading what it is told of the jobs; leaving it out');
      dropped = true;
      return;
    }
    dropped = false;
    out.write(line);
  };

  return {
    changed() {
      if (!open) return;
      const now = jobs();
      for (const job of now) {
        if (seen.get(job.id) === job.state) continue;
        seen.set(job.id, job.state);
        const line = eventLine(job);
        if (line) send(line);
      }
      // Only the jobs still listed are remembered.
      if (seen.size > now.length) {
        const listed = new Set(now.map((job) => job.id));
        for (const id of seen.keys()) if (!listed.has(id)) seen.delete(id);
      }
    },
  };
}
