// Changes pushed to the page as Server-Sent Events: the queue whenever it
// changes, and a new gallery version whenever the image folder does. Nothing
// is sent, and no timer runs, while nothing changes; progress of a running
// job is sent at most a few times a second.
const PROGRESS_EVERY_MS = 250;
const FOLDER_SETTLE_MS = 300;

/**
 * The hub: jobs() gives the queue as the page sees it. add(req, res) makes a
 * request a stream; jobsChanged({ progress }) and galleryChanged() tell every
 * stream.
 */
export function eventHub({ instance, jobs }) {
  const streams = new Set();
  let galleryVersion = 1;
  let jobsPending = false;
  let progressTimer = null;
  let folderTimer = null;

  const send = (event, data) => {
    const text = `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
    for (const res of streams) res.write(text);
  };
  const sendJobs = () => {
    jobsPending = false;
    clearTimeout(progressTimer);
    progressTimer = null;
    if (streams.size > 0) send('jobs', { jobs: jobs() });
  };

  // Changes that come together (a file made here is also seen in the folder) are one.
  function galleryChanged() {
    clearTimeout(folderTimer);
    folderTimer = setTimeout(() => {
      galleryVersion += 1;
      if (streams.size > 0) send('gallery', { version: galleryVersion });
    }, FOLDER_SETTLE_MS);
  }

  return {
    instance,
    get galleryVersion() {
      return galleryVersion;
    },
    add(req, res) {
      res.writeHead(200, {
        'Content-Type': 'text/event-stream; charset=utf-8', 'Cache-Control': 'no-store', 'X-Accel-Buffering': 'no',
      });
      // On a lost stream the browser comes back after a second.
      res.write(`retry: 1000\nevent: hello\ndata: ${JSON.stringify({ instance })}\n\n`);
      res.write(`event: jobs\ndata: ${JSON.stringify({ jobs: jobs() })}\n\n`);
      res.write(`event: gallery\ndata: ${JSON.stringify({ version: galleryVersion })}\n\n`);
      streams.add(res);
      res.stream = true;
      req.socket.setTimeout(0);
      res.once('close', () => streams.delete(res));
    },
    jobsChanged({ progress = false } = {}) {
      if (jobsPending || streams.size === 0) return;
      if (progress) {
        progressTimer ??= setTimeout(sendJobs, PROGRESS_EVERY_MS);
        return;
      }
      jobsPending = true;
      setImmediate(sendJobs);
    },
    galleryChanged,
    /** Ends every stream, for a server that stops. */
    close() {
      clearTimeout(folderTimer);
      clearTimeout(progressTimer);
      for (const res of streams) res.end();
      streams.clear();
    },
  };
}
