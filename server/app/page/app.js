// The page: send prompts, follow the queue, and look after the image folder.
// It keeps up with the server on its own: when the server goes away (a
// restart, a change of folder) it says so, tries again, and on return shows
// everything afresh without a reload.
const $ = (id) => document.getElementById(id);
const ACTIVE = new Set(['queued', 'running', 'cancelling']);
const BUSY_POLL_MS = 500;
const IDLE_POLL_MS = 2000;
const RETRY_MS = [1000, 2000, 4000, 8000, 15000];
const SEED_MAX = 4294967295;
const SEED_RULE = `A seed is a whole number from 0 to ${SEED_MAX}; leave it empty for a random one.`;
const UNREACHABLE = 'The Quillmere server can\'t be reached right now. Try again in a moment.';

let status = null;
let galleryItems = [];
let galleryKey = null;
const knownDone = new Set();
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
  alert(err.message);
  if (err instanceof Unreachable) connection.lost();
}

function el(tag, props = {}, ...children) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

function button(text, label, onClick) {
  const b = el('button', { type: 'button', textContent: text });
  b.setAttribute('aria-label', label);
  if (onClick) b.addEventListener('click', onClick);
  return b;
}

const fileUrl = (item, { download = false, still = false } = {}) => `/files/${encodeURIComponent(item.name)}?${
  download ? 'download=1' : `v=${item.modified}${still ? '&still=1' : ''}`}`;
// An animated PNG (the built-in generator's videos) plays in an img element;
// other videos in a video element.
const isAnimatedPng = (item) => item.kind === 'video' && /\.png$/i.test(item.name);
const kindNow = () => document.querySelector('input[name=kind]:checked').value;

function clock(seconds) {
  const s = Math.max(1, Math.round(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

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

function jobLine(job) {
  const what = el('div', { className: 'what', title: job.prompt },
    el('strong', { textContent: job.prompt }), el('br'),
    el('span', { className: 'quiet', textContent: `${job.kind} · ${job.width} × ${job.height} · seed ${job.seed} · ${job.generator}` }));
  let state;
  if (job.state === 'running' || job.state === 'cancelling') {
    state = el('progress', { max: 1, value: job.progress });
    state.setAttribute('aria-label', `Progress of “${job.prompt}”`);
  } else if (job.state === 'failed') {
    state = el('span', { className: 'state failed', textContent: `Failed: ${job.error}` });
  } else {
    const saved = job.removed ? 'Saved, since deleted' : `Saved as ${job.file}`;
    const words = { queued: 'Waiting', done: saved, cancelled: 'Cancelled', interrupted: 'Interrupted' };
    state = el('span', { className: 'state', textContent: words[job.state] });
  }
  const actions = el('div', { className: 'actions' });
  const act = (action) => () => api('POST', `/api/jobs/${job.id}/${action}`).then(refreshJobs, report);
  if (job.state === 'queued' || job.state === 'running') actions.append(button('Cancel', `Cancel “${job.prompt}”`, act('cancel')));
  if (job.state === 'interrupted') {
    actions.append(button('Resume', `Resume “${job.prompt}”`, act('resume')), button('Discard', `Discard “${job.prompt}”`, act('discard')));
  }
  return el('li', {}, what, state, actions);
}

function showJobs(jobs) {
  const active = jobs.filter((job) => ACTIVE.has(job.state));
  const interrupted = jobs.filter((job) => job.state === 'interrupted');
  const ended = jobs.filter((job) => !ACTIVE.has(job.state) && job.state !== 'interrupted');
  let newFiles = false;
  for (const job of ended) {
    if (job.state !== 'done' || knownDone.has(job.id)) continue;
    knownDone.add(job.id);
    newFiles = true;
  }
  // The lists are drawn afresh; the keyboard stays on the same button, or
  // goes back to the prompt when that button has gone.
  const focused = document.activeElement;
  const focusKey = $('jobs').contains(focused) ? focused.getAttribute('aria-label') : null;
  $('queue').replaceChildren(...active.map(jobLine));
  $('interrupted').replaceChildren(...interrupted.map(jobLine));
  $('interrupted-box').hidden = interrupted.length === 0;
  $('finished').replaceChildren(...ended.map(jobLine));
  $('finished-count').textContent = `Finished · ${ended.length}`;
  $('finished-box').hidden = ended.length === 0;
  $('queue-empty').hidden = jobs.length > 0;
  if (focusKey) {
    const again = [...$('jobs').querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === focusKey && b.offsetParent);
    (again ?? $('prompt')).focus();
  }
  if (newFiles) refreshGallery();
  return active.length > 0;
}

// One look at the queue at a time; a call that comes meanwhile asks for one more.
let jobsBusy = false;
let jobsAgain = false;
async function refreshJobs() {
  if (jobsBusy) {
    jobsAgain = true;
    return;
  }
  jobsBusy = true;
  try {
    const { instance, jobs } = await api('GET', '/api/jobs');
    if (status && instance !== status.instance) {
      jobsBusy = false;
      return connection.restarted();
    }
    connection.busy(showJobs(jobs));
  } catch (err) {
    // Failures of the jobs themselves show on each job; this is the server gone.
    if (err instanceof Unreachable) connection.lost();
  }
  jobsBusy = false;
  if (jobsAgain) {
    jobsAgain = false;
    refreshJobs();
  }
}

/**
 * The link with the server: polls the queue (often while something is being
 * made, now and then otherwise, to see jobs added from elsewhere), and when
 * the server cannot be reached shows a lasting notice and tries again, less
 * and less often, until it answers.
 */
const connection = (() => {
  let timer = null;
  let failures = 0;
  let busy = false;
  let offline = false;
  const schedule = (ms, fn) => {
    clearTimeout(timer);
    timer = setTimeout(fn, ms);
  };
  async function reconnect() {
    try {
      status = await api('GET', '/api/status');
    } catch (err) {
      failures += 1;
      const wait = RETRY_MS[Math.min(failures - 1, RETRY_MS.length - 1)];
      $('offline').textContent = `The Quillmere server can't be reached (it may be restarting). Trying again in ${Math.round(wait / 1000)} s…`;
      $('offline').hidden = false;
      offline = true;
      return schedule(wait, reconnect);
    }
    failures = 0;
    offline = false;
    $('offline').hidden = true;
    knownDone.clear();
    galleryKey = null;
    showStatus();
    await Promise.all([refreshJobs(), refreshGallery()]);
  }
  return {
    start: reconnect,
    busy(isBusy) {
      busy = isBusy;
      if (!offline) schedule(busy ? BUSY_POLL_MS : IDLE_POLL_MS, refreshJobs);
    },
    lost() {
      if (!offline) {
        offline = true;
        schedule(0, reconnect);
      }
    },
    restarted() {
      offline = true;
      schedule(0, reconnect);
    },
  };
})();

function galleryItem(item) {
  let media;
  if (isAnimatedPng(item)) {
    media = el('img', { src: fileUrl(item, { still: true }), alt: '', loading: 'lazy', decoding: 'async' });
  } else if (item.kind === 'video') {
    media = el('video', { src: fileUrl(item), muted: true, loop: true, playsInline: true, preload: 'metadata' });
  } else {
    media = el('img', { src: fileUrl(item), alt: '', loading: 'lazy', decoding: 'async' });
  }
  const thumb = el('button', { type: 'button', className: 'thumb' }, media);
  thumb.dataset.action = 'open';
  thumb.setAttribute('aria-label', `Open ${item.name} full size`);
  if (item.kind === 'video') {
    const badge = el('span', { className: 'badge', textContent: item.duration ? `▶ ${clock(item.duration)}` : '▶ Video' });
    if (!item.duration && media.tagName === 'VIDEO') {
      media.addEventListener('loadedmetadata', () => { if (Number.isFinite(media.duration)) badge.textContent = `▶ ${clock(media.duration)}`; });
    }
    thumb.append(badge);
    // Plays while the pointer is on it.
    const play = () => (isAnimatedPng(item) ? (media.src = fileUrl(item)) : media.play().catch(() => {}));
    const stop = () => (isAnimatedPng(item) ? (media.src = fileUrl(item, { still: true })) : media.pause());
    thumb.addEventListener('mouseenter', play);
    thumb.addEventListener('mouseleave', stop);
  }
  const action = (name, text) => {
    const b = button(text, `${text} ${item.name}`);
    b.dataset.action = name;
    return b;
  };
  const download = el('a', { href: fileUrl(item, { download: true }), textContent: 'Download' });
  download.setAttribute('aria-label', `Download ${item.name}`);
  const li = el('li', {}, thumb, el('p', { className: 'name', textContent: item.name }),
    el('div', { className: 'actions' }, action('open', 'Open'), download, action('rename', 'Rename'), action('delete', 'Delete')));
  li.item = item;
  return li;
}

async function refreshGallery() {
  try {
    const { items } = await api('GET', '/api/gallery');
    const key = JSON.stringify(items.map((item) => [item.name, item.modified]));
    if (key === galleryKey) return;
    galleryKey = key;
    galleryItems = items;
    $('gallery').replaceChildren(...items.map(galleryItem));
    if (!items.length) $('gallery').append(el('li', { className: 'quiet empty', textContent: 'The image folder has no images or videos yet.' }));
  } catch (err) {
    if (err instanceof Unreachable) connection.lost();
    else alert(err.message);
  }
}

let viewing = null;
function openViewer(item) {
  viewing = item;
  let media;
  if (isAnimatedPng(item)) {
    media = el('img', { src: fileUrl(item), alt: item.name, className: 'video' });
  } else if (item.kind === 'video') {
    media = el('video', { src: fileUrl(item), controls: true, autoplay: true, loop: true, playsInline: true, className: 'video' });
  } else {
    media = el('img', { src: fileUrl(item), alt: item.name });
  }
  $('viewer-name').textContent = item.name;
  $('viewer-play').hidden = !isAnimatedPng(item);
  $('viewer-play').textContent = 'Pause';
  $('viewer-body').replaceChildren(media);
  if (!$('viewer').open) $('viewer').showModal();
}

function stepViewer(by) {
  const at = galleryItems.findIndex((item) => item.name === viewing?.name);
  const next = galleryItems[at + by];
  if (at >= 0 && next) openViewer(next);
}

async function deleteItem(item, url) {
  const { trash } = await api('GET', `${url}/trashable`);
  const question = trash
    ? `Move “${item.name}” to the Trash?`
    : `“${item.name}” can't be moved to the Trash. Delete it permanently? This can't be undone.`;
  if (!confirm(question)) return false;
  await api('DELETE', trash ? url : `${url}?permanent=1`);
  return true;
}

async function galleryAction(action, item) {
  const url = `/api/gallery/${encodeURIComponent(item.name)}`;
  if (action === 'open') return openViewer(item);
  if (action === 'delete' && !(await deleteItem(item, url))) return;
  if (action === 'rename') {
    const wanted = prompt(`New name for “${item.name}”:`, item.name);
    if (wanted === null || !wanted.trim() || wanted === item.name) return;
    await api('POST', `${url}/rename`, { name: wanted });
  }
  await Promise.all([refreshGallery(), refreshJobs()]);
}

$('gallery').addEventListener('click', (event) => {
  const target = event.target.closest('[data-action]');
  if (target) galleryAction(target.dataset.action, target.closest('li').item).catch(report);
});

$('make').addEventListener('submit', async (event) => {
  event.preventDefault();
  const form = new FormData(event.target);
  const submit = event.target.querySelector('button[type=submit]');
  submit.disabled = true;
  try {
    await api('POST', '/api/jobs', {
      prompt: form.get('prompt'), kind: form.get('kind'), size: form.get('size'), seed: form.get('seed').trim() || null,
    });
    refreshJobs();
  } catch (err) {
    report(err);
  } finally {
    submit.disabled = false;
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

const jobsCall = (url) => () => api('POST', url).then(refreshJobs, report);
$('resume-all').addEventListener('click', jobsCall('/api/jobs/resume'));
$('discard-all').addEventListener('click', jobsCall('/api/jobs/discard'));
$('clear-finished').addEventListener('click', (event) => {
  // Not a click on the summary: the list stays open or closed as it was.
  event.preventDefault();
  jobsCall('/api/jobs/clear')();
});

$('viewer-close').addEventListener('click', () => $('viewer').close());
$('viewer-play').addEventListener('click', () => {
  const playing = $('viewer-play').textContent === 'Pause';
  $('viewer-body').querySelector('img').src = fileUrl(viewing, { still: playing });
  $('viewer-play').textContent = playing ? 'Play' : 'Pause';
});
// A click beside the picture (on the backdrop or the empty frame) closes it.
$('viewer').addEventListener('click', (event) => {
  if (event.target === $('viewer') || event.target === $('viewer-body')) $('viewer').close();
});
$('viewer').addEventListener('keydown', (event) => {
  // A video's own controls seek with the arrow keys.
  if (event.target.tagName === 'VIDEO') return;
  if (event.key === 'ArrowLeft') stepViewer(-1);
  if (event.key === 'ArrowRight') stepViewer(1);
});
$('viewer').addEventListener('close', () => {
  $('viewer-body').replaceChildren();
  viewing = null;
});
// Files the user adds or removes in the folder show up on return to the window.
window.addEventListener('focus', refreshGallery);
document.addEventListener('visibilitychange', () => { if (!document.hidden) refreshGallery(); });

$('prompt').focus();
connection.start();
