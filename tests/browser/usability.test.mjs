// The front end as an operator uses it day to day, against the real product: the history
// after sign-in, saving and resetting, clients without a preshared key, lists that keep
// their order, failures that read well, keyboard use, accessibility (axe-core), phones
// and screenshots of every page at three sizes in both schemes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import {
  accessibilityFindings, api, launchBrowser, newPage, screenSizes, screenshotsAtSizes, signInAtProvider, stackSql,
  startStack, textContrasts, uniqueTag,
} from './harness.mjs';

let stack, browser, page;

const { tag, octet } = uniqueTag();
const port = 20000 + (parseInt(tag, 16) % 10000);
const servers = ['alpha', 'bravo'].map((name, i) => ({
  name: `${name} ${tag}`,
  endpoint: `${name}.example.org`,
  listenPort: port + i,
  wireguardInterface: `wgu${i}${tag}`,
  address: `10.${octet}.${80 + i}.1/24`,
}));

const text = (selector) => page.locator(selector).first().textContent().then((t) => t.trim());
const value = (selector) => page.locator(selector).inputValue();
const listTitles = (selector) => page.locator(`${selector} .config-title`)
  .evaluateAll((titles) => titles.map((title) => title.textContent.trim()));
const detailsForm = '.config-list-details form';

before(async () => {
  [stack, browser] = await Promise.all([startStack(), launchBrowser()]);
  page = await newPage(browser);
});

after(() => Promise.all([browser?.close(), stack?.stop()]));

async function addServer(server) {
  await page.locator('.config-list-item', { hasText: 'Add new server' }).click();
  await page.locator('.config-list-details .palvex-title', { hasText: 'Add new server' }).waitFor();
  await page.fill('#name', server.name);
  await page.fill('#endpoint', server.endpoint);
  await page.fill('#listen_port', String(server.listenPort));
  await page.fill('#wireguard_interface', server.wireguardInterface);
  await page.fill('#wireguard_address', server.address);
  await page.click(`${detailsForm} button[type="submit"]`);
  await page.locator('.config-list-details .palvex-title', { hasText: server.name }).waitFor();
}

test('Back right after signing in stays out of the provider\'s pages', async () => {
  await page.goto(`${stack.base}/server/config`);
  await page.waitForURL(`${stack.base}/login`);
  await page.click('.wendal-login button.palvex-button.is--primary');
  await signInAtProvider(page, stack.provider, `${stack.base}/server/config`);
  await page.locator(detailsForm).waitFor();

  await page.goBack();
  const back = new URL(page.url());
  if (back.origin !== new URL(stack.base).origin) await page.goto(`${stack.base}/server/config`);
  await page.locator(detailsForm).waitFor();
  assert.notEqual(back.origin, new URL(stack.provider.issuer).origin, `Back went to ${back}`);
  assert.equal(await text('.palvex-menu.is--top .palvex-menu__item.is--right'), 'Logout', 'still signed in');
});

test('the server list keeps its id order when a server is saved, and reset restores the saved record',
  async () => {
    for (const server of servers) await addServer(server);
    const names = servers.map((s) => s.name);
    const ownTitles = async () => (await listTitles('.config-list-items')).filter((t) => names.includes(t));
    assert.deepEqual(await ownTitles(), names);

    await page.locator('.config-list-item', { hasText: servers[0].name }).click();
    await page.locator('.config-list-details .palvex-title', { hasText: servers[0].name }).waitFor();
    await page.fill('#endpoint', 'changed.example.org');
    await page.click(`${detailsForm} button[type="submit"]`);
    await page.locator('.palvex-message.is--positive').waitFor();
    await page.locator('.config-list-details .palvex-button', { hasText: 'Reset changes' }).click();
    assert.equal(await value('#endpoint'), 'changed.example.org', 'reset brings back what was saved');

    await page.reload();
    await page.locator('.config-list-item', { hasText: servers[1].name }).waitFor();
    assert.deepEqual(await ownTitles(), names, 'a reload shows the same order');
    const listed = JSON.parse((await api(page, 'GET', '/api/management/server')).text).map((s) => s.id);
    assert.deepEqual(listed, [...listed].sort((a, b) => a - b), 'the API lists by id');
  });

test('a client without a preshared key saves, and its configuration leaves the key out', async () => {
  await page.click('.palvex-menu__row.is--main a[href="/client/config"]');
  await page.locator(`.config-list:has(.config-list-items.is--client) ${detailsForm}`).waitFor();
  // Made in the opposite of name order: the page lists by id.
  for (const name of ['zulu', 'kilo']) {
    await page.locator('.config-list-items-inner .config-list-item').last().click();
    await page.locator('.config-list-details .palvex-title', { hasText: 'Add new client' }).waitFor();
    await page.fill('#name', `${name} ${tag}`);
    await page.fill('#allocated_ip', `10.${octet}.80.${name === 'zulu' ? 2 : 3}/32`);
    await page.fill('#allowed_ip', '0.0.0.0/0');
    await page.fill('#preshared_key', '');
    await page.click(`${detailsForm} button[type="submit"]`);
    await page.locator('.config-list-details .palvex-title', { hasText: `${name} ${tag}` }).waitFor();
  }

  await page.locator('.config-list-item', { hasText: `zulu ${tag}` }).click();
  await page.locator('.config-list-details .palvex-title', { hasText: `zulu ${tag}` }).waitFor();
  assert.equal(await value('#preshared_key'), '');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.locator('.palvex-toolbar .palvex-button', { hasText: 'Download config' }).click(),
  ]);
  const body = fs.readFileSync(await download.path(), 'utf8');
  assert.match(body, /^\[Interface\]\n/);
  assert.doesNotMatch(body, /PresharedKey/);

  // A save keeps the client in its place, and reset shows what was saved.
  await page.fill('#allowed_ip', `10.${octet}.80.0/24`);
  await page.click(`${detailsForm} button[type="submit"]`);
  await page.locator('.palvex-message.is--positive').waitFor();
  await page.locator('.config-list-details .palvex-button', { hasText: 'Reset changes' }).click();
  assert.equal(await value('#allowed_ip'), `10.${octet}.80.0/24`);
  await page.reload();
  await page.locator('.config-list-item', { hasText: `kilo ${tag}` }).waitFor();
  const titles = (await listTitles('.config-list-items-inner')).filter((t) => t.endsWith(tag));
  assert.deepEqual(titles, [`zulu ${tag}`, `kilo ${tag}`]);
});

test('a failed load says what failed, keeps the answer for the details, and retries', async () => {
  const outage = 'token introspection failed: provider answered 502 Bad Gateway';
  const refuse = (route) => route.fulfill({ status: 403, contentType: 'text/plain; charset=utf-8', body: `${outage}\n` });
  await page.route('**/api/management/server', refuse);
  try {
    await page.click('.palvex-menu__row.is--main a[href="/server/config"]');
    const box = page.locator('.wendal-load-failure');
    await box.waitFor();
    assert.equal(await text('.wendal-load-failure .palvex-message__header'), 'The page could not be loaded');
    assert.match(await text('.wendal-load-failure .palvex-message__message'), /^The request failed \(HTTP 403\)/);
    assert.doesNotMatch(await box.textContent(), /JSON|Unexpected token/);
    await box.locator('summary').click();
    assert.equal(await text('.wendal-load-failure pre'), outage);
  } finally {
    await page.unroute('**/api/management/server', refuse);
  }
  await page.locator('.wendal-load-failure button', { hasText: 'Try again' }).click();
  await page.locator('.config-list-item', { hasText: servers[0].name }).waitFor();
});

test('lists and questions work from the keyboard, with the focus in view', async () => {
  const first = page.locator('.config-list-item', { hasText: servers[0].name });
  // The ring is for keyboard use: the focus arrives by Tab.
  await first.focus();
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  const ring = await first.evaluate((el) => getComputedStyle(el).outlineStyle !== 'none'
    && parseFloat(getComputedStyle(el).outlineWidth) >= 2);
  assert.ok(ring, 'a focused entry shows a ring');
  for (const [key, target] of [['Enter', servers[0]], ['Space', servers[1]]]) {
    await page.locator('.config-list-item', { hasText: target.name }).focus();
    await page.keyboard.press(key);
    await page.locator('.config-list-details .palvex-title', { hasText: target.name }).waitFor();
  }
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Add new server');
  await page.keyboard.press('Enter');
  await page.locator('.config-list-details .palvex-title', { hasText: 'Add new server' }).waitFor();

  await page.click('.palvex-menu__row.is--main a[href="/client/config"]');
  const client = page.locator('.config-list-items-inner .config-list-item', { hasText: `kilo ${tag}` });
  await client.focus();
  await page.keyboard.press('Enter');
  await page.locator('.config-list-details .palvex-title', { hasText: `kilo ${tag}` }).waitFor();

  // The question starts on "Don't delete": Enter keeps the client.
  await page.locator('.palvex-toolbar .palvex-button.is--negative').click();
  await page.locator('.palvex-modal').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Don\'t delete');
  await page.keyboard.press('Enter');
  await page.locator('.palvex-modal__container').waitFor({ state: 'detached' });
  assert.equal(await page.locator('.config-list-item', { hasText: `kilo ${tag}` }).count(), 1);
});

test('a save shows it is under way and is sent once; the success note leaves the form in place', async () => {
  const puts = [];
  const slow = async (route) => {
    puts.push(route.request().method());
    await new Promise((resolve) => { setTimeout(resolve, 600); });
    await route.continue();
  };
  await page.route('**/api/management/server/*/client/*', slow);
  try {
    const field = page.locator('#allowed_ip');
    const before = await field.boundingBox();
    await page.fill('#allowed_ip', `10.${octet}.80.128/25`);
    const save = page.locator(`${detailsForm} button[type="submit"]`);
    await save.click();
    assert.equal(await save.getAttribute('aria-busy'), 'true');
    assert.ok(await save.isDisabled(), 'no second save while the first runs');
    await page.locator(`${detailsForm}`).evaluate((form) => form.requestSubmit());
    await page.locator('.palvex-message.is--positive').waitFor();
    assert.deepEqual(puts, ['PUT']);
    assert.deepEqual(await field.boundingBox(), before, 'the fields stay where they were');
  } finally {
    await page.unroute('**/api/management/server/*/client/*', slow);
  }
});

// What keeps a page from working at its current size: a page wider than the window, and
// controls too small to hit, sticking out, or covered where they are when scrolled to.
function layoutProblems(minimumTarget) {
  return page.evaluate((minimum) => {
    const problems = [];
    const width = window.innerWidth;
    if (document.documentElement.scrollWidth > width) {
      problems.push(`the page is ${document.documentElement.scrollWidth}px wide`);
    }
    const controls = document.querySelectorAll('a, button, input, select, summary, [role="button"]');
    for (const control of controls) {
      if (control.closest('[data-add-item]') && control !== control.closest('[data-add-item]')) continue;
      const name = `${control.tagName.toLowerCase()} "${(control.textContent || control.id || control.ariaLabel || '').trim().slice(0, 30)}"`;
      let box = control.getBoundingClientRect();
      if (box.width === 0 && box.height === 0) continue;
      if (box.height < minimum || box.width < minimum) {
        problems.push(`${name} is ${Math.round(box.width)}x${Math.round(box.height)}`);
      }
      control.scrollIntoView({ block: 'center', inline: 'nearest' });
      box = control.getBoundingClientRect();
      if (box.left < 0 || box.right > width) problems.push(`${name} sticks out (${Math.round(box.left)}..${Math.round(box.right)})`);
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      if (!hit || !(control === hit || control.contains(hit) || hit.contains(control))) {
        problems.push(`${name} is covered by ${hit?.className || hit?.tagName}`);
      }
    }
    window.scrollTo(0, 0);
    return problems;
  }, minimumTarget);
}

// The pages an operator sees, each as a way to get there and a name for its pictures.
const pages = [
  ['server-edit', async () => {
    await page.click('.palvex-menu__row.is--main a[href="/server/config"]');
    await page.locator('.config-list-item', { hasText: servers[0].name }).click();
    await page.locator('.config-list-details .palvex-title', { hasText: servers[0].name }).waitFor();
  }],
  ['server-new', async () => {
    await page.locator('.config-list-item', { hasText: 'Add new server' }).click();
    await page.locator('.config-list-details .palvex-title', { hasText: 'Add new server' }).waitFor();
  }],
  ['client-edit', async () => {
    await page.click('.palvex-menu__row.is--main a[href="/client/config"]');
    await page.locator('.config-list-item', { hasText: `kilo ${tag}` }).click();
    await page.locator('.config-list-details .palvex-title', { hasText: `kilo ${tag}` }).waitFor();
  }],
  ['client-new', async () => {
    await page.locator('.config-list-items-inner [data-add-item]').click();
    await page.locator('.config-list-details .palvex-title', { hasText: 'Add new client' }).waitFor();
  }],
  ['allocation', async () => {
    await page.click('.palvex-menu__row.is--main a[href="/client/config"]');
    await page.click('.palvex-menu__row.is--sub a[href="/client/allocation"]');
    await page.locator('.client-allocation table').first().waitFor();
  }],
];

test('every page: no serious accessibility finding, fits a phone, and is photographed at three sizes', async () => {
  const findings = [];
  const problems = [];
  for (const [name, open] of pages) {
    await page.setViewportSize(screenSizes.desktop);
    await open();
    findings.push(...(await accessibilityFindings(page)).map((line) => `${name}: ${line}`));
    await page.setViewportSize(screenSizes.phone);
    problems.push(...(await layoutProblems(40)).map((line) => `${name} at 390x844: ${line}`));
    await page.setViewportSize(screenSizes.laptop);
    problems.push(...(await layoutProblems(0)).map((line) => `${name} at 1280x720: ${line}`));
    await screenshotsAtSizes(page, `usability-${name}`);
  }

  // The dialogs, over the clients page.
  await pages.find(([n]) => n === 'client-edit')[1]();
  const dialogs = [
    ['client-qrcode', 'Show config QR', 'Close'],
    ['client-delete-question', 'Delete client', 'Don\'t delete'],
  ];
  for (const [name, opener, closer] of dialogs) {
    await page.locator('.palvex-toolbar .palvex-button', { hasText: opener }).click();
    await page.locator('.palvex-modal').waitFor();
    findings.push(...(await accessibilityFindings(page)).map((line) => `${name}: ${line}`));
    await screenshotsAtSizes(page, `usability-${name}`);
    await page.locator('.palvex-modal__button-bar .palvex-button', { hasText: closer }).click();
    await page.locator('.palvex-modal__container').waitFor({ state: 'detached' });
  }
  assert.deepEqual(findings, []);
  assert.deepEqual(problems, []);
});

test('at 1280x720 the save and delete buttons are in view without scrolling', async () => {
  await page.setViewportSize(screenSizes.laptop);
  try {
    for (const [name, open] of pages.filter(([n]) => n.endsWith('-edit'))) {
      await open();
      await page.evaluate(() => window.scrollTo(0, 0));
      for (const label of ['Save', 'Delete']) {
        const button = page.locator('.config-list-details .palvex-button', { hasText: label });
        const inView = await button.evaluate((el) => {
          const box = el.getBoundingClientRect();
          const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
          return box.bottom <= window.innerHeight && (hit === el || el.contains(hit));
        });
        assert.ok(inView, `${name}: ${label}`);
      }
    }
  } finally {
    await page.setViewportSize(screenSizes.desktop);
  }
});

// axe-core leaves text over the background picture undecided; it is measured here.
async function lowContrasts(target, selector) {
  const low = [];
  for (const colorScheme of ['light', 'dark']) {
    await target.emulateMedia({ colorScheme });
    await target.waitForTimeout(400);
    for (const { text: shown, ratio } of await textContrasts(target, selector)) {
      if (ratio < 4.5) low.push(`${colorScheme} "${shown}": ${ratio}:1`);
    }
  }
  await target.emulateMedia({ colorScheme: 'light' });
  return low;
}

test('text over the picture reads at 4.5:1 or more in both schemes', async () => {
  await pages.find(([n]) => n === 'client-edit')[1]();
  assert.deepEqual(await lowContrasts(page, '.palvex-menu :is(.palvex-menu__item, .palvex-back-button, .wendal-product-name)'), []);
});

test('signed-in pages name the product, keys are monospaced, allocation columns line up', async () => {
  await pages.find(([n]) => n === 'client-edit')[1]();
  assert.equal(await text('.palvex-menu.is--top .wendal-product-name'), 'Wendal VPN Server');
  const fonts = await page.locator('#public_key, #private_key, #preshared_key')
    .evaluateAll((inputs) => inputs.map((input) => getComputedStyle(input).fontFamily));
  assert.equal(fonts.length, 3);
  for (const font of fonts) assert.match(font, /Oxygen Mono/);

  await pages.find(([n]) => n === 'allocation')[1]();
  const columns = await page.locator('.client-allocation table').evaluateAll((tables) => tables
    .map((table) => [...table.querySelectorAll('th')].map((th) => Math.round(th.getBoundingClientRect().left))));
  assert.equal(columns.length, servers.length);
  assert.deepEqual(columns[1], columns[0]);
});

test('the login page and the loader follow the dark scheme and pass axe-core', async () => {
  const context = await browser.newContext({ colorScheme: 'dark', viewport: screenSizes.desktop });
  const guest = await context.newPage();
  try {
    // The loader shows until the shell has started: held there by a slow language file.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await guest.route('**/static/langs/en.json', async (route) => { await held; await route.continue(); });
    await guest.goto(`${stack.base}/login`);
    const loader = await guest.locator('vantol-loader').first().evaluate((el) => ({
      ground: getComputedStyle(document.body).backgroundImage,
      dots: getComputedStyle(el).getPropertyValue('--loader-color').trim(),
    }));
    assert.match(loader.ground, /^linear-gradient/, 'the picture is dimmed');
    assert.match(loader.dots, /70%/, 'light dots on the dark ground');
    release();
    await guest.locator('.wendal-login').waitFor();
    assert.deepEqual(await accessibilityFindings(guest), []);
    assert.deepEqual(await lowContrasts(guest, '.wendal-login :is(.palvex-title, .palvex-button)'), []);
    await screenshotsAtSizes(guest, 'usability-login');
  } finally {
    await context.close();
  }
});

// Long lists keep only the rows in view in the document; what the operator reaches must
// not depend on that: the search finds clients far down, the keyboard walks to the end,
// and the allocation table shows its last rows when scrolled there.
test('with 600 more clients, search, keyboard and the allocation table reach every client', async () => {
  const many = 600;
  const name = (i) => `many ${String(i).padStart(3, '0')} ${tag}`;
  const bravo = JSON.parse((await api(page, 'GET', '/api/management/server')).text)
    .find((server) => server.name === servers[1].name);
  stackSql(stack, `insert into clients (name, public_key, private_key, preshared_key, wendal_server_id, allocated_ip,
      allowed_ip, enabled)
    select format('many %s ${tag}', lpad(i::text, 3, '0')), '', '', '', ${bravo.id},
      format('10.${octet}.%s.%s/32', 100 + i / 250, 2 + i % 250), '0.0.0.0/0', true
    from generate_series(0, ${many - 1}) as i`);

  await page.setViewportSize(screenSizes.desktop);
  await page.click('.palvex-menu__row.is--main a[href="/server/config"]');
  await page.click('.palvex-menu__row.is--main a[href="/client/config"]');
  await page.locator('.config-list-item', { hasText: `zulu ${tag}` }).waitFor();
  const shownTitles = () => listTitles('.config-list-items-inner [data-client-id]');
  const search = async (term) => {
    await page.fill('#client_search', term);
    await page.waitForFunction(() => new Promise((resolve) => { requestAnimationFrame(() => resolve(true)); }));
  };

  // [search text, the clients it shows]; texts with expression characters are expressions.
  const cases = [
    [`many 59. ${tag}`, Array.from({ length: 10 }, (_, i) => name(590 + i))],
    [`^MANY 00[0-4] ${tag}$`, [0, 1, 2, 3, 4].map(name)],
    [`10.${octet}.102.`, Array.from({ length: 100 }, (_, i) => name(500 + i))],
    [`nobody ${tag}`, []],
  ];
  for (const [term, expected] of cases) {
    await search(term);
    const titles = await shownTitles();
    if (expected.length <= 10) {
      assert.deepEqual(titles, expected, term);
    } else {
      // More than a screenful: the first ones are in the document, and the list is as
      // long as all of them.
      assert.deepEqual(titles, expected.slice(0, titles.length), term);
      const height = await page.locator('.config-list-items-inner').evaluate((list) => list.scrollHeight);
      const item = await page.locator('.config-list-items-inner [data-client-id]').first()
        .evaluate((row) => row.offsetHeight);
      assert.ok(height >= expected.length * item, `${term}: the list stands for all ${expected.length}`);
    }
  }

  // The keyboard through all of them; only a window of them is in the document.
  await search(`many .* ${tag}`);
  assert.ok((await shownTitles()).length < 100, 'the list holds a window of the clients');
  await page.locator('.config-list-items-inner [data-client-id]').first().focus();
  // The title of the focused entry once the focus has moved (the entry may come into the
  // document a frame after the key).
  const focusedAfter = async (key) => {
    await page.keyboard.press(key);
    const title = () => document.activeElement.querySelector('.config-title')?.textContent.trim();
    await page.waitForFunction(() => new Promise((resolve) => {
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(true)));
    }));
    return page.evaluate(`(${title})()`);
  };
  for (const [key, expected] of [['ArrowDown', name(1)], ['End', name(many - 1)], ['ArrowUp', name(many - 2)],
    ['ArrowDown', name(many - 1)], ['ArrowDown', 'Add new client'], ['ArrowUp', name(many - 1)],
    ['Home', name(0)], ['Tab', name(1)]]) {
    assert.equal(await focusedAfter(key), expected, `after ${key}`);
  }
  await focusedAfter('End');
  await page.keyboard.press('Enter');
  await page.locator('.config-list-details .palvex-title', { hasText: name(many - 1) }).waitFor();
  const chosen = page.locator('.config-list-items-inner .config-list-item.is--active');
  assert.ok(await chosen.evaluate((item) => {
    const box = item.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return item.contains(hit);
  }), 'the chosen client is in view, not under "Add new client"');
  await search('');

  await page.click('.palvex-menu__row.is--sub a[href="/client/allocation"]');
  const table = page.locator('.client-allocation section', { hasText: servers[1].name }).locator('table');
  await table.waitFor();
  assert.equal(await table.getAttribute('aria-rowcount'), String(many + 1));
  assert.ok(await table.locator('tbody tr[aria-rowindex]').count() < 200, 'the table holds a window of its rows');
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  const lastRow = table.locator(`tbody tr[aria-rowindex="${many + 1}"]`);
  await lastRow.waitFor();
  assert.deepEqual(await lastRow.locator('td').allTextContents(),
    [name(many - 1), `10.${octet}.102.101/32`, '0.0.0.0/0']);
  assert.ok(await lastRow.evaluate((row) => row.getBoundingClientRect().bottom <= window.innerHeight), 'in view');
  assert.deepEqual(await accessibilityFindings(page), []);
});
