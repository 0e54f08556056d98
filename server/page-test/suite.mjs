// The page in a real browser, Debian's Chromium or Firefox ESR, headless,
// driven through puppeteer-core, against the product server started as the launcher starts
// it, with the fake generator for running and failed jobs. Failures in sight,
// focus after each action, the offline and return cycle, and axe-core's
// findings in every state, light and dark, wide and phone-narrow.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { FAKE_GENERATOR, sleep, startServer, tempDir, test, waitFor } from '../test/helpers.mjs';
import { axeViolations, launch, setScheme } from './browser.mjs';

const WIDE = { width: 1440, height: 900 };
const PHONE = { width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 1 };
// The same width for a page already open: a change of isMobile would reload it.
const NARROW = { width: 390, height: 844 };
let browser;
// The browser the tests run in: 'chromium' or 'firefox'.
let name;
const chromiumOnly = () => name === 'chromium';

/** A fresh page on a server: its requests, console errors and dialogs are recorded. */
async function openPage(t, server, { viewport = WIDE, scheme = 'light', answers = [] } = {}) {
  const context = await browser.browser.createBrowserContext();
  t.after(() => context.close().catch(() => {}));
  const page = await context.newPage();
  await page.setViewport(viewport);
  const requests = [];
  const errors = [];
  const dialogs = [];
  page.on('request', (req) => requests.push(req.url().replace(server.origin, '')));
  page.on('pageerror', (err) => errors.push(err.message));
  page.on('dialog', async (dialog) => {
    dialogs.push(`${dialog.type()}: ${dialog.message()}`);
    const answer = answers.shift();
    if (answer === false) await dialog.dismiss();
    else await dialog.accept(typeof answer === 'string' ? answer : undefined);
  });
  await page.goto(`${server.origin}/demo`, { waitUntil: 'load' });
  await setScheme(page, name, scheme);
  await page.waitForSelector('#make-button:not([disabled])');
  return { page, requests, errors, dialogs };
}

// A button pressed from the keyboard, as a keyboard user would.
async function press(page, selector) {
  await page.focus(selector);
  await page.keyboard.press('Enter');
}

const text = (page, selector) => page.$eval(selector, (node) => node.textContent);
const visible = (page, selector) => page.$eval(selector, (node) => !node.closest('[hidden]') && node.getClientRects().length > 0).catch(() => false);
const focused = (page) => page.evaluate(() => {
  const node = document.activeElement;
  return node ? `${node.tagName.toLowerCase()}${node.id ? `#${node.id}` : ''} ${node.getAttribute('aria-label') ?? node.textContent.trim()}` : null;
});

async function expectNoViolations(page, what, schemes = ['light', 'dark']) {
  for (const scheme of schemes) {
    await setScheme(page, name, scheme);
    assert.deepEqual(await axeViolations(page), [], `${what}, ${scheme}`);
  }
  await setScheme(page, name, 'light');
}

// Light and dark, wide and phone-narrow; the page is left wide and light.
async function expectNoViolationsAnywhere(page, what) {
  for (const viewport of [WIDE, NARROW]) {
    await page.setViewport(viewport);
    await expectNoViolations(page, `${what} at ${viewport.width} px`);
  }
  await page.setViewport(WIDE);
}

async function makeFromForm(page, prompt, { kind = 'image', seed = '', keyboard = false } = {}) {
  await page.$eval('#prompt', (node) => { node.value = ''; });
  await page.type('#prompt', prompt);
  await page.click(`input[name=kind][value=${kind}]`);
  await page.$eval('#seed', (node, value) => { node.value = value; }, seed);
  if (keyboard) await press(page, '#make-button');
  else await page.click('#make-button');
}

// Everything the live region says from now on, in order (said(page) reads it).
async function listen(page) {
  await page.evaluate(() => {
    window.said = [];
    const region = document.querySelector('#announce');
    new MutationObserver(() => {
      if (region.textContent) window.said.push(region.textContent);
    }).observe(region, { childList: true, characterData: true, subtree: true });
  });
}
const said = (page) => page.evaluate(() => window.said);

// Where the last line of a text sits in its box: 'left', 'right' (within 2 px
// of that side and not the other) or 'between'.
const textSide = (page, selector) => page.$eval(selector, (node) => {
  const range = document.createRange();
  range.selectNodeContents(node);
  const rects = [...range.getClientRects()];
  const lastTop = Math.max(...rects.map((r) => r.top));
  const line = rects.filter((r) => Math.abs(r.top - lastTop) < 2);
  const [textLeft, textRight] = [Math.min(...line.map((r) => r.left)), Math.max(...line.map((r) => r.right))];
  const box = node.getBoundingClientRect();
  const style = getComputedStyle(node);
  const atLeft = Math.abs(textLeft - box.left - parseFloat(style.paddingLeft)) <= 2;
  const atRight = Math.abs(box.right - parseFloat(style.paddingRight) - textRight) <= 2;
  return atLeft && !atRight ? 'left' : atRight && !atLeft ? 'right' : 'between';
});

function addPictures(dir, count, { from = 0 } = {}) {
  // A tiny PNG each, with the times apart so the order is known.
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGM8IRfFwMDAxMDAwMDAAAAPmAFE4knAJgAAAABJRU5ErkJggg==', 'base64');
  for (let n = from; n < from + count; n++) {
    const file = path.join(dir, `picture-${String(n).padStart(3, '0')}.png`);
    fs.writeFileSync(file, png);
    fs.utimesSync(file, 1_000_000 + n, 1_000_000 + n);
  }
}

/** Every test of the page, in one browser, shared by the file's tests. */
export function pageTests(browserName) {
  name = browserName;
  before(async () => {
    browser = await launch(name);
  });
  after(async () => {
    await browser?.close();
  });


  test('the empty page and the help page have no axe findings, light and dark, wide and phone-narrow', async (t) => {
    const server = await startServer(t);
    for (const viewport of [WIDE, PHONE]) {
      const { page, errors } = await openPage(t, server, { viewport });
      await page.waitForFunction(() => document.querySelector('#gallery .empty'));
      await expectNoViolations(page, `/demo empty at ${viewport.width}`);
      if (viewport === WIDE) {
        // Help opens beside the page; its Back closes it again, leaving one page.
        const [help] = await Promise.all([new Promise((resolve) => page.once('popup', resolve)), page.click('header a[href="/help"]')]);
        await help.waitForSelector('#back');
        await help.click('#back');
        await waitFor(() => help.isClosed());
      }
      await page.goto(`${server.origin}/help`, { waitUntil: 'load' });
      await expectNoViolations(page, `/help at ${viewport.width}`);
      // The command box scrolls by keyboard: it takes focus.
      assert.equal(await page.$eval('pre', (node) => node.tabIndex), 0);
      await page.goto(`${server.origin}/nowhere`, { waitUntil: 'load' });
      assert.match(await text(page, 'h2'), /nothing at this address/);
      assert.equal(await page.$eval('a[href="/demo"]', (node) => node.textContent), 'Go to Quillmere');
      await expectNoViolations(page, `the not-found page at ${viewport.width}`, ['light']);
      if (viewport === PHONE) {
        await page.goto(`${server.origin}/demo`, { waitUntil: 'load' });
        await page.waitForSelector('#make-button:not([disabled])');
        const small = await page.$$eval('button, select, input, summary, a', (nodes) => nodes
          .filter((node) => node.getClientRects().length > 0 && node.type !== 'radio')
          .filter((node) => node.getBoundingClientRect().height < 44)
          .map((node) => node.id || node.textContent.trim() || node.outerHTML.slice(0, 60)));
        assert.deepEqual(small, [], 'controls under 44 px at 390 px');
      }
      assert.deepEqual(errors, []);
    }
  });

  test('a failed job stays in sight with the generator\'s error, is announced, and can be retried and dismissed', async (t) => {
    const record = path.join(tempDir(t), 'record');
    const server = await startServer(t, { H3_BIN: FAKE_GENERATOR, FAKE_RECORD: record });
    const { page, errors } = await openPage(t, server);
    await makeFromForm(page, 'fail with a long prompt that goes on and on', { seed: '7' });
    await page.waitForSelector('#failed-box:not([hidden]) li');
    assert.match(await text(page, '#failed li'), /Failed: The image generator failed with exit status 3: not enough memory/);
    await page.waitForFunction(() => /didn't work: The image generator failed/.test(document.querySelector('#announce').textContent));
    assert.equal(await page.$eval('#announce', (node) => node.getAttribute('role')), 'status');
    await expectNoViolationsAnywhere(page, 'a failed job');

    // Retry by keyboard: the same prompt and seed again, and the keyboard stays in the list.
    await page.focus('#failed li button');
    assert.match(await focused(page), /Retry “fail with/);
    await page.keyboard.press('Enter');
    await waitFor(async () => fs.readFileSync(record, 'utf8').trim().split('\n').filter((line) => line.includes('"args"')).length === 2);
    assert.match(fs.readFileSync(record, 'utf8').trim().split('\n').pop(), /--seed=7/);
    // The failure in sight is not among the finished too; the one retried is.
    await page.waitForFunction(() => document.querySelectorAll('#failed li').length === 1 && document.querySelector('#finished-count').textContent === 'Finished · 1');
    assert.notEqual(await page.$eval('#failed li', (node) => node.dataset.job), await page.$eval('#finished li', (node) => node.dataset.job));
    assert.match(await focused(page), /^(button.*“fail with|h2#queue-title)/);

    // Dismissed, it leaves the failures for the finished list.
    await page.click('#failed li button[aria-label^="Dismiss"]');
    await page.waitForSelector('#failed-box[hidden]', { hidden: true });
    await waitFor(async () => (await page.$eval('#failed-box', (node) => node.hidden)));
    assert.match(await focused(page), /h2#queue-title Queue/);
    await page.click('#finished-count');
    assert.equal((await page.$$('#finished li')).length, 2);
    await expectNoViolations(page, 'the finished list open');
    assert.deepEqual(errors, []);
  });

  test('running jobs: progress, Cancel all, and what was made is announced', async (t) => {
    const record = path.join(tempDir(t), 'record');
    const server = await startServer(t, { H3_BIN: FAKE_GENERATOR, FAKE_RECORD: record });
    const { page, dialogs, errors } = await openPage(t, server, { answers: [true] });
    // Make from the keyboard: the keyboard stays on Make.
    await makeFromForm(page, 'hang on', { seed: '1', keyboard: true });
    await page.waitForFunction(() => document.querySelectorAll('#queue li').length === 1);
    assert.equal(await focused(page), 'button#make-button Make');
    await makeFromForm(page, 'ok then', { seed: '2' });
    await page.waitForFunction(() => document.querySelectorAll('#queue li').length === 2 && document.querySelector('#queue progress'));
    assert.equal(await visible(page, '#cancel-all'), true);
    await expectNoViolations(page, 'a running and a waiting job');
    await page.setViewport(NARROW);
    await expectNoViolations(page, 'running, at 390 px');
    // The prompt is not cut to a few letters at phone width.
    const width = await page.$eval('#queue li strong', (node) => node.getBoundingClientRect().width);
    assert.ok(width > 300, `${width}`);
    await page.setViewport(WIDE);

    // Many ending at once are said once, in one short line.
    for (let n = 0; n < 4; n++) await server.makeJob({ prompt: `ok more ${n}`, kind: 'image', size: '64x64' });
    await page.waitForFunction(() => document.querySelectorAll('#queue li').length === 6);
    await listen(page);
    await page.click('#cancel-all');
    await page.waitForFunction(() => document.querySelectorAll('#queue li').length === 0);
    assert.match(dialogs.join('\n'), /confirm: Cancel all 6 jobs/);
    await page.waitForFunction(() => window.said.length > 0);
    await sleep(1000);
    assert.deepEqual(await said(page), ['6 cancelled.']);

    await makeFromForm(page, 'ok fine', { seed: '3' });
    await page.waitForFunction(() => /Made “ok fine”, saved as ok-fine-s3\.png/.test(document.querySelector('#announce').textContent));
    await page.waitForFunction(() => [...document.querySelectorAll('#gallery .name')].some((node) => node.textContent === 'ok-fine-s3.png'));
    assert.deepEqual(errors, []);
  });

  test('interrupted jobs: Resume keeps the keyboard in the list; the state has no axe findings', async (t) => {
    const first = await startServer(t);
    for (const prompt of ['one', 'two', 'three']) await first.makeJob({ prompt, kind: 'video', size: '1024x1024' });
    first.child.kill('SIGTERM');
    await first.exited;
    const server = await startServer(t, {}, { root: first.root });
    const { page, errors } = await openPage(t, server);
    await page.waitForFunction(() => document.querySelectorAll('#interrupted li').length === 3);
    await expectNoViolationsAnywhere(page, 'interrupted jobs');
    await page.focus('#interrupted li:nth-child(2) button');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#interrupted li').length === 2);
    await waitFor(async () => /^button Resume “three”/.test(await focused(page)), { seen: () => 'focus' });
    await page.click('#discard-all');
    await page.waitForSelector('#interrupted-box', { hidden: true });
    assert.match(await focused(page), /h2#queue-title/);
    await page.click('#cancel-all').catch(() => {});
    assert.deepEqual(errors, []);
  });

  test('the gallery: thumbnails in pages, one tab stop a card, search, and the viewer with its facts and focus', async (t) => {
    const server = await startServer(t);
    addPictures(server.outputDir, 60);
    const made = await server.jobEnded((await server.makeJob({ prompt: 'مرحبا بالعالم!', kind: 'image', size: '512x512', seed: 11 })).id);
    const { page, requests, errors, dialogs } = await openPage(t, server, { answers: ['renamed', true] });
    await page.waitForFunction(() => document.querySelectorAll('#gallery li').length === 24);
    await waitFor(() => requests.some((url) => url.startsWith('/thumbs/')));
    assert.ok(!requests.some((url) => url.startsWith('/files/')), 'no full-size file for the gallery');
    // One tab stop a card.
    const stops = await page.$$eval('#gallery li', (cards) => cards.map((card) => card.querySelectorAll('button, a, input, [tabindex]').length));
    assert.ok(stops.every((n) => n === 1), JSON.stringify(stops));
    // The name and prompt read right to left where they are.
    assert.equal(await page.$eval('#gallery li .prompt', (node) => node.dir), 'auto');
    // More as the end comes near.
    await page.evaluate(() => document.querySelector('#gallery-end').scrollIntoView());
    await page.waitForFunction(() => document.querySelectorAll('#gallery li').length === 48);
    await page.evaluate(() => window.scrollTo(0, 0));

    await page.type('#search', 'مرحبا');
    await page.waitForFunction(() => document.querySelectorAll('#gallery li').length === 1);
    await page.focus('#gallery .thumb');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#viewer[open]');
    assert.equal(await text(page, '#viewer-name'), made.file);
    assert.match(await text(page, '#viewer-meta'), /Promptمرحبا بالعالم!.*Size512 × 512Seed11Generatorbuilt-in/);
    await expectNoViolationsAnywhere(page, 'the viewer open');
    await press(page, '#viewer-again');
    assert.equal(await page.$eval('#prompt', (node) => node.value), 'مرحبا بالعالم!');
    assert.equal(await page.$eval('#seed', (node) => node.value), '11');
    assert.equal(await page.$eval('#size', (node) => node.value), '512x512');
    await waitFor(async () => /textarea#prompt/.test(await focused(page)));

    // Step with the keys; Escape goes back to the card of the picture last seen.
    await page.$eval('#search', (node) => { node.value = ''; node.dispatchEvent(new Event('input')); });
    await page.waitForFunction(() => document.querySelectorAll('#gallery li').length === 24);
    await page.click('#gallery li:nth-child(2) .thumb');
    await page.waitForSelector('#viewer[open]');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.querySelector('#viewer-name').textContent === 'picture-057.png');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#viewer:not([open])');
    assert.equal(await focused(page), 'button Open picture-057.png');

    // Rename and delete keep the keyboard where the user acted.
    await page.keyboard.press('Enter');
    await page.waitForSelector('#viewer[open]');
    await press(page, '#viewer-rename');
    await page.waitForFunction(() => document.querySelector('#viewer-name').textContent === 'renamed.png');
    assert.match(await focused(page), /button#viewer-rename/);
    await press(page, '#viewer-delete');
    // A wait that does not end says what the page and the server showed.
    let shownName = '';
    await waitFor(async () => {
      shownName = await text(page, '#viewer-name');
      return shownName !== 'renamed.png';
    }, { seen: () => JSON.stringify({ shownName, dialogs, errors, log: server.log().slice(-1500) }) });
    assert.match(await focused(page), /button#viewer-delete/);
    assert.ok(!fs.existsSync(path.join(server.outputDir, 'renamed.png')));
    assert.deepEqual(errors, []);
  });

  test('offline: what was shown stays, controls say why they are off, a countdown and Retry now; a returned server is seen within 2 s', async (t) => {
    const first = await startServer(t);
    addPictures(first.outputDir, 3);
    const { page, errors, requests } = await openPage(t, first);
    await page.waitForFunction(() => document.querySelectorAll('#gallery li').length === 3
      && [...document.querySelectorAll('#gallery img')].every((img) => img.src && img.complete));
    // Everything once: the gallery's list and the icon are not asked twice.
    // (Firefox may ask for the icon later, or not at all in a fresh context.)
    assert.deepEqual(requests.filter((url) => url.startsWith('/api/gallery')), ['/api/gallery?sort=new&q=&limit=24']);
    assert.ok(requests.filter((url) => url.startsWith('/icons/')).length <= 1);
    // Idle, nothing is asked: changes come pushed.
    const before = requests.length;
    await sleep(2500);
    // Firefox's one look at the icon may come only now: a first ask, not a repeat.
    const iconAsked = requests.slice(0, before).some((url) => url.startsWith('/icons/'));
    assert.deepEqual(requests.slice(before).filter((url) => iconAsked || !url.startsWith('/icons/')), []);
    assert.ok(requests.filter((url) => url.startsWith('/icons/')).length <= 1);

    await listen(page);
    await page.focus('#make-button');
    first.child.kill('SIGTERM');
    await first.exited;
    await page.waitForSelector('#offline:not([hidden])');
    // The countdown is seen, not said every second.
    assert.equal(await page.$eval('#offline-text', (node) => node.closest('[aria-live], [role=status], [role=alert], [role=log]')), null);
    await page.focus('#retry-now');
    assert.match(await text(page, '#offline-text'), /can't be reached .* Trying again in \d s…|Trying again now/);
    assert.equal(await page.$eval('#make-button', (node) => node.disabled && node.title), 'Unavailable while the Quillmere server can\'t be reached.');
    assert.equal((await page.$$('#gallery li')).length, 3);
    assert.equal(await visible(page, '#retry-now'), true);
    await expectNoViolationsAnywhere(page, 'offline');

    const back = await startServer(t, { PORT: String(first.port) }, { root: first.root });
    const started = Date.now();
    await page.waitForSelector('#offline', { hidden: true, timeout: 5000 });
    const seconds = (Date.now() - started) / 1000;
    assert.ok(seconds < 2.5, `${seconds} s to notice the server again`);
    await page.waitForSelector('#make-button:not([disabled])');
    assert.equal((await page.$$('#gallery li')).length, 3);
    assert.ok(back.log().includes('listening'));
    // The keyboard is back where it was, and each change was said once.
    assert.equal(await focused(page), 'button#make-button Make');
    await sleep(600);
    assert.deepEqual(await said(page), ['The Quillmere server can\'t be reached (it may be restarting).', 'The Quillmere server is back.']);
    assert.deepEqual(errors, []);
  });

  test('the gallery goes on a page at a time, and keeps its cards and place across a restart of the server', async (t) => {
    const first = await startServer(t);
    addPictures(first.outputDir, 60);
    const { page, requests, errors } = await openPage(t, first);
    await page.waitForFunction(() => document.querySelectorAll('#gallery li').length === 24);
    // "Show more" (or the end of the list coming near, as the keyboard takes
    // the list down to the button) asks for one page after the last card shown.
    await press(page, '#gallery-more');
    const pages = () => requests.filter((url) => url.startsWith('/api/gallery'));
    const cards = () => page.$$eval('#gallery li', (nodes) => nodes.map((node) => node.item.name));
    let shown = await waitFor(async () => {
      const names = await cards();
      return names.length >= 48 && names.length === Math.min(60, 24 * pages().length) && names;
    }, { seen: () => JSON.stringify(pages()) });
    pages().slice(1).forEach((url, n) => assert.match(url, new RegExp(`[?&]limit=24&after=\\d+%2F${shown[24 * (n + 1) - 1]}$`)));
    assert.equal(await text(page, '#gallery-count'), `${shown.length} of 60`);
    const card = await page.$('#gallery li:nth-child(40)');

    first.child.kill('SIGTERM');
    await first.exited;
    await page.waitForSelector('#offline:not([hidden])');
    addPictures(first.outputDir, 1, { from: 60 });
    const back = await startServer(t, { PORT: String(first.port) }, { root: first.root });
    await page.waitForSelector('#offline', { hidden: true, timeout: 5000 });
    // Everything shown is asked for again, up to the last card: the new picture too.
    const before = shown;
    shown = await waitFor(async () => {
      const names = await cards();
      return names.length === before.length + 1 && names;
    });
    assert.deepEqual(shown, ['picture-060.png', ...before]);
    assert.match(pages().at(-1), new RegExp(`[?&]limit=200&through=\\d+%2F${before.at(-1)}$`));
    assert.equal(await card.evaluate((node) => node.isConnected && node.item.name), 'picture-020.png');
    assert.equal(await text(page, '#gallery-count'), `${shown.length} of 61`);
    assert.deepEqual(errors, []);
    // Stopped before the first server's folders go, which it may still be writing thumbnails into.
    back.child.kill('SIGTERM');
    await back.exited;
  });

  test('at phone width: the viewer\'s buttons are in reach with a video shown, and right-to-left text reads from the right', async (t) => {
    const server = await startServer(t);
    const video = await server.jobEnded((await server.makeJob({ prompt: 'قطة على السطح في الليل', kind: 'video', size: '384x384', seed: 2 })).id);
    await server.jobEnded((await server.makeJob({ prompt: 'a fox in the snow', kind: 'image', size: '64x64', seed: 3 })).id);
    const { page, errors } = await openPage(t, server, { viewport: PHONE });
    await page.waitForFunction(() => document.querySelectorAll('#gallery li .prompt').length === 2);
    await page.click('#finished-count');
    const sides = [];
    for (const selector of ['#gallery li:nth-child(1) .prompt', '#gallery li:nth-child(2) .prompt', '#gallery li:nth-child(2) .name',
      '#finished li:nth-child(1) .what strong', '#finished li:nth-child(2) .what strong']) sides.push(await textSide(page, selector));
    assert.deepEqual(sides, ['left', 'right', 'right', 'left', 'right']);

    await page.click('#gallery li:nth-child(2) .thumb');
    await page.waitForSelector('#viewer[open]');
    assert.equal(await text(page, '#viewer-name'), video.file);
    const box = (selector) => page.$eval(selector, (node) => {
      const r = node.getBoundingClientRect();
      return { top: Math.round(r.top), bottom: Math.round(r.bottom), left: r.left, right: r.right };
    });
    // Previous, Next, Play and Close on one row.
    const row = await Promise.all(['#viewer-prev', '#viewer-next', '#viewer-play', '#viewer-close'].map(box));
    assert.ok(row.every((one) => one.top === row[0].top), JSON.stringify(row));
    // Download's word in the middle of its box, as on the buttons beside it.
    const download = await page.$eval('#viewer-download', (node) => {
      const range = document.createRange();
      range.selectNodeContents(node);
      const [word, frame] = [range.getBoundingClientRect(), node.getBoundingClientRect()];
      return Math.abs((word.top + word.bottom) / 2 - (frame.top + frame.bottom) / 2);
    });
    assert.ok(download <= 2, `Download's word ${download} px off the middle`);
    // Delete can be scrolled to and pressed.
    await page.$eval('#viewer-delete', (node) => node.scrollIntoView({ block: 'nearest' }));
    assert.equal(await page.$eval('#viewer-delete', (node) => {
      const r = node.getBoundingClientRect();
      return r.bottom <= window.innerHeight && document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2) === node;
    }), true);
    await expectNoViolations(page, 'the viewer with a video at phone width');
    assert.deepEqual(errors, []);
  });

  test('a hidden page holds no connection and asks nothing', async (t) => {
    const server = await startServer(t);
    const { page, requests } = await openPage(t, server);
    if (chromiumOnly()) {
      const cdp = await page.createCDPSession();
      await cdp.send('Emulation.setFocusEmulationEnabled', { enabled: false });
    }
    // Another tab in front hides this one.
    const other = await page.browserContext().newPage();
    await other.bringToFront();
    await page.waitForFunction(() => document.hidden, { timeout: 5000 }).catch(() => {});
    const hidden = await page.evaluate(() => document.hidden);
    if (!hidden) {
      t.diagnostic('headless Chromium did not hide the tab; the visibility change is sent by hand');
      await page.evaluate(() => {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
        document.dispatchEvent(new Event('visibilitychange'));
      });
    }
    const count = requests.length;
    await server.makeJob({ prompt: 'made while hidden', kind: 'image', size: '64x64', seed: 1 });
    await sleep(1500);
    assert.deepEqual(requests.slice(count), []);
    if (!hidden) {
      await page.evaluate(() => {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
        document.dispatchEvent(new Event('visibilitychange'));
      });
    } else {
      await page.bringToFront();
    }
    await page.waitForFunction(() => [...document.querySelectorAll('#gallery .name')].some((node) => node.textContent === 'made-while-hidden-s1.png'));
  });

  test('a job the server cannot keep is refused, and the page says why', async (t) => {
    const server = await startServer(t);
    const { page, dialogs, errors } = await openPage(t, server);
    // The next save of the queue finds its disk full.
    fs.symlinkSync('/dev/full', path.join(server.root, `queue.json.${server.child.pid}.tmp`));
    await makeFromForm(page, 'not kept', { seed: '1' });
    await waitFor(() => dialogs.length > 0, { seen: () => dialogs });
    assert.deepEqual(dialogs, [`alert: Not enough space to keep this job: the disk that holds ${server.root} is full.`]);
    assert.equal(await page.$$eval('#queue li', (items) => items.length), 0);
    assert.deepEqual(errors, []);
  });
}
