// The page: send prompts, follow the queue, and look after the image folder.
const $ = (id) => document.getElementById(id);
const ACTIVE = new Set(['queued', 'running', 'cancelling']);
const SHOWN_FINISHED = 6;

let sizes = { image: [], video: [] };
let galleryKey = null;
let pollTimer = null;
const knownEnded = new Set();

async function api(method, url, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(url, init);
  const data = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(data.error || `The server answered with status ${res.status}.`);
  return data;
}

function report(err) {
  alert(err.message);
}

function el(tag, props = {}, ...children) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

const fileUrl = (item, download) => `/files/${encodeURIComponent(item.name)}?${download ? 'download=1' : `v=${item.modified}`}`;

function fillSizes() {
  const kind = document.querySelector('input[name=kind]:checked').value;
  $('size').replaceChildren(...sizes[kind].map((size) => el('option', { value: size, textContent: size.replace('x', ' × ') })));
}

async function loadStatus() {
  const status = await api('GET', '/api/status');
  sizes = status.sizes;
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
    const words = { queued: 'Waiting', done: `Saved as ${job.file}`, cancelled: 'Cancelled' };
    state = el('span', { className: 'state', textContent: words[job.state] });
  }
  const actions = el('div');
  if (job.state === 'queued' || job.state === 'running') {
    const cancel = el('button', { type: 'button', textContent: 'Cancel' });
    cancel.setAttribute('aria-label', `Cancel “${job.prompt}”`);
    cancel.addEventListener('click', () => api('POST', `/api/jobs/${job.id}/cancel`).then(refreshJobs, report));
    actions.append(cancel);
  }
  return el('li', {}, what, state, actions);
}

function showJobs(jobs) {
  const active = jobs.filter((job) => ACTIVE.has(job.state));
  const ended = jobs.filter((job) => !ACTIVE.has(job.state));
  const firstLook = pollTimer === null;
  let newFiles = false;
  for (const job of ended) {
    if (knownEnded.has(job.id)) continue;
    knownEnded.add(job.id);
    if (firstLook) continue;
    if (job.state === 'done') newFiles = true;
    if (job.state === 'failed') alert(`“${job.prompt}” couldn't be made. ${job.error}`);
  }
  const shown = [...active, ...ended.slice(0, SHOWN_FINISHED)];
  $('queue').replaceChildren(...shown.map(jobLine));
  $('queue-empty').hidden = shown.length > 0;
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
  clearTimeout(pollTimer);
  let busy = false;
  try {
    busy = showJobs((await api('GET', '/api/jobs')).jobs);
  } catch (err) {
    report(err);
  }
  jobsBusy = false;
  pollTimer = busy ? setTimeout(refreshJobs, 500) : 0;
  if (jobsAgain) {
    jobsAgain = false;
    refreshJobs();
  }
}

function galleryItem(item) {
  const media = item.kind === 'video'
    ? el('video', { src: fileUrl(item), muted: true, loop: true, playsInline: true, preload: 'metadata' })
    : el('img', { src: fileUrl(item), alt: '', loading: 'lazy', decoding: 'async' });
  const thumb = el('button', { type: 'button', className: 'thumb' }, media);
  thumb.dataset.action = 'open';
  thumb.setAttribute('aria-label', `Open ${item.name} full size`);
  const button = (action, text) => {
    const b = el('button', { type: 'button', textContent: text });
    b.dataset.action = action;
    b.setAttribute('aria-label', `${text} ${item.name}`);
    return b;
  };
  const download = el('a', { href: fileUrl(item, true), textContent: 'Download' });
  download.setAttribute('aria-label', `Download ${item.name}`);
  const li = el('li', {}, thumb, el('p', { className: 'name', textContent: item.name }),
    el('div', { className: 'actions' }, button('open', 'Open'), download, button('rename', 'Rename'), button('delete', 'Delete')));
  li.item = item;
  return li;
}

async function refreshGallery() {
  try {
    const { items } = await api('GET', '/api/gallery');
    const key = JSON.stringify(items.map((item) => [item.name, item.modified]));
    if (key === galleryKey) return;
    galleryKey = key;
    $('gallery').replaceChildren(...items.map(galleryItem));
    if (!items.length) $('gallery').append(el('li', { className: 'quiet', textContent: 'The image folder has no images or videos yet.' }));
  } catch (err) {
    report(err);
  }
}

function openViewer(item) {
  const media = item.kind === 'video'
    ? el('video', { src: fileUrl(item), controls: true, autoplay: true, loop: true, playsInline: true })
    : el('img', { src: fileUrl(item), alt: item.name });
  $('viewer-body').replaceChildren(el('p', { className: 'name', textContent: item.name }), media);
  $('viewer').showModal();
}

async function galleryAction(action, item) {
  const url = `/api/gallery/${encodeURIComponent(item.name)}`;
  if (action === 'open') return openViewer(item);
  if (action === 'delete') {
    if (!confirm(`Delete “${item.name}” from the image folder?`)) return;
    await api('DELETE', url);
  }
  if (action === 'rename') {
    const wanted = prompt(`New name for “${item.name}”:`, item.name);
    if (wanted === null || !wanted.trim() || wanted === item.name) return;
    await api('POST', `${url}/rename`, { name: wanted });
  }
  await refreshGallery();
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

for (const radio of document.querySelectorAll('input[name=kind]')) radio.addEventListener('change', fillSizes);
$('viewer-close').addEventListener('click', () => $('viewer').close());
$('viewer').addEventListener('close', () => $('viewer-body').replaceChildren());
// Files the user adds or removes in the folder show up on return to the window.
window.addEventListener('focus', refreshGallery);
document.addEventListener('visibilitychange', () => { if (!document.hidden) refreshGallery(); });

loadStatus().then(() => Promise.all([refreshJobs(), refreshGallery()]), report);
