// The peers' status in a real browser against the real product: the clients list's dot,
// last seen and transfer (and a refresh that changes them in place), the client page's
// connection and traffic chart, and the server page's drift, made by hand with `wg set` on
// the wireguard-go device and repaired from the page. The status route answers from the
// real agent; where exact times and byte counts are checked, the page's copy of that
// answer gets known values. The traffic route's answers are a fixture, so the chart's
// checks hold with or without stored history.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';

import {
  accessibilityFindings, api, devicePeers, eventually, launchBrowser, newPage, publicKeyOf, screenshots,
  signInAtProvider, startStack, uniqueTag,
} from './harness.mjs';

let stack;
let browser;
let page;
const { tag, octet } = uniqueTag();
const net = `10.${octet}.78`;
const iface = `wgs${tag}`;
const refreshSeconds = 2;
let server;
const clients = {};

const genkey = () => execFileSync('wg', ['genkey']).toString().trim();
const json = async (response) => {
  assert.ok(response.status < 300, response.text);
  return JSON.parse(response.text);
};

before(async () => {
  [stack, browser] = await Promise.all([
    startStack({ serveEnvironment: { STATUS_REFRESH_SECONDS: String(refreshSeconds) } }), launchBrowser()]);
  page = await newPage(browser);
  await page.goto(`${stack.base}/server/config`);
  await page.click('.wendal-login button.palvex-button.is--primary');
  await signInAtProvider(page, stack.provider, `${stack.base}/server/config`);

  const privateKey = genkey();
  server = await json(await api(page, 'POST', '/api/management/server', {
    name: `Status ${tag}`, endpoint: 'vpn.example.org', address: `${net}.1/24`,
    listenPort: 40000 + (parseInt(tag, 16) % 20000), wireguardInterface: iface, mtu: 1420, persistentKeepalive: 0,
    privateKey, publicKey: publicKeyOf(privateKey),
  }));
  for (const [name, host] of [['alpha', 2], ['beta', 3]]) {
    const key = genkey();
    clients[name] = await json(await api(page, 'POST', `/api/management/server/${server.id}/client`, {
      name, allocatedIp: `${net}.${host}/32`, allowedIp: '0.0.0.0/0', wendalServerId: server.id,
      privateKey: key, publicKey: publicKeyOf(key), presharedKey: '', enabled: true,
    }));
  }
  await eventually(() => Object.keys(devicePeers(iface)).length === 2, 'both peers on the device');
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

const isTraffic = (url) => /^\/api\/management\/server\/\d+\/client\/\d+\/traffic$/.test(url.pathname);
const statusLine = (name) => page.locator('.config-list-item', { hasText: name }).locator('.client-status');

test('the page carries STATUS_REFRESH_SECONDS from serve', async () => {
  assert.equal(await page.evaluate(() => window.wendalStatusRefreshSeconds), refreshSeconds);
});

test('the clients list says a client without a handshake was never seen and has moved nothing', async () => {
  await page.goto(`${stack.base}/client/config`);
  await page.locator('.config-list-item', { hasText: 'alpha' }).waitFor();
  await eventually(async () => (await statusLine('alpha').textContent()).includes('never'), 'the first status');
  const line = statusLine('alpha');
  assert.equal(await line.locator('.client-status__label').textContent(), 'Offline');
  assert.equal(await line.locator('.client-status__dot.is--offline').count(), 1);
  assert.match(await line.textContent(), /never seen: no handshake yet↓ 0 B↑ 0 B$/);
});

// The real answer with alpha online, its handshake two minutes back and counters that
// grow by a MiB at every refresh.
async function knownStatus(targetPage) {
  let round = 0;
  await targetPage.route('**/api/management/server/*/status', async (route) => {
    let response;
    let answer;
    try {
      response = await route.fetch();
      answer = await response.json();
    } catch {
      return; // the page went away meanwhile
    }
    round += 1;
    for (const client of answer.clients ?? []) {
      if (client.name !== 'alpha') continue;
      Object.assign(client, {
        online: true, latestHandshake: Math.floor(Date.now() / 1000) - 125, endpoint: '192.0.2.44:51820',
        receivedBytes: 1536 + round * 1048576, sentBytes: 5 * 1024 ** 3,
      });
    }
    await route.fulfill({ response, json: answer });
  });
}

test('dot, last seen and transfer change in place at every refresh, without new list items', async () => {
  await knownStatus(page);
  await page.reload();
  const line = statusLine('alpha');
  await eventually(async () => (await line.textContent()).includes('2 minutes ago'), 'the known status');
  assert.equal(await line.locator('.client-status__label').textContent(), 'Online');
  assert.equal(await line.locator('.client-status__dot.is--online').count(), 1);
  assert.match(await line.textContent(), /last seen 2 minutes ago↓ \d+ MiB↑ 5 GiB$/);
  assert.equal(await line.locator('.client-status__received').getAttribute('title'), 'Received');

  const itemCount = await page.locator('.config-list-items-inner > .config-list-item').count();
  await page.evaluate(() => {
    for (const item of document.querySelectorAll('.config-list-items-inner > .config-list-item')) item.wendalMark = true;
  });
  const before = await line.locator('.client-status__received').textContent();
  await eventually(async () => (await line.locator('.client-status__received').textContent()) !== before,
    'a refresh', (refreshSeconds + 5) * 1000);
  assert.equal(await page.locator('.config-list-items-inner > .config-list-item').count(), itemCount);
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('.config-list-items-inner > .config-list-item')]
    .filter((item) => !item.wendalMark).length), 0, 'no item was made anew');
  await screenshots(page, 'status-clients-list');
});

test('the client page shows the connection and a traffic chart for 24 hours, 7 and 30 days', async () => {
  const asked = [];
  await page.route(isTraffic, async (route) => {
    const url = new URL(route.request().url());
    const from = Number(url.searchParams.get('from'));
    const to = Number(url.searchParams.get('to'));
    asked.push({ path: url.pathname, span: to - from });
    const size = to - from > 2 * 86400 ? 3600 : 300;
    const first = Math.ceil(from / size) * size;
    await route.fulfill({ json: {
      clientId: clients.alpha.id, from, to, bucketSeconds: size,
      buckets: [0, 3, 4, 10].map((i) => ({ start: first + i * size, receivedBytes: (i + 1) * 2 ** 20, sentBytes: 2 ** 19 })),
    } });
  });
  // alpha is shown already, its chart from before the fixture: choosing again reads anew.
  await page.locator('.config-list-item', { hasText: 'beta' }).click();
  await page.locator('.config-list-details .palvex-title', { hasText: 'beta' }).waitFor();
  await page.locator('.config-list-item', { hasText: 'alpha' }).click();
  await page.locator('.config-list-details .palvex-title', { hasText: 'alpha' }).waitFor();
  await eventually(async () => (await page.locator('.client-connection__endpoint').textContent()) === '192.0.2.44:51820',
    'the connection');
  assert.equal(await page.locator('.client-connection__state').textContent().then((t) => t.trim()), 'Online');
  assert.equal(await page.locator('.client-connection__sent').textContent(), '5 GiB');
  assert.equal(await page.locator('.client-connection__seen').textContent(), '2 minutes ago');

  const chart = page.locator('.client-traffic__chart');
  await chart.locator('canvas').waitFor();
  assert.deepEqual(asked.at(-1), { path: `/api/management/server/${server.id}/client/${clients.alpha.id}/traffic`, span: 86400 });
  assert.deepEqual(await chart.locator('.u-legend .u-series .u-label').allTextContents(), ['Time', 'Received', 'Sent']);
  // The cursor on the chart puts a bucket's values into the legend; the chart follows the
  // form, below the window's fold.
  await chart.scrollIntoViewIfNeeded();
  const box = await chart.locator('.u-over').boundingBox();
  await page.mouse.move(box.x + box.width * 0.02, box.y + box.height / 2);
  await eventually(async () => /B$/.test(await chart.locator('.u-legend .u-series').nth(1).locator('.u-value').textContent()),
    'legend values');
  await screenshots(page, 'status-client-traffic-24h');

  await page.click('.client-traffic__ranges button:has-text("7 days")');
  await eventually(() => asked.at(-1).span === 7 * 86400, 'the 7-day request');
  await page.click('.client-traffic__ranges button:has-text("30 days")');
  await eventually(() => asked.at(-1).span === 30 * 86400, 'the 30-day request');
  await chart.locator('canvas').waitFor();
  assert.equal(await page.locator('.client-traffic__ranges button[aria-pressed="true"]').textContent(), '30 days');
  await screenshots(page, 'status-client-traffic-30d');
  assert.deepEqual(await accessibilityFindings(page), []);
});

test('a traffic route that fails shows why instead of a chart', async () => {
  await page.unroute(isTraffic);
  await page.route(isTraffic, (route) => route.fulfill({
    status: 404, json: { message: 'Not found', innerError: 'no such route' } }));
  await page.click('.client-traffic__ranges button:has-text("24 hours")');
  await page.locator('.client-traffic__failure').waitFor();
  assert.equal(await page.locator('.client-traffic__failure .palvex-message__header').textContent(),
    'Failed to read the traffic history');
  assert.equal(await page.locator('.client-traffic__failure .palvex-message__message').textContent(), 'Not found');
  assert.equal(await page.locator('.client-traffic__failure .wendal-error-details pre').textContent(), 'no such route');
  await page.unroute(isTraffic);
});

test('German texts: last seen and transfer', async () => {
  const german = await newPage(browser, 'de-DE');
  await german.context().addInitScript(([token]) => localStorage.setItem('/wendal/api/access-token', token),
    [await page.evaluate(() => localStorage.getItem('/wendal/api/access-token'))]);
  // The session lives in the provider and the page's storage; sign in again there.
  await german.goto(`${stack.base}/client/config`);
  await german.click('.wendal-login button.palvex-button.is--primary');
  await signInAtProvider(german, stack.provider, `${stack.base}/client/config`);
  await knownStatus(german);
  await german.reload();
  const line = german.locator('.config-list-item', { hasText: 'alpha' }).locator('.client-status');
  await eventually(async () => (await line.textContent()).includes('vor 2 Minuten'), 'the German status');
  assert.match(await line.textContent(), /^Onlinezuletzt gesehen vor 2 Minuten↓ \d+(,\d)? MiB↑ 5 GiB$/);
  const beta = german.locator('.config-list-item', { hasText: 'beta' }).locator('.client-status');
  assert.match(await beta.textContent(), /^Offlinenie gesehen: noch kein Handshake↓ 0 B↑ 0 B$/);
  await screenshots(german, 'status-clients-list-de');
  await german.context().close();
});

test('drift made with wg set shows on the server page, and the button pushes the server to repair it', async () => {
  await page.unroute('**/api/management/server/*/status');
  const stray = publicKeyOf(genkey());
  execFileSync('wg', ['set', iface, 'peer', clients.alpha.publicKey, 'remove']);
  execFileSync('wg', ['set', iface, 'peer', clients.beta.publicKey, 'allowed-ips', `${net}.99/32`]);
  execFileSync('wg', ['set', iface, 'peer', stray, 'allowed-ips', `${net}.200/32`]);

  await page.goto(`${stack.base}/server/config`);
  await page.locator('.config-list-item', { hasText: server.name }).click();
  await page.locator('.server-status__agent', { hasText: 'reachable' }).waitFor();
  assert.match(await page.locator('.server-status__device').textContent(), /up/);
  const drift = page.locator('.server-status__drift');
  await drift.waitFor();
  assert.deepEqual((await drift.locator('li').allTextContents()).sort(), [
    'alpha: enabled, but missing on the device',
    `beta: runs with other allowed IPs (${net}.99/32)`,
    `Peer ${stray} (${net}.200/32): no enabled client explains it`,
  ].sort());
  // The status follows the form, below the pane's fold: the picture shows it.
  await drift.scrollIntoViewIfNeeded();
  await screenshots(page, 'status-server-drift');
  assert.deepEqual(await accessibilityFindings(page), []);

  await page.click('.server-status__repair');
  await page.locator('.server-status__in-sync').waitFor({ timeout: 30000 });
  await page.locator('.server-status__in-sync').scrollIntoViewIfNeeded();
  const peers = devicePeers(iface);
  assert.equal(peers[clients.alpha.publicKey], `${net}.2/32`);
  assert.equal(peers[clients.beta.publicKey], `${net}.3/32`);
  assert.equal(peers[stray], undefined, 'the stray peer is gone');
  await screenshots(page, 'status-server-in-sync');
});

test('an agent that cannot be reached is said so on the server page', async () => {
  await page.route('**/api/management/server/*/status', (route) => route.fulfill({ status: 502, json: {
    message: "Failed to read the interface's status from the config listener", innerError: 'connection refused' } }));
  await page.reload();
  await page.locator('.config-list-item', { hasText: server.name }).click();
  await page.locator('.server-status__agent', { hasText: 'not reachable' }).waitFor();
  assert.equal(await page.locator('.server-status__failure .palvex-message__message').textContent(),
    "Failed to read the interface's status from the config listener");
  assert.equal(await page.locator('.server-status__repair').count(), 0);
  await page.unroute('**/api/management/server/*/status');
});
