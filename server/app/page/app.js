// The page: send prompts, follow the queue, and look after the image folder.
// The server pushes every change (Server-Sent Events), so nothing is asked
// while nothing changes, and a hidden page holds no connection at all. When
// the server goes away (a restart, a change of folder) the page says so,
// keeps what it showed, tries again with a countdown and "Retry now", and on
// return shows everything afresh without a reload.
const $ = (id) => document.getElementById(id);
const ACTIVE = new Set(['queued', 'running', 'cancelling']);
const ENDED = new Set(['done', 'failed', 'cancelled']);
const RETRY_MS = [1000, 2000];
const PAGE_SIZE = 24;
const SEED_MAX = 4294967295;
const SEED_RULE = `A seed is a whole number from 0 to ${SEED_MAX}; leave it empty for a random one.`;
const UNREACHABLE = 'The Quillmere server can\'t be reached right now. Try again in a moment.';
const UNAVAILABLE = 'Unavailable while the Quillmere server can\'t be reached.';
const SERVER_GONE = 'The Quillmere server can\'t be reached (it may be restarting).';
const reducedMotion = window.matchMedia('(prefers-reduced-motion: reduce)');

let status = null;
let online = false;
// The last state of each job this page has seen, to tell what changed.
const seenStates = new Map();
// The size chosen last for each kind, kept across visits where the page may keep anything.
const chosenSizes = (() => {
  try {
    return JSON.parse(localStorage.getItem('quillmere.sizes')) || {};
  } catch {
    return {};
  }
})();

class Unreachable extends Error {}

async function api(method, url, body) {
  const init = { method, headers: {}, cache: 'no-store' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(url, init);
  } catch {
    throw new Unreachable(UNREACHABLE);
  }
  const data = await res.json().catch(() => ({}));
  // A server on its way down answers "stopping": as good as gone.
  if (res.status === 503) throw new Unreachable(UNREACHABLE);
  if (!res.ok) throw new Error(data.error || `The server answered with status ${res.status}.`);
  return data;
}

// What the user just did failed: tell them, and look whether the server went away.
function report(err) {
  if (err instanceof Unreachable) {
    connection.lost();
    return;
  }
  alert(err.message);
}

function el(tag, props = {}, ...children) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

function button(text, label, onClick, { needsServer = true } = {}) {
  const b = el('button', { type: 'button', textContent: text });
  if (label !== text) b.setAttribute('aria-label', label);
  if (needsServer) markNeedsServer(b);
  if (onClick) b.addEventListener('click', onClick);
  return b;
}

function markNeedsServer(node) {
  node.dataset.needsServer = '';
  if (!online) setUsable(node, false);
}

function setUsable(node, usable) {
  node.disabled = !usable;
  if (usable) node.removeAttribute('title');
  else node.title = UNAVAILABLE;
}

const fileUrl = (item, { download = false, still = false } = {}) => `/files/${encodeURIComponent(item.name)}?${
  download ? 'download=1' : `v=${item.modified}${still ? '&still=1' : ''}`}`;
const thumbUrl = (item) => `/thumbs/${encodeURIComponent(item.name)}?v=${item.modified}`;
// An animated PNG (the built-in generator's videos) plays in an img element;
// other videos in a video element.
const isAnimatedPng = (item) => item.kind === 'video' && /\.png$/i.test(item.name);
const kindNow = () => document.querySelector('input[name=kind]:checked').value;
const quote = (text) => `“${text.length > 80 ? `${text.slice(0, 79)}…` : text}”`;

function clock(seconds) {
  const s = Math.max(1, Math.round(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

function bytes(n) {
  if (n < 1024) return `${n} bytes`;
  if (n < 1024 * 1024) return `${Math.round(n / 1024)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

// Says something to screen readers, once, without moving anything. What
// comes within a moment (many jobs ending together) is said together, in one
// short line when there is much of it; each line replaces the one before.
const GATHER_MS = 500;
const announce = (() => {
  let waiting = [];
  let gatherTimer = null;
  let clearTimer = null;
  const counted = {
    added: (n) => `${n} added to the queue`, done: (n) => `${n} made`, failed: (n) => `${n} didn't work`, cancelled: (n) => `${n} cancelled`,
  };

  function said(lines) {
    if (lines.length <= 2) return lines.map((line) => line.text).join(' ');
    const parts = [];
    for (const [kind, words] of Object.entries(counted)) {
      const n = lines.filter((line) => line.kind === kind).length;
      if (n > 0) parts.push(words(n));
    }
    const others = lines.filter((line) => !(line.kind in counted)).map((line) => line.text);
    const summary = parts.length > 0 ? `${parts.join(', ').replace(/^./, (c) => c.toUpperCase())}.` : '';
    return [...others, summary].filter(Boolean).join(' ');
  }

  function flush() {
    gatherTimer = null;
    const text = said(waiting);
    waiting = [];
    const region = $('announce');
    clearTimeout(clearTimer);
    // The same words again are news too: the region is emptied first.
    if (region.textContent === text) {
      region.textContent = '';
      setTimeout(() => { region.textContent = text; }, 100);
    } else {
      region.textContent = text;
    }
    clearTimer = setTimeout(() => { region.textContent = ''; }, 10_000);
  }

  return (text, kind = null) => {
    waiting.push({ text, kind });
    gatherTimer ??= setTimeout(flush, GATHER_MS);
  };
})();

function fillSizes() {
  const kind = kindNow();
  const offered = status.sizes[kind];
  $('size').replaceChildren(...offered.map((size) => el('option', { value: size, textContent: size.replace('x', ' × ') })));
  $('size').value = offered.includes(chosenSizes[kind]) ? chosenSizes[kind] : status.defaultSizes[kind];
}

function showStatus() {
  fillSizes();
  $('prompt').maxLength = status.maxPrompt;
  $('generators').textContent = `Images: ${status.generators.image.name} · Videos: ${status.generators.video.name}`;
  $('folder').textContent = `Saved in ${status.outputDir}`;
}

// ---- The queue ----

function jobLine(job) {
  const prompt = el('strong', { textContent: job.prompt, dir: 'auto' });
  const what = el('div', { className: 'what', title: job.prompt }, prompt, el('br'),
    el('span', { className: 'quiet', textContent: `${job.kind} · ${job.width} × ${job.height} · seed ${job.seed} · ${job.generator}` }));
  let state;
  if (job.state === 'running' || job.state === 'cancelling') {
    state = el('progress', { max: 1, value: job.progress });
    state.setAttribute('aria-label', `Progress of ${quote(job.prompt)}`);
  } else if (job.state === 'failed') {
    state = el('p', { className: 'state failed' }, el('strong', { textContent: 'Failed: ' }), el('span', { textContent: job.error, dir: 'auto' }));
  } else {
    const saved = job.removed ? 'Saved, since deleted' : `Saved as ${job.file}`;
    const words = { queued: 'Waiting', done: saved, cancelled: 'Cancelled', interrupted: 'Interrupted' };
    state = el('p', { className: 'state', textContent: words[job.state], dir: 'auto' });
  }
  const actions = el('div', { className: 'actions' });
  const act = (action, before) => (event) => {
    before?.(event.currentTarget);
    api('POST', `/api/jobs/${job.id}/${action}`).catch((err) => {
      focusAfter = null;
      report(err);
    });
  };
  const label = (verb) => `${verb} ${quote(job.prompt)}`;
  if (job.state === 'queued' || job.state === 'running') actions.append(button('Cancel', label('Cancel'), act('cancel', keepFocusNear)));
  if (job.state === 'interrupted') {
    actions.append(button('Resume', label('Resume'), act('resume', keepFocusNear)), button('Discard', label('Discard'), act('discard', keepFocusNear)));
  }
  if (job.state === 'failed' || job.state === 'cancelled') actions.append(button('Retry', label('Retry'), act('retry', keepFocusNear)));
  if (job.state === 'failed' && !job.dismissed) actions.append(button('Dismiss', label('Dismiss'), act('dismiss', keepFocusNear)));
  const li = el('li', {}, what, state, actions);
  li.dataset.key = jobKey(job);
  li.dataset.job = job.id;
  return li;
}

const jobKey = (job) => `${job.id}:${job.state}:${job.dismissed ? 1 : 0}:${job.file}:${job.removed ? 1 : 0}`;

// The button the user pressed goes away with its job: the keyboard moves to
// the nearest button of the same list, or to the queue's heading.
let focusAfter = null;
function keepFocusNear(pressed) {
  const li = pressed.closest('li');
  const list = li?.parentElement;
  if (!list) return;
  const index = [...list.children].indexOf(li);
  focusAfter = { list, index, label: pressed.textContent, until: Date.now() + 5000 };
}

function placeFocusAfter() {
  if (!focusAfter) return;
  const { list, index, label, until } = focusAfter;
  if (Date.now() > until) {
    focusAfter = null;
    return;
  }
  // Only when the keyboard was lost with the line it was on.
  const active = document.activeElement;
  if (active && active !== document.body && document.contains(active) && !active.disabled) return;
  focusAfter = null;
  const items = [...list.children];
  const near = items[Math.min(index, items.length - 1)];
  const target = near && ([...near.querySelectorAll('button')].find((b) => b.textContent === label) ?? near.querySelector('button'));
  (target && !target.disabled ? target : $('queue-title')).focus();
}

// Puts the lines in place, keeping the elements of lines that did not change,
// so that focus and screen readers are not disturbed.
function syncList(list, jobs) {
  const old = new Map([...list.children].map((li) => [li.dataset.job, li]));
  const lines = jobs.map((job) => {
    const li = old.get(String(job.id));
    if (li && li.dataset.key === jobKey(job)) {
      const bar = li.querySelector('progress');
      if (bar) bar.value = job.progress;
      return li;
    }
    return jobLine(job);
  });
  const keep = new Set(lines);
  for (const li of [...list.children]) if (!keep.has(li)) li.remove();
  lines.forEach((li, n) => {
    if (list.children[n] !== li) list.insertBefore(li, list.children[n] ?? null);
  });
}

function announceChanges(jobs) {
  for (const job of jobs) {
    const before = seenStates.get(job.id);
    seenStates.set(job.id, job.state);
    if (before === undefined || before === job.state || !ENDED.has(job.state)) continue;
    if (job.state === 'done') announce(`Made ${quote(job.prompt)}, saved as ${job.file}.`, 'done');
    if (job.state === 'failed') announce(`${quote(job.prompt)} didn't work: ${job.error}`, 'failed');
    if (job.state === 'cancelled') announce(`Cancelled ${quote(job.prompt)}.`, 'cancelled');
  }
}

function showJobs(jobs) {
  const active = jobs.filter((job) => ACTIVE.has(job.state));
  const interrupted = jobs.filter((job) => job.state === 'interrupted');
  // A failure in sight under "Didn't work" joins the finished ones once dismissed.
  const failed = jobs.filter((job) => job.state === 'failed' && !job.dismissed);
  const ended = jobs.filter((job) => ENDED.has(job.state) && !failed.includes(job));
  announceChanges(jobs);
  syncList($('queue'), active);
  syncList($('failed'), failed);
  $('failed-box').hidden = failed.length === 0;
  syncList($('interrupted'), interrupted);
  $('interrupted-box').hidden = interrupted.length === 0;
  syncList($('finished'), ended);
  $('finished-count').textContent = `Finished · ${ended.length}`;
  $('finished-box').hidden = ended.length === 0;
  $('queue-empty').hidden = jobs.length > 0;
  const cancellable = active.filter((job) => job.state !== 'cancelling').length;
  $('cancel-all').hidden = cancellable < 2;
  placeFocusAfter();
}

// ---- The link with the server ----

/**
 * Holds the stream of changes while the page is visible. When the server
 * cannot be reached it keeps everything shown, disables what needs the
 * server, counts down to the next try (at most 2 s apart) and offers
 * "Retry now"; on return it looks at everything afresh.
 */
const connection = (() => {
  let source = null;
  let failures = 0;
  let retryTimer = null;
  let tickTimer = null;
  let trying = false;
  // Where the keyboard was when the server went away: it goes back there
  // when the server is back, if it was lost meanwhile (a control it was on
  // was turned off, or "Retry now" went with the banner).
  let focusBefore = null;
  let away = false;

  function setOnline(value) {
    if (!value && online) {
      away = true;
      focusBefore = document.activeElement;
      announce(SERVER_GONE);
    }
    if (value && away) {
      away = false;
      announce('The Quillmere server is back.');
    }
    online = value;
    for (const node of document.querySelectorAll('[data-needs-server]')) setUsable(node, value);
    $('make-button').toggleAttribute('aria-describedby', !value);
    if (!value) $('make-button').setAttribute('aria-describedby', 'offline-text');
  }

  function stopTimers() {
    clearTimeout(retryTimer);
    clearInterval(tickTimer);
    retryTimer = tickTimer = null;
  }

  // The countdown is not a live region: it is said once, when the server goes.
  function showOffline(seconds) {
    $('offline-text').textContent = `${SERVER_GONE} ${seconds > 0 ? `Trying again in ${seconds} s…` : 'Trying again now…'}`;
    $('offline').hidden = false;
  }

  function hideOffline() {
    const lost = !document.activeElement || document.activeElement === document.body || $('offline').contains(document.activeElement);
    $('offline').hidden = true;
    const back = focusBefore;
    focusBefore = null;
    if (lost && back && document.contains(back) && !back.disabled && back !== document.body) back.focus();
  }

  function scheduleTry() {
    stopTimers();
    const wait = RETRY_MS[Math.min(failures, RETRY_MS.length - 1)];
    let left = Math.round(wait / 1000);
    showOffline(left);
    tickTimer = setInterval(() => showOffline(left = Math.max(0, left - 1)), 1000);
    retryTimer = setTimeout(tryNow, wait);
  }

  function open() {
    if (source || document.hidden) return;
    source = new EventSource('/api/events');
    // The stream's first events wait for the hello: a new run of the server
    // (after a restart or a change of folder) is looked at afresh first.
    let ready = null;
    source.addEventListener('hello', (event) => {
      const { instance } = JSON.parse(event.data);
      ready = (async () => {
        if (!status || status.instance !== instance) {
          const fresh = await api('GET', '/api/status');
          const another = status !== null;
          status = fresh;
          showStatus();
          if (another) {
            seenStates.clear();
            gallery.anew();
          }
        }
        failures = 0;
        trying = false;
        stopTimers();
        setOnline(true);
        hideOffline();
        retryThumbs();
      })();
      ready.catch(() => lost());
    });
    const after = (fn) => (event) => (ready ?? Promise.resolve()).then(() => fn(JSON.parse(event.data)), () => {});
    source.addEventListener('jobs', after((data) => showJobs(data.jobs)));
    // The gallery's version loads what is needed.
    source.addEventListener('gallery', after((data) => gallery.versionIs(data.version)));
    source.addEventListener('error', () => lost());
  }

  function close() {
    source?.close();
    source = null;
  }

  // Another try is the stream opened again: its hello says the server is back.
  function tryNow() {
    stopTimers();
    showOffline(0);
    close();
    trying = true;
    open();
  }

  function lost() {
    close();
    if (document.hidden) return;
    if (online) {
      setOnline(false);
      failures = 0;
    } else if (trying) {
      failures += 1;
    }
    trying = false;
    if (!retryTimer) scheduleTry();
  }

  // A hidden page costs nothing: no stream, no timer. It catches up when seen again.
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      close();
      stopTimers();
    } else if (online || !retryTimer) {
      open();
    }
  });
  $('retry-now').addEventListener('click', tryNow);
  return { start: open, lost, isOnline: () => online };
})();

// ---- The gallery ----

const thumbsToRetry = new Set();
function retryThumbs() {
  for (const img of thumbsToRetry) if (document.contains(img)) loadThumb(img);
  thumbsToRetry.clear();
}

function placeholder(item) {
  return el('span', { className: 'placeholder', textContent: item.kind === 'video' ? '▶' : '▦' });
}

function describe(item) {
  const kind = item.kind === 'video' ? `, video${item.duration ? ` ${clock(item.duration)}` : ''}` : '';
  return `Open ${item.name}${kind}`;
}

// Thumbnails come a few at a time: a browser talks to one server over six
// connections at most, and what the user does next must never wait for a
// free one behind thumbnails still being made.
const THUMBS_AT_ONCE = 3;
const thumbsWaiting = [];
let thumbsLoading = 0;
function loadThumb(img) {
  thumbsWaiting.push(img);
  while (thumbsLoading < THUMBS_AT_ONCE && thumbsWaiting.length > 0) {
    const next = thumbsWaiting.shift();
    if (!document.contains(next)) continue;
    thumbsLoading += 1;
    const done = () => {
      thumbsLoading -= 1;
      for (const type of ['load', 'error', 'abort']) next.removeEventListener(type, done);
      if (thumbsWaiting.length > 0) loadThumb(thumbsWaiting.shift());
    };
    for (const type of ['load', 'error', 'abort']) next.addEventListener(type, done);
    next.src = next.dataset.src;
  }
}

// Thumbnails are asked for only as their cards come near the window (the
// browser's own lazy loading starts over a thousand pixels ahead).
const nearWindow = 'IntersectionObserver' in window ? new IntersectionObserver((entries) => {
  for (const entry of entries) {
    if (!entry.isIntersecting) continue;
    nearWindow.unobserve(entry.target);
    const img = entry.target.querySelector('img');
    if (img) loadThumb(img);
  }
}, { rootMargin: '200px' }) : null;

// A card shows at once, with a plain tile until its thumbnail has come.
function galleryItem(item) {
  const img = el('img', { alt: '', decoding: 'async', hidden: true });
  const tile = placeholder(item);
  img.dataset.src = thumbUrl(item);
  img.addEventListener('load', () => {
    img.hidden = false;
    tile.remove();
  });
  // No thumbnail for the format: the tile stays. One that failed while the
  // server was away is asked for again when it is back.
  img.addEventListener('error', () => {
    if (online) img.remove();
    else thumbsToRetry.add(img);
  });
  const thumb = el('button', { type: 'button', className: 'thumb' }, tile, img);
  thumb.setAttribute('aria-label', describe(item));
  if (nearWindow) nearWindow.observe(thumb);
  else loadThumb(img);
  if (item.kind === 'video') {
    thumb.append(el('span', { className: 'badge', textContent: item.duration ? `▶ ${clock(item.duration)}` : '▶ Video' }));
  }
  const li = el('li', {}, thumb, el('p', { className: 'name', textContent: item.name, dir: 'auto' }));
  if (item.meta?.prompt) li.append(el('p', { className: 'prompt quiet', textContent: item.meta.prompt, dir: 'auto', title: item.meta.prompt }));
  li.item = item;
  li.dataset.key = `${item.name}\n${item.modified}\n${item.meta?.prompt ?? ''}`;
  return li;
}

/**
 * The gallery, a page at a time as the user scrolls (or presses "Show more"),
 * sorted and searched by the server. Each page goes on from the server's
 * cursor after the last card shown; a new version of the gallery, or a new
 * run of the server, asks again for everything up to that card, so the page
 * keeps what it showed and where it was. Cards that did not change are kept.
 */
const gallery = (() => {
  const MAX_PAGE = 200;
  let items = [];
  let total = 0;
  let version = null;
  // The cursor after the last card shown, and whether any follow it.
  let next = null;
  let more = false;
  // One look at a time, in the order asked.
  let line = Promise.resolve();
  let shownAgain = null;
  let nextPage = null;

  const ask = (extra) => api('GET', `/api/gallery?${new URLSearchParams({ sort: $('sort').value, q: $('search').value.trim(), ...extra })}`);

  function render() {
    const list = $('gallery');
    const old = new Map([...list.children].filter((li) => li.item).map((li) => [li.dataset.key, li]));
    const cards = items.map((item) => {
      const key = `${item.name}\n${item.modified}\n${item.meta?.prompt ?? ''}`;
      const li = old.get(key);
      if (li) {
        li.item = item;
        return li;
      }
      return galleryItem(item);
    });
    const keep = new Set(cards);
    const hadFocus = list.contains(document.activeElement) ? document.activeElement.closest('li') : null;
    const focusIndex = hadFocus ? [...list.children].indexOf(hadFocus) : -1;
    for (const li of [...list.children]) if (!keep.has(li)) li.remove();
    cards.forEach((li, n) => {
      if (list.children[n] !== li) list.insertBefore(li, list.children[n] ?? null);
    });
    if (!items.length) {
      const searching = $('search').value.trim() !== '';
      list.append(el('li', { className: 'quiet empty', textContent: searching ? 'Nothing in the gallery matches the search.' : 'The image folder has no images or videos yet.' }));
    }
    // A card that went away (deleted, renamed) hands the keyboard to its neighbour.
    if (hadFocus && !document.contains(hadFocus)) {
      const near = list.children[Math.min(focusIndex, list.children.length - 1)];
      (near?.querySelector('button') ?? $('gallery-title')).focus();
    }
    const searching = $('search').value.trim() !== '';
    $('gallery-count').textContent = items.length === 0 ? '' : searching ? `${total} found` : `${items.length} of ${total}`;
    $('gallery-more').hidden = !more;
  }

  function took(page, shown) {
    items = shown;
    total = page.total;
    version = page.version;
    next = page.next;
    more = page.more;
    render();
    viewer.refreshed(items);
  }

  // The first page, or every card shown so far, afresh.
  async function fetchShown() {
    try {
      if (items.length === 0 || next === null) {
        const page = await ask({ limit: PAGE_SIZE });
        return took(page, page.items);
      }
      const through = next;
      let page = await ask({ limit: MAX_PAGE, through });
      let shown = page.items;
      while (page.more && page.items.length === MAX_PAGE) {
        page = await ask({ limit: MAX_PAGE, after: page.next, through });
        shown = shown.concat(page.items);
      }
      return took(page, shown);
    } catch (err) {
      return report(err);
    }
  }

  async function fetchNext() {
    try {
      const page = await ask({ limit: PAGE_SIZE, ...(next ? { after: next } : {}) });
      const known = new Set(items.map((item) => item.name));
      took(page, items.concat(page.items.filter((item) => !known.has(item.name))));
    } catch (err) {
      report(err);
    }
  }

  // A call while a look waits to start is answered by that look, so that
  // what the caller awaits shows what it changed.
  function load() {
    shownAgain ??= line = line.then(() => {
      shownAgain = null;
      return fetchShown();
    });
    return shownAgain;
  }

  function fromTheStart() {
    next = null;
    return load();
  }

  function showMore() {
    if (!more || !online) return null;
    nextPage ??= line = line.then(fetchNext).finally(() => { nextPage = null; });
    return nextPage;
  }

  // More is loaded when the end of the list comes near.
  if ('IntersectionObserver' in window) {
    new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting)) showMore();
    }, { rootMargin: '400px' }).observe($('gallery-end'));
  }
  $('gallery-more').addEventListener('click', () => {
    const count = items.length;
    showMore()?.then(() => $('gallery').children[count]?.querySelector('button')?.focus());
  });
  let searchTimer = null;
  $('search').addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(fromTheStart, 250);
  });
  $('sort').addEventListener('change', fromTheStart);

  return {
    items: () => items,
    hasMore: () => more,
    more: showMore,
    load,
    /** The server's gallery version; null: look again whatever it is. */
    versionIs(latest) {
      if (latest === null || latest !== version) load();
    },
    /** A new run of the server: its versions count afresh. */
    anew() {
      version = null;
    },
  };
})();

// ---- The viewer ----

const viewer = (() => {
  let viewing = null;
  let touchX = null;

  function facts(item) {
    const meta = item.meta ?? {};
    const rows = [];
    const row = (name, value, props = {}) => rows.push(el('dt', { textContent: name }), el('dd', { textContent: value, ...props }));
    if (meta.prompt) row('Prompt', meta.prompt, { dir: 'auto', className: 'prompt-text' });
    const kind = item.kind === 'video' ? `Video${item.duration ? `, ${clock(item.duration)}` : ''}` : 'Image';
    row('Kind', kind);
    if (meta.width && meta.height) row('Size', `${meta.width} × ${meta.height}`);
    if (meta.seed !== undefined) row('Seed', String(meta.seed));
    if (meta.generator) row('Generator', meta.generator);
    row('Saved', new Date(meta.made ?? item.modified).toLocaleString());
    row('File', bytes(item.size));
    if (!meta.prompt) rows.push(el('dd', { className: 'quiet', textContent: 'How this was made is not recorded.' }));
    $('viewer-meta').replaceChildren(...rows);
    $('viewer-again').hidden = !meta.prompt;
  }

  function show(item) {
    viewing = item;
    let media;
    const still = reducedMotion.matches;
    if (isAnimatedPng(item)) {
      media = el('img', { src: fileUrl(item, { still }), alt: item.meta?.prompt ?? item.name, className: 'video' });
    } else if (item.kind === 'video') {
      media = el('video', { src: fileUrl(item), controls: true, autoplay: !still, loop: true, playsInline: true, className: 'video' });
      media.setAttribute('aria-label', item.meta?.prompt ?? item.name);
    } else {
      media = el('img', { src: fileUrl(item), alt: item.meta?.prompt ?? item.name });
    }
    $('viewer-name').textContent = item.name;
    $('viewer-play').hidden = !isAnimatedPng(item);
    $('viewer-play').textContent = still ? 'Play' : 'Pause';
    $('viewer-body').replaceChildren(media);
    $('viewer-download').href = fileUrl(item, { download: true });
    $('viewer-download').setAttribute('aria-label', `Download ${item.name}`);
    facts(item);
    const items = gallery.items();
    const at = items.findIndex((one) => one.name === item.name);
    $('viewer-prev').disabled = at <= 0;
    $('viewer-next').disabled = at < 0 || (at >= items.length - 1 && !gallery.hasMore());
    if (!$('viewer').open) $('viewer').showModal();
  }

  async function step(by) {
    let items = gallery.items();
    const at = items.findIndex((one) => one.name === viewing?.name);
    if (at < 0) return;
    if (at + by >= items.length && gallery.hasMore()) {
      await gallery.more();
      items = gallery.items();
    }
    const next = items[at + by];
    if (next) show(next);
  }

  function cardOf(name) {
    return [...$('gallery').children].find((li) => li.item?.name === name)?.querySelector('button');
  }

  // Back on the card of the picture last seen, not the one first opened.
  function close() {
    const name = viewing?.name;
    $('viewer').close();
    (cardOf(name) ?? $('gallery-title')).focus();
  }

  async function rename() {
    const item = viewing;
    const wanted = prompt(`New name for “${item.name}”:`, item.name);
    if (wanted === null || !wanted.trim() || wanted === item.name) return;
    const { name } = await api('POST', `/api/gallery/${encodeURIComponent(item.name)}/rename`, { name: wanted });
    viewing = { ...item, name };
    $('viewer-name').textContent = name;
    $('viewer-download').href = fileUrl(viewing, { download: true });
    announce(`Renamed to ${name}.`);
    await gallery.load();
  }

  async function remove() {
    const item = viewing;
    const url = `/api/gallery/${encodeURIComponent(item.name)}`;
    const { trash } = await api('GET', `${url}/trashable`);
    const question = trash
      ? `Move “${item.name}” to the Trash?`
      : `“${item.name}” can't be moved to the Trash. Delete it permanently? This can't be undone.`;
    if (!confirm(question)) return;
    const items = gallery.items();
    const at = items.findIndex((one) => one.name === item.name);
    await api('DELETE', trash ? url : `${url}?permanent=1`);
    announce(trash ? `Moved ${item.name} to the Trash.` : `Deleted ${item.name}.`);
    await gallery.load();
    // The next picture takes its place, and the keyboard stays on Delete.
    const left = gallery.items();
    const next = left[Math.min(at, left.length - 1)];
    if (next) {
      show(next);
      $('viewer-delete').focus();
    } else {
      $('viewer').close();
      $('gallery-title').focus();
    }
  }

  function useAgain() {
    const meta = viewing.meta;
    $('prompt').value = meta.prompt;
    const radio = document.querySelector(`input[name=kind][value=${meta.kind === 'video' ? 'video' : 'image'}]`);
    radio.checked = true;
    fillSizes();
    const size = `${meta.width}x${meta.height}`;
    if ([...$('size').options].some((option) => option.value === size)) $('size').value = size;
    $('seed').value = meta.seed ?? '';
    $('seed').setCustomValidity('');
    $('viewer').close();
    // After the key that pressed the button has been handled, or Enter would
    // land in the prompt as a new line.
    setTimeout(() => $('prompt').focus(), 0);
    announce('The form holds the prompt, kind, size and seed of this picture.');
  }

  $('viewer-close').addEventListener('click', close);
  $('viewer-prev').addEventListener('click', () => step(-1));
  $('viewer-next').addEventListener('click', () => step(1));
  $('viewer-rename').addEventListener('click', () => rename().catch(report));
  $('viewer-delete').addEventListener('click', () => remove().catch(report));
  $('viewer-again').addEventListener('click', useAgain);
  $('viewer-play').addEventListener('click', () => {
    const playing = $('viewer-play').textContent === 'Pause';
    $('viewer-body').querySelector('img').src = fileUrl(viewing, { still: playing });
    $('viewer-play').textContent = playing ? 'Play' : 'Pause';
  });
  // A click beside the picture (on the backdrop or the empty frame) closes it.
  $('viewer').addEventListener('click', (event) => {
    if (event.target === $('viewer') || event.target === $('viewer-body')) close();
  });
  $('viewer').addEventListener('cancel', (event) => {
    event.preventDefault();
    close();
  });
  $('viewer').addEventListener('keydown', (event) => {
    // A video's own controls and the text fields use the arrow keys.
    if (['VIDEO', 'INPUT', 'TEXTAREA'].includes(event.target.tagName)) return;
    if (event.key === 'ArrowLeft') step(document.dir === 'rtl' ? 1 : -1);
    if (event.key === 'ArrowRight') step(document.dir === 'rtl' ? -1 : 1);
  });
  // A swipe steps to the next or previous picture.
  $('viewer-body').addEventListener('touchstart', (event) => { touchX = event.touches[0].clientX; }, { passive: true });
  $('viewer-body').addEventListener('touchend', (event) => {
    if (touchX === null) return;
    const dx = event.changedTouches[0].clientX - touchX;
    touchX = null;
    if (Math.abs(dx) > 50) step(dx < 0 ? 1 : -1);
  });
  $('viewer').addEventListener('close', () => {
    $('viewer-body').replaceChildren();
    viewing = null;
  });

  return {
    show,
    /** The gallery changed: the picture shown follows its new facts. */
    refreshed(items) {
      if (!viewing) return;
      const fresh = items.find((one) => one.name === viewing.name);
      if (fresh && fresh.modified === viewing.modified) {
        viewing = fresh;
        facts(fresh);
      }
    },
  };
})();

$('gallery').addEventListener('click', (event) => {
  const thumb = event.target.closest('.thumb');
  if (thumb) viewer.show(thumb.closest('li').item);
});

// ---- The form ----

// The Make button stays enabled while its request is on its way (a disabled
// button loses the keyboard): a second press meanwhile is not a second job.
let making = false;
$('make').addEventListener('submit', async (event) => {
  event.preventDefault();
  if (!online || making) return;
  const form = new FormData(event.target);
  making = true;
  try {
    const { job } = await api('POST', '/api/jobs', {
      prompt: form.get('prompt'), kind: form.get('kind'), size: form.get('size'), seed: form.get('seed').trim() || null,
    });
    announce(`Added ${quote(job.prompt)} to the queue.`, 'added');
  } catch (err) {
    report(err);
  } finally {
    making = false;
  }
});
$('make').addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
    event.preventDefault();
    $('make').requestSubmit();
  }
});
$('seed').addEventListener('input', () => {
  const text = $('seed').value.trim();
  const fine = !text || (/^\d{1,10}$/.test(text) && Number(text) <= SEED_MAX);
  $('seed').setCustomValidity(fine ? '' : SEED_RULE);
});
for (const radio of document.querySelectorAll('input[name=kind]')) radio.addEventListener('change', fillSizes);
$('size').addEventListener('change', () => {
  chosenSizes[kindNow()] = $('size').value;
  try {
    localStorage.setItem('quillmere.sizes', JSON.stringify(chosenSizes));
  } catch {
    // Remembered for this visit only.
  }
});

const jobsCall = (url) => () => api('POST', url).catch(report);
$('resume-all').addEventListener('click', () => jobsCall('/api/jobs/resume')().then(() => $('queue-title').focus()));
$('discard-all').addEventListener('click', () => jobsCall('/api/jobs/discard')().then(() => $('queue-title').focus()));
$('cancel-all').addEventListener('click', () => {
  const count = $('queue').children.length;
  if (confirm(`Cancel all ${count} jobs that are being made or waiting?`)) jobsCall('/api/jobs/cancel')().then(() => $('queue-title').focus());
});
$('clear-finished').addEventListener('click', () => jobsCall('/api/jobs/clear')().then(() => $('queue-title').focus()));

for (const node of document.querySelectorAll('[data-needs-server]')) setUsable(node, false);
$('prompt').focus();
connection.start();

// ---- A picture named by the address ----

// "#open=NAME", as the launcher's notifications open the page, shows that
// picture in the viewer, on arrival or when the address changes to it; the
// address is put back, so the same picture can be asked for again.
async function openFromAddress() {
  const match = /^#open=(.+)$/.exec(location.hash);
  if (!match) return;
  history.replaceState(null, '', location.pathname + location.search);
  let name;
  try {
    name = decodeURIComponent(match[1]);
  } catch {
    return;
  }
  await gallery.load();
  let item = gallery.items().find((one) => one.name === name);
  if (!item) {
    const found = await api('GET', `/api/gallery?${new URLSearchParams({ q: name })}`).catch(() => null);
    item = found?.items.find((one) => one.name === name);
  }
  if (item) viewer.show(item);
}
window.addEventListener('hashchange', openFromAddress);
openFromAddress();
