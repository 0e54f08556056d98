// The page opened at a picture, as the launcher's notifications open it:
// "#open=NAME" in the address shows that picture in the viewer.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { startServer, test } from '../test/helpers.mjs';
import { launch } from './browser.mjs';

let chromium;
before(async () => {
  chromium = await launch();
});
after(async () => {
  await chromium?.close();
});

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGM8IRfFwMDAxMDAwMDAAAAPmAFE4knAJgAAAABJRU5ErkJggg==', 'base64');

test('#open=NAME shows that picture on arrival and when the address changes to it, however far back it is', async (t) => {
  const server = await startServer(t);
  // The one asked for first is older than a page of the gallery holds.
  for (let n = 0; n < 30; n++) {
    const file = path.join(server.outputDir, `picture-${String(n).padStart(3, '0')}.png`);
    fs.writeFileSync(file, PNG);
    fs.utimesSync(file, 1_000_000 + n, 1_000_000 + n);
  }
  fs.writeFileSync(path.join(server.outputDir, 'a fox & café.png'), PNG);
  const context = await chromium.browser.createBrowserContext();
  t.after(() => context.close().catch(() => {}));
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));

  await page.goto(`${server.origin}/demo#open=${encodeURIComponent('picture-001.png')}`, { waitUntil: 'load' });
  await page.waitForSelector('#viewer[open]');
  assert.equal(await page.$eval('#viewer-name', (node) => node.textContent), 'picture-001.png');
  assert.equal(await page.evaluate(() => location.hash), '', 'the address is put back');

  await page.keyboard.press('Escape');
  await page.waitForSelector('#viewer:not([open])');
  // The launcher sends the open page a new fragment: no load, the viewer opens.
  const loads = await page.evaluate(() => performance.getEntriesByType('navigation').length);
  await page.evaluate((name) => { location.hash = `open=${encodeURIComponent(name)}`; }, 'a fox & café.png');
  await page.waitForSelector('#viewer[open]');
  assert.equal(await page.$eval('#viewer-name', (node) => node.textContent), 'a fox & café.png');
  assert.equal(await page.evaluate(() => performance.getEntriesByType('navigation').length), loads);

  // A name that is not there, or not a name at all, leaves the page as it is.
  await page.keyboard.press('Escape');
  await page.waitForSelector('#viewer:not([open])');
  await page.evaluate(() => { location.hash = 'open=gone.png'; });
  await page.evaluate(() => { location.hash = 'open=%E0%A4%A'; });
  await page.waitForFunction(() => location.hash === '');
  assert.equal(await page.$eval('#viewer', (node) => node.open), false);
  assert.deepEqual(errors, []);
});
