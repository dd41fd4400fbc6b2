// The whole product for browser tests, every part real: a database on the test run's
// PostgreSQL cluster, the OpenID Connect provider of tests/oidc, the Quorvel stand-in, the
// config listener with the systemd stand-in (which runs wg-quick with wireguard-go), and
// `serve`; then Debian's Chromium driven by playwright-core.
//
// Paths come from the environment, as CTest sets them:
//   WENDAL_EXECUTABLE        wendal-vpn-server
//   WENDAL_SYSTEMD_STANDIN   the systemd stand-in
//   WENDAL_TEST_PG_STATE     state directory of the run's PostgreSQL cluster (its "url")
//   WENDAL_BROWSER_ARTEFACTS where screenshots and process logs go
//   CHROMIUM                 the browser; default /usr/bin/chromium
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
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

export const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => { server.listen(0, '127.0.0.1', resolve); });
  const { port } = server.address();
  await new Promise((resolve) => { server.close(resolve); });
  return port;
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
    this.log = path.join(artefacts, 'logs', `${name}.log`);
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
  execFileSync('psql', [url, '-v', 'ON_ERROR_STOP=1', '-qAtc', sql], { stdio: ['ignore', 'pipe', 'pipe'] });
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
export async function startStack() {
  const executable = required('WENDAL_EXECUTABLE');
  const standin = required('WENDAL_SYSTEMD_STANDIN');
  const clusterUrl = fs.readFileSync(path.join(required('WENDAL_TEST_PG_STATE'), 'url'), 'utf8').trim();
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
  return page;
}

// The provider's own login form, as the demo user.
export async function signInAtProvider(page, provider) {
  await page.waitForURL((url) => url.origin === provider.issuer);
  await page.fill('#username', provider.username);
  await page.fill('#password', provider.password);
  await page.click('#submit');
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

// A call of the management API with the token the signed-in page holds.
export async function api(page, method, address) {
  return page.evaluate(async ([verb, target]) => {
    const token = localStorage.getItem('/wendal/api/access-token');
    const res = await fetch(target, { method: verb, headers: { Authorization: `Bearer ${token}` } });
    return { status: res.status, text: await res.text() };
  }, [method, address]);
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
