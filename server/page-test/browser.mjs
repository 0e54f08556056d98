// Debian's Chromium and Firefox ESR, headless, driven through puppeteer-core
// (Chromium over its DevTools protocol, Firefox over WebDriver BiDi); axe-core
// put into pages to check them.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import puppeteer from 'puppeteer-core';

const require = createRequire(import.meta.url);
export const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
export const CHROMIUM = process.env.QUILLMERE_CHROMIUM || '/usr/bin/chromium';
export const FIREFOX = process.env.QUILLMERE_FIREFOX || '/usr/bin/firefox-esr';

// This machine's network is closed: nothing but the page's own server is asked.
const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'];
const FIREFOX_PREFS = {
  'app.update.enabled': false, 'browser.safebrowsing.malware.enabled': false, 'browser.safebrowsing.phishing.enabled': false,
  'datareporting.policy.dataSubmissionEnabled': false, 'extensions.update.enabled': false, 'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false, 'browser.newtabpage.enabled': false, 'toolkit.telemetry.enabled': false,
};

/**
 * Starts the browser ('chromium' or 'firefox') with a fresh profile; close()
 * ends it and removes the profile.
 */
export async function launch(name = 'chromium') {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), `quillmere-${name}-`));
  const browser = await puppeteer.launch(name === 'firefox'
    ? { browser: 'firefox', executablePath: FIREFOX, headless: true, userDataDir: profile, extraPrefsFirefox: FIREFOX_PREFS, protocolTimeout: 30_000 }
    : { executablePath: CHROMIUM, headless: true, userDataDir: profile, args: CHROMIUM_ARGS, protocolTimeout: 30_000 });
  return {
    name,
    browser,
    async close() {
      await browser.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * axe-core's findings on the page as it is now (all of WCAG 2.x A and AA
 * and the best practices), as short lines: rule, impact, where.
 */
export async function axeViolations(page, { exclude = [] } = {}) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE);
  const results = await page.evaluate(async (excluded) => {
    const found = await window.axe.run({ exclude: excluded.map((selector) => [selector]) }, { resultTypes: ['violations'] });
    return found.violations.map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
  }, exclude);
  return results;
}

/**
 * Shows the page in the light or dark scheme. Chromium emulates the media
 * feature; Firefox over BiDi cannot, so its page's own dark rules are switched
 * on or off, and the form controls told the scheme.
 */
export async function setScheme(page, name, scheme) {
  if (name === 'chromium') return page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
  return page.evaluate((dark) => {
    window.quillmereDarkRules ??= [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
      .filter((rule) => rule instanceof CSSMediaRule && rule.media.mediaText.includes('prefers-color-scheme: dark'));
    for (const rule of window.quillmereDarkRules) rule.media.mediaText = dark ? 'all' : 'not all';
    document.documentElement.style.colorScheme = dark ? 'dark' : 'light';
  }, scheme === 'dark');
}
