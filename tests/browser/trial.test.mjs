// An operator's session in a real browser against the real product: sign in at the
// provider, add a server and clients (and see them on a live WireGuard device), edit,
// download, show the QR code, read the allocation, fail to delete a server that has
// clients, read the German texts, and sign out. The steps build on each other and run in
// order; screenshots of every page in both colour schemes land under the artefacts.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import {
  api, devicePeers, devicePublicKey, eventually, launchBrowser, newPage, publicKeyOf, screenshots,
  signInAtProvider, startStack,
} from './harness.mjs';

let stack;
let browser;
let page;

// Names and networks no other test on this machine uses.
const tag = crypto.randomBytes(2).toString('hex');
const octet = 100 + (parseInt(tag, 16) % 150);
const server = {
  name: `Trial ${tag}`,
  endpoint: 'vpn.example.org',
  listenPort: 40000 + (parseInt(tag, 16) % 20000),
  wireguardInterface: `wgb${tag}`,
  address: `10.${octet}.77.1/24`,
};
const net = `10.${octet}.77`;

// The text as written, not as styles show it (menus and titles are set in upper case).
const textOf = (locator) => locator.first().textContent().then((t) => t.trim());
const text = (selector) => textOf(page.locator(selector));
const value = (selector) => page.locator(selector).inputValue();

before(async () => {
  stack = await startStack();
  browser = await launchBrowser();
  page = await newPage(browser);
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

test('signing in returns to the page that was asked for', async () => {
  await page.goto(`${stack.base}/client/allocation`);
  await page.waitForURL(`${stack.base}/login`);
  await page.locator('.wendal-login .palvex-title').waitFor();
  assert.equal(await text('.wendal-login .palvex-title'), 'Login');
  await screenshots(page, 'login');

  await page.click('.wendal-login button.palvex-button.is--primary');
  await signInAtProvider(page, stack.provider, `${stack.base}/client/allocation`);
  assert.equal(new URL(page.url()).search, '', 'the sign-in response stays out of the address bar');
  await page.locator('h1.palvex-title').waitFor();
  assert.equal(await text('h1.palvex-title'), 'IP Allocation');
  const token = await page.evaluate(() => localStorage.getItem('/wendal/api/access-token'));
  assert.ok(token, 'the access token copy is stored');
  assert.equal(await text('.palvex-menu.is--top .palvex-menu__item.is--right'), 'Logout');
});

test('a new server starts from the defaults and a fresh key pair, and comes up as a device', async () => {
  await page.click('.palvex-menu__row.is--main a[href="/server/config"]');
  await page.waitForURL(`${stack.base}/server/config`);
  // The address changes before the new page replaces the old one.
  await page.locator('.config-list:not(:has(.config-list-items.is--client)) .config-list-details form').waitFor();
  assert.equal(await text('.config-list-details .palvex-title'), 'Add new server');
  assert.deepEqual(
    [await value('#name'), await value('#endpoint'), await value('#wireguard_address')], ['', '', '']);
  assert.equal(await value('#listen_port'), '51820');
  assert.equal(await value('#wireguard_interface'), 'wg0');
  assert.equal(await value('#mtu'), '1450');
  assert.equal(await value('#persistent_keep_alive'), '15');
  const privateKey = await value('#private_key');
  const publicKey = await value('#public_key');
  assert.equal(Buffer.from(privateKey, 'base64').length, 32);
  assert.equal(publicKeyOf(privateKey), publicKey, 'the public key belongs to the private key');
  await screenshots(page, 'server-new');

  await page.fill('#name', server.name);
  await page.fill('#endpoint', server.endpoint);
  await page.fill('#listen_port', String(server.listenPort));
  await page.fill('#wireguard_interface', server.wireguardInterface);
  await page.fill('#wireguard_address', server.address);
  await page.click('.config-list-details button[type="submit"].is--primary');

  await page.locator('.config-list-details .palvex-title', { hasText: server.name }).waitFor();
  assert.equal(await text('.config-list-item.is--active .config-title'), server.name);
  assert.equal(await text('.config-list-item.is--active .config-subtitle'),
    `Endpoint ${server.endpoint}:${server.listenPort}`);
  await eventually(() => devicePublicKey(server.wireguardInterface) === publicKey, 'the server device');
  await screenshots(page, 'server-edit');
});

test('a new client suggests the next address and offers the server, and becomes a peer', async () => {
  await page.click('.palvex-menu__row.is--main a[href="/client/config"]');
  await page.waitForURL(`${stack.base}/client/config`);
  await page.locator('.config-list:has(.config-list-items.is--client) .config-list-details form').waitFor();
  assert.equal(await text('.config-list-details .palvex-title'), 'Add new client');
  assert.equal(await textOf(page.locator('#wendal_server option:checked')), server.name);
  assert.equal(await value('#allocated_ip'), '', 'no clients yet, no suggestion');
  assert.equal(Buffer.from(await value('#preshared_key'), 'base64').length, 32);

  const add = async (name, allocatedIp) => {
    await page.fill('#name', name);
    await page.fill('#allocated_ip', allocatedIp);
    await page.fill('#allowed_ip', '0.0.0.0/0');
    const publicKey = await value('#public_key');
    await page.click('.config-list-details button[type="submit"].is--primary');
    await page.locator('.config-list-details .palvex-title', { hasText: name }).waitFor();
    return publicKey;
  };
  const laptopKey = await add('laptop', `${net}.2/32`);
  await eventually(() => devicePeers(server.wireguardInterface)[laptopKey] === `${net}.2/32`, 'the laptop peer');

  await page.locator('.config-list-items-inner .config-list-item').last().click();
  await page.locator('.config-list-details .palvex-title', { hasText: 'Add new client' }).waitFor();
  assert.equal(await value('#allocated_ip'), `${net}.3/32`);
  await screenshots(page, 'client-new');

  const phoneKey = await add('phone', `${net}.10/32, ${net}.9/32`);
  await eventually(() => devicePeers(server.wireguardInterface)[phoneKey] !== undefined, 'the phone peer');
  assert.equal(await text('.config-list-item.is--active .config-subtitle'), `Address ${net}.10/32, ${net}.9/32`);
});

test('saving a client shows the success box', async () => {
  await page.locator('.config-list-item', { hasText: 'laptop' }).click();
  await page.locator('.config-list-details .palvex-title', { hasText: 'laptop' }).waitFor();
  await page.fill('#allowed_ip', `${net}.0/24`);
  await page.click('.config-list-details button[type="submit"].is--primary');
  await page.locator('.palvex-message.is--positive').waitFor();
  assert.equal(await text('.palvex-message.is--positive .palvex-message__header'), 'Updated client');
  await screenshots(page, 'client-edit');
  assert.match(stack.quorvelRequests(), /"wendalClientId":\d+/, 'Quorvel heard of the change');
});

test('the downloaded configuration is <name>.conf with the configuration text', async () => {
  const servers = JSON.parse((await api(page, 'GET', '/api/management/server')).text);
  const stored = servers.find((s) => s.name === server.name);
  const clients = JSON.parse((await api(page, 'GET', `/api/management/server/${stored.id}/client`)).text);
  const laptop = clients.find((c) => c.name === 'laptop');
  assert.equal(laptop.allowedIp, `${net}.0/24`, 'the edit was stored');

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.locator('.palvex-toolbar .palvex-button', { hasText: 'Download config' }).click(),
  ]);
  assert.equal(download.suggestedFilename(), 'laptop.conf');
  const body = fs.readFileSync(await download.path(), 'utf8');
  assert.equal(body, [
    '[Interface]', `Address = ${laptop.allocatedIp}`, `PrivateKey = ${laptop.privateKey}`, `MTU = ${stored.mtu}`, '',
    '[Peer]', `PublicKey = ${stored.publicKey}`, `PresharedKey = ${laptop.presharedKey}`,
    `AllowedIPs = ${laptop.allowedIp}`, `Endpoint = ${stored.endpoint}:${stored.listenPort}`,
    `PersistentKeepalive = ${stored.persistentKeepalive}`,
  ].join('\n'));
});

test('the QR code dialog shows the code and closes', async () => {
  await page.locator('.palvex-toolbar .palvex-button', { hasText: 'Show config QR' }).click();
  await page.locator('.palvex-modal__container .client-qr-code svg').waitFor();
  assert.equal(await text('.palvex-modal .palvex-modal__title'), 'Add client');
  await screenshots(page, 'client-qrcode');
  await page.locator('.palvex-modal__button-bar .palvex-button', { hasText: 'Close' }).click();
  await page.locator('.palvex-modal__container').waitFor({ state: 'detached' });
});

test('the allocation page lists one row per address in address order', async () => {
  await page.click('.palvex-menu__row.is--sub a[href="/client/allocation"]');
  await page.waitForURL(`${stack.base}/client/allocation`);
  const table = page.locator('h2', { hasText: server.name }).locator('xpath=following-sibling::table[1]');
  await table.waitFor();
  // The rows of clients; the spacer rows above and below stand for rows out of view.
  const rows = await table.locator('tbody tr[aria-rowindex]').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent.trim())));
  assert.deepEqual(rows, [
    ['laptop', `${net}.2/32`, `${net}.0/24`],
    ['phone', `${net}.9/32`, '0.0.0.0/0'],
    ['phone', `${net}.10/32`, '0.0.0.0/0'],
  ]);
  assert.equal(await text('.palvex-menu__row.is--sub .palvex-menu__item.is--active'), 'IP allocation');
  await screenshots(page, 'allocation');
});

test('markup in a name shows as text in the list, the title and the delete question', async () => {
  const name = '<b>bold</b><img src=x onerror="window.injected=1">';
  await page.click('.palvex-menu__row.is--sub a[href="/client/config"]');
  await page.locator('.config-list:has(.config-list-items.is--client) .config-list-details form').waitFor();
  await page.locator('.config-list-items-inner .config-list-item').last().click();
  await page.locator('.config-list-details .palvex-title', { hasText: 'Add new client' }).waitFor();
  await page.fill('#name', name);
  await page.fill('#allowed_ip', '0.0.0.0/0');
  await page.click('.config-list-details button[type="submit"].is--primary');
  await page.locator('.config-list-details .palvex-title', { hasText: '<b>bold</b>' }).waitFor();

  assert.equal(await text('.config-list-item.is--active .config-title'), name);
  assert.equal(await text('.config-list-details .palvex-title'), name);
  await page.locator('.palvex-toolbar .palvex-button.is--negative').click();
  await page.locator('.palvex-modal').waitFor();
  assert.equal(await text('.palvex-modal .palvex-modal__content'), `Are you sure you want to delete the client ${name}?`);
  assert.equal(await page.locator('.config-list b, .config-list img, .palvex-modal b, .palvex-modal img').count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);

  await page.locator('.palvex-modal__button-bar .palvex-button').last().click();
  await page.locator('.config-list-item', { hasText: '<b>bold</b>' }).waitFor({ state: 'detached' });
  assert.equal(await page.locator('.config-list-items-inner .config-list-item').count(), 3, 'laptop, phone and the add item');
});

test('deleting a server that has clients shows the conflict in an alert', async () => {
  await page.click('.palvex-menu__row.is--main a[href="/server/config"]');
  await page.locator('.config-list-items:not(.is--client) .config-list-item', { hasText: server.name }).click();
  await page.locator('.config-list-details .palvex-button.is--negative').click();
  const question = page.locator('.palvex-modal');
  await question.waitFor();
  assert.equal(await text('.palvex-modal .palvex-modal__title'), 'Delete server');
  assert.equal(await text('.palvex-modal .palvex-modal__content'),
    `Are you sure you want to delete the server ${server.name}?`);
  await page.locator('.palvex-modal__button-bar .palvex-button').last().click();

  await page.locator('.palvex-modal .palvex-modal__title', { hasText: 'Failed to delete' }).waitFor();
  assert.equal(await text('.palvex-modal .palvex-modal__content'),
    'You cannot delete a wendal server that has clients connected to it. Please remove all clients first.');
  await screenshots(page, 'server-delete-conflict');
  await page.locator('.palvex-modal__button-bar .palvex-button', { hasText: 'Close' }).click();
  await page.locator('.palvex-modal__container').waitFor({ state: 'detached' });
  assert.equal(await page.locator('.config-list-item', { hasText: server.name }).count(), 1);
  assert.ok(devicePublicKey(server.wireguardInterface), 'the device stays up');
});

test('a de-AT browser gets the German texts', async () => {
  const german = await newPage(browser, 'de-AT');
  try {
    await german.goto(`${stack.base}/server/config`);
    await german.waitForURL(`${stack.base}/login`);
    await german.click('.wendal-login button.palvex-button.is--primary');
    await signInAtProvider(german, stack.provider, `${stack.base}/server/config`);
    const item = german.locator('.config-list-item', { hasText: server.name });
    await item.waitFor();
    assert.equal(await textOf(item.locator('.config-subtitle')),
      `Endpunkt ${server.endpoint}:${server.listenPort}`);
    assert.equal(await textOf(german.locator('.palvex-menu__row.is--main a[href="/server/config"]')),
      'Wendal Server');
    assert.equal(await textOf(german.locator('.palvex-menu.is--top .palvex-menu__item.is--right')),
      'Abmelden');
    await screenshots(german, 'server-de');
    await german.click('.palvex-menu__row.is--main a[href="/client/config"]');
    await german.locator('.config-list-item', { hasText: 'Neuen Client hinzufügen' }).waitFor();
    await screenshots(german, 'client-de');
  } finally {
    await german.context().close();
  }
});

test('logout removes the token and shows the login page', async () => {
  await page.locator('.palvex-menu.is--top .palvex-menu__item.is--right').click();
  await page.waitForURL(`${stack.base}/login`);
  await page.locator('.wendal-login').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('/wendal/api/access-token')), null);
  assert.equal(await page.locator('.palvex-menu:visible').count(), 0, 'no menus while signed out');
});
