// The whole product for browser tests, every part real: a database on the test run's
// PostgreSQL cluster, the OpenID Connect provider of tests/oidc, the Quorvel stand-in, the
// config listener with the systemd stand-in (which runs wg-quick with wireguard-go), and
// `serve`; then Debian's Chromium driven by playwright-core.
//
// Paths come from the environment, as CTest sets them:
//   WENDAL_EXECUTABLE        wendal-vpn-server
//   WENDAL_SYSTEMD_STANDIN   the systemd stand-in
//   WENDAL_TEST_PG_STATE     state directory of the run's PostgreSQL cluster (its "socket-url":
//                            the tests run in network namespaces of their own, see
//                            in-own-network)
//   WENDAL_BROWSER_ARTEFACTS where screenshots and process logs go
//   CHROMIUM                 the browser; default /usr/bin/chromium
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { afterEach } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must be set (CTest sets it)`);
  return value;
}

export const artefacts = process.env.WENDAL_BROWSER_ARTEFACTS || path.join(os.tmpdir(), 'wendal-browser-artefacts');

// CTest runs the test files side by side: each keeps its processes' logs in a folder named
// after it, so that one never truncates or reads another's (the Quorvel stand-in's address
// is read from its log).
const logs = path.join(artefacts, 'logs', path.basename(process.argv[1] ?? 'node', '.mjs'));

export const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// A port the kernel has free now, and claimed by a file of its name in the folder every
// test program shares (see freePort in tests/support/process.cpp), so that tests side by
// side are never handed the same one; a claim holds for ten minutes.
export async function freePort() {
  const claims = path.join(os.tmpdir(), 'wendal-test-ports');
  fs.mkdirSync(claims, { recursive: true });
  for (let attempt = 0; attempt < 1000; attempt += 1) {
    const server = net.createServer();
    await new Promise((resolve) => { server.listen(0, '127.0.0.1', resolve); });
    const { port } = server.address();
    await new Promise((resolve) => { server.close(resolve); });
    const claim = path.join(claims, String(port));
    try {
      if (Date.now() - fs.statSync(claim).mtimeMs > 600000) fs.rmSync(claim, { force: true });
    } catch {
      // not claimed
    }
    try {
      fs.closeSync(fs.openSync(claim, 'wx'));
      return port;
    } catch {
      // claimed by another test: the next one
    }
  }
  throw new Error('no free port that no other test holds');
}

function accepts(target) {
  return new Promise((resolve) => {
    const socket = net.connect(target);
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// One child process with its output in a log file under the artefacts.
export class Child {
  constructor(name, command, args, options = {}) {
    this.name = name;
    this.log = path.join(logs, `${name}.log`);
    fs.mkdirSync(path.dirname(this.log), { recursive: true });
    const out = fs.openSync(this.log, 'w');
    this.exited = false;
    this.process = spawn(command, args, { ...options, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    this.process.on('exit', () => { this.exited = true; });
  }

  output() { return fs.readFileSync(this.log, 'utf8'); }

  async waitFor(ready, what) {
    for (let i = 0; i < 600; i += 1) {
      if (await ready()) return;
      if (this.exited) throw new Error(`${this.name} ended before ${what}:\n${this.output()}`);
      await sleep(100);
    }
    throw new Error(`${this.name}: no ${what} within 60 seconds:\n${this.output()}`);
  }

  async stop() {
    if (this.exited) return;
    const ended = new Promise((resolve) => { this.process.once('exit', resolve); });
    this.process.kill('SIGTERM');
    await Promise.race([ended, sleep(5000)]);
    if (!this.exited) this.process.kill('SIGKILL');
  }
}

function psql(url, sql) {
  return execFileSync('psql', [url, '-v', 'ON_ERROR_STOP=1', '-qAtc', sql], { stdio: ['ignore', 'pipe', 'pipe'] })
    .toString();
}

// A statement on the stack's database, for records in numbers no form would be used for;
// gives psql's unaligned output.
export function stackSql(stack, sql) {
  return psql(stack.databaseUrl, sql);
}

function databaseUrl(clusterUrl, name) {
  const url = new URL(clusterUrl);
  url.pathname = `/${name}`;
  return url.toString();
}

// The OpenID Connect provider of tests/oidc with its state (CA included) in stateDir; the
// browser front end at the given origins may sign in with it.
export async function startProvider(stateDir, frontendOrigins) {
  const child = new Child('oidc-provider', process.execPath, [path.join(root, 'tests/oidc/provider.mjs')], {
    env: {
      ...process.env,
      TEST_OIDC_STATE: stateDir,
      TEST_OIDC_HOST: '127.0.0.1',
      TEST_OIDC_FRONTEND_ORIGINS: frontendOrigins.join(','),
    },
  });
  const settingsFile = path.join(stateDir, 'provider.json');
  try {
    await child.waitFor(() => fs.existsSync(settingsFile), 'readiness');
  } catch (error) {
    await child.stop();
    throw error;
  }
  return { child, settings: JSON.parse(fs.readFileSync(settingsFile, 'utf8')) };
}

// Starts everything; stop() ends it again and takes down the WireGuard devices it made.
// serveEnvironment: more settings for `serve` (STATUS_REFRESH_SECONDS, say).
export async function startStack({ serveEnvironment = {} } = {}) {
  const executable = required('WENDAL_EXECUTABLE');
  const standin = required('WENDAL_SYSTEMD_STANDIN');
  const clusterUrl = fs.readFileSync(path.join(required('WENDAL_TEST_PG_STATE'), 'socket-url'), 'utf8').trim();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'wendal-browser-'));
  fs.mkdirSync(path.join(work, 'test'));
  const children = [];
  const stack = { work, children };

  stack.stop = async () => {
    for (const child of [...children].reverse()) await child.stop();
    for (const file of fs.readdirSync(path.join(work, 'test'))) {
      if (!file.endsWith('.conf')) continue;
      try {
        execFileSync('wg-quick', ['down', path.join(work, 'test', file)], { stdio: 'ignore' });
      } catch {
        // not up
      }
    }
    if (stack.databaseName) {
      try {
        psql(clusterUrl, `drop database if exists ${stack.databaseName} with (force)`);
      } catch {
        // the cluster may be gone already
      }
    }
    fs.rmSync(work, { recursive: true, force: true });
  };

  try {
    stack.databaseName = `wendal_browser_${process.pid}_${crypto.randomBytes(3).toString('hex')}`;
    psql(clusterUrl, `create database ${stack.databaseName}`);
    stack.databaseUrl = databaseUrl(clusterUrl, stack.databaseName);

    const webPort = await freePort();
    stack.base = `http://127.0.0.1:${webPort}`;

    const provider = await startProvider(path.join(work, 'oidc'), [stack.base, `http://localhost:${webPort}`]);
    children.push(provider.child);
    stack.provider = provider.settings;

    const quorvelRecord = path.join(work, 'quorvel-requests.log');
    const quorvel = new Child('quorvel-standin', process.execPath, [path.join(root, 'tests/standin/quorvel.mjs')], {
      env: { ...process.env, QUORVEL_STANDIN_RECORD: quorvelRecord },
    });
    children.push(quorvel);
    await quorvel.waitFor(() => /QUORVEL_STANDIN_READY (\S+)/.test(quorvel.output()), 'readiness');
    stack.quorvelUrl = quorvel.output().match(/QUORVEL_STANDIN_READY (\S+)/)[1];
    stack.quorvelRequests = () => (fs.existsSync(quorvelRecord) ? fs.readFileSync(quorvelRecord, 'utf8') : '');

    const socket = path.join(work, 'systemd.sock');
    const systemd = new Child('systemd-standin', standin,
      ['--socket', socket, '--record', path.join(work, 'systemd-calls.log'), '--config-dir', path.join(work, 'test')]);
    children.push(systemd);
    await systemd.waitFor(() => accepts({ path: socket }), 'its socket');

    const configPort = await freePort();
    const shared = {
      DATABASE_URL: stack.databaseUrl,
      CONFIG_ADDRESS: `127.0.0.1:${configPort}`,
      CONFIG_TOKEN: crypto.randomBytes(18).toString('base64url'),
    };
    const base = { ...process.env };
    delete base.ENV;
    const config = new Child('config', executable, ['config'], {
      cwd: work,
      env: { ...base, ...shared, ENV: 'dev', WENDAL_SYSTEMD_ADDRESS: `unix:path=${socket}` },
    });
    children.push(config);
    await config.waitFor(() => accepts({ host: '127.0.0.1', port: configPort }), 'listening');

    const serve = new Child('serve', executable, ['serve'], {
      cwd: work,
      env: {
        ...base,
        ...shared,
        LISTEN_ADDRESS: `127.0.0.1:${webPort}`,
        OIDC_DOMAIN: stack.provider.domain,
        OIDC_SERVER_CLIENT_ID: stack.provider.serverClientId,
        OIDC_SERVER_CLIENT_SECRET: stack.provider.serverClientSecret,
        OIDC_FRONTEND_CLIENT_ID: stack.provider.frontendClientId,
        SSL_CERT_FILE: stack.provider.caFile,
        QUORVEL_SERVER: stack.quorvelUrl,
        QUORVEL_SERVER_ACCESS_TOKEN: crypto.randomBytes(18).toString('base64url'),
        ...serveEnvironment,
      },
    });
    children.push(serve);
    await serve.waitFor(() => accepts({ host: '127.0.0.1', port: webPort }), 'listening');
  } catch (error) {
    await stack.stop();
    throw error;
  }
  return stack;
}

// Every launch runs on a fresh temporary profile (user-data directory) that playwright
// makes and removes.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--ignore-certificate-errors',
    ],
  });
}

// A fresh browser context (no storage, no provider session) in the given language.
export async function newPage(browser, locale = 'en-US') {
  const context = await browser.newContext({ locale, colorScheme: 'light', viewport: { width: 1600, height: 1000 } });
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  openPages.add(page);
  page.once('close', () => openPages.delete(page));
  // What the page said, for a failure's message: its console, its errors, failed requests.
  page.wendalEvents = [];
  const keep = (line) => { page.wendalEvents.push(line); page.wendalEvents.splice(0, page.wendalEvents.length - 30); };
  page.on('console', (message) => keep(`console.${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => keep(`page error: ${error.message}`));
  page.on('requestfailed', (request) => keep(`request failed: ${request.method()} ${request.url()} ${request.failure()?.errorText}`));
  return page;
}

// After a test that failed, where each page stands and what it said: a locator's time-out
// names only what it waited for. (Node before 20 does not tell a test's result here.)
const openPages = new Set();
afterEach(async (t) => {
  if (t.passed !== false) return;
  for (const page of openPages) console.log(`page at ${await pageState(page)}`);
});

// Where the page stands and what it said, for a failure's message.
export async function pageState(page) {
  const text = await page.locator('body').innerText({ timeout: 1000 }).catch(() => '');
  return `${page.url()}\n  shows: ${text.slice(0, 500).replace(/\s+/g, ' ')}\n  ${(page.wendalEvents ?? []).join('\n  ')}`;
}

// Signs in at the provider's form and waits until the app shows the landing address.
// When the sign-in gets stuck, the error says where the page stands and what it said.
export async function signInAtProvider(page, provider, landing) {
  await page.waitForURL((url) => url.origin === provider.issuer);
  await page.fill('#username', provider.username);
  await page.fill('#password', provider.password);
  await page.click('#submit');
  try {
    await page.waitForURL((url) => url.origin !== provider.issuer);
  } catch (error) {
    throw new Error(`the sign-in stayed at the provider: ${await pageState(page)}`, { cause: error });
  }
  try {
    await page.waitForURL(landing);
  } catch (error) {
    throw new Error(`the sign-in did not arrive at ${landing}: ${await pageState(page)}`, { cause: error });
  }
}

// Screenshots of what the page shows now, in the light and the dark scheme.
export async function screenshots(page, name) {
  const dir = path.join(artefacts, 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    await page.evaluate(() => new Promise((resolve) => { requestAnimationFrame(() => requestAnimationFrame(resolve)); }));
    await page.screenshot({ path: path.join(dir, `${name}-${colorScheme}.png`), fullPage: true });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

// A call of the management API with the token the signed-in page holds; body, when given,
// goes as JSON.
export async function api(page, method, address, body) {
  return page.evaluate(async ([verb, target, data]) => {
    const token = localStorage.getItem('/wendal/api/access-token');
    const headers = { Authorization: `Bearer ${token}` };
    if (data !== null) headers['Content-Type'] = 'application/json';
    const res = await fetch(target, { method: verb, headers, body: data === null ? undefined : JSON.stringify(data) });
    return { status: res.status, text: await res.text() };
  }, [method, address, body ?? null]);
}

// WireGuard device state through `wg show`.
export function devicePublicKey(iface) {
  try {
    return execFileSync('wg', ['show', iface, 'public-key'], { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim();
  } catch {
    return '';
  }
}

export function devicePeers(iface) {
  try {
    const out = execFileSync('wg', ['show', iface, 'allowed-ips'], { stdio: ['ignore', 'pipe', 'ignore'] }).toString();
    return Object.fromEntries(out.trim().split('\n').filter(Boolean).map((line) => {
      const [key, ...ips] = line.split(/\s+/);
      return [key, ips.join(' ')];
    }));
  } catch {
    return {};
  }
}

export function publicKeyOf(privateKey) {
  return execFileSync('wg', ['pubkey'], { input: `${privateKey}\n` }).toString().trim();
}

export async function eventually(check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// axe-core's findings on what the page shows now, in the light and the dark scheme: the
// serious and critical ones, as "rule: target" lines (empty when there are none).
const axeSource = path.join(here, 'node_modules', 'axe-core', 'axe.min.js');

export async function accessibilityFindings(page) {
  const found = [];
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    if (!(await page.evaluate(() => Boolean(window.axe)))) await page.addScriptTag({ path: axeSource });
    // Colours fade in 0.3 s when the scheme changes; they are measured at their end.
    await page.evaluate(() => {
      for (const animation of document.getAnimations()) {
        if (animation instanceof CSSTransition) animation.finish();
      }
    });
    const violations = await page.evaluate(async () => (await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
    })).violations.map(({ id, impact, nodes }) => ({
      id, impact, targets: nodes.map((n) => `${n.target.join(' ')} ${n.any[0]?.message ?? ''}`.trim()),
    })));
    for (const { id, impact, targets } of violations) {
      if (impact !== 'serious' && impact !== 'critical') continue;
      for (const target of targets) found.push(`${colorScheme} ${id} (${impact}): ${target}`);
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  return found;
}

// Screenshots at a phone's, a small laptop's and a desktop's size, in both schemes; the
// viewport is set back afterwards.
export const screenSizes = { phone: { width: 390, height: 844 }, laptop: { width: 1280, height: 720 },
  desktop: { width: 1440, height: 900 } };

export async function screenshotsAtSizes(page, name) {
  const before = page.viewportSize();
  for (const [size, viewport] of Object.entries(screenSizes)) {
    await page.setViewportSize(viewport);
    await screenshots(page, `${name}-${size}`);
  }
  await page.setViewportSize(before);
}

// Text contrast where axe-core cannot tell it (text over the background picture): for each
// visible element matching the selector, its text colour against the pixels behind it as
// the screen shows them with the text hidden, taking the background pixel that is closest
// to the text in luminance (the 5th percentile). Gives [{ text, ratio }] for the scheme now
// emulated.
export async function textContrasts(page, selector) {
  const results = [];
  const elements = await page.locator(selector).all();
  for (const element of elements) {
    if (!(await element.isVisible())) continue;
    const outer = await element.boundingBox();
    if (!outer || outer.width < 1 || outer.height < 1) continue;
    const { text, color, inset } = await element.evaluate((el) => {
      const style = getComputedStyle(el);
      const shown = style.color;
      const inset = Math.max(...['Top', 'Right', 'Bottom', 'Left'].map((side) => parseFloat(style[`border${side}Width`]) || 0));
      el.dataset.contrastColor = el.style.color;
      el.style.transition = 'none';
      el.style.setProperty('color', 'transparent', 'important');
      return { text: el.textContent.trim(), color: shown, inset };
    });
    // Inside the border: a border is no ground for the text.
    const box = { x: outer.x + inset, y: outer.y + inset, width: outer.width - 2 * inset, height: outer.height - 2 * inset };
    await page.evaluate(() => new Promise((resolve) => { requestAnimationFrame(() => requestAnimationFrame(resolve)); }));
    const shot = await page.screenshot({ clip: box, animations: 'disabled' });
    await element.evaluate((el) => {
      el.style.color = el.dataset.contrastColor;
      el.style.transition = '';
      delete el.dataset.contrastColor;
    });
    const ratio = await page.evaluate(async ([png, textColor]) => {
      const image = new Image();
      image.src = `data:image/png;base64,${png}`;
      await image.decode();
      const canvas = new OffscreenCanvas(image.width, image.height);
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      const pixels = context.getImageData(0, 0, image.width, image.height).data;
      const channel = (value) => { const c = value / 255; return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
      const luminance = (r, g, b) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
      const [r, g, b, a = 1] = textColor.match(/[\d.]+/g).map(Number);
      const grounds = [];
      let sum = [0, 0, 0];
      for (let i = 0; i < pixels.length; i += 4) {
        grounds.push(luminance(pixels[i], pixels[i + 1], pixels[i + 2]));
        sum = [sum[0] + pixels[i], sum[1] + pixels[i + 1], sum[2] + pixels[i + 2]];
      }
      const count = grounds.length;
      // A translucent text colour is seen over the ground.
      const mean = sum.map((v) => v / count);
      const seen = luminance(r * a + mean[0] * (1 - a), g * a + mean[1] * (1 - a), b * a + mean[2] * (1 - a));
      grounds.sort((x, y) => Math.abs(x - seen) - Math.abs(y - seen));
      const ground = grounds[Math.floor(count * 0.05)];
      return (Math.max(seen, ground) + 0.05) / (Math.min(seen, ground) + 0.05);
    }, [shot.toString('base64'), color]);
    results.push({ text, ratio: Math.round(ratio * 100) / 100 });
  }
  return results;
}

// A tag for names, and an octet for networks, that no other test on this machine uses.
export function uniqueTag() {
  const tag = crypto.randomBytes(2).toString('hex');
  return { tag, octet: 100 + (parseInt(tag, 16) % 150) };
}
