// The local OpenID Connect provider with a real browser, the way the front end uses it:
// discovery and the token endpoint fetched across origins, the interactive login with the
// demo user, the authorization code flow with PKCE back to "/login/callback", and a token
// that the management service's introspection client sees as active. Needs only the
// provider, so it runs before the front end and `serve` are complete.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { freePort, launchBrowser, newPage, screenshots, startProvider } from './harness.mjs';

let provider;
let browser;
let origin;
let site;
const state = fs.mkdtempSync(path.join(os.tmpdir(), 'wendal-oidc-browser-'));

// What the browser front end is served from; the callback page only has to exist.
before(async () => {
  const port = await freePort();
  origin = `http://127.0.0.1:${port}`;
  site = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end('<!DOCTYPE html><title>front end</title><p>front end</p>');
  });
  await new Promise((resolve) => { site.listen(port, '127.0.0.1', resolve); });
  provider = await startProvider(state, [origin]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await provider?.child.stop();
  site?.close();
  fs.rmSync(state, { recursive: true, force: true });
});

function introspect(token, secret) {
  const { settings } = provider;
  return new Promise((resolve, reject) => {
    const auth = Buffer.from(`${encodeURIComponent(settings.serverClientId)}:${encodeURIComponent(secret)}`).toString('base64');
    const req = https.request(`${settings.issuer}/token/introspection`, {
      method: 'POST',
      ca: fs.readFileSync(settings.caFile),
      headers: { authorization: `Basic ${auth}`, 'content-type': 'application/x-www-form-urlencoded' },
    }, (res) => {
      let body = '';
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(body) }));
    });
    req.on('error', reject);
    req.end(new URLSearchParams({ token }).toString());
  });
}

test('the browser signs in with PKCE and gets a token that introspection calls active', async () => {
  const { settings } = provider;
  const page = await newPage(browser);
  await page.goto(`${origin}/`);

  const discovery = await page.evaluate(async (issuer) => (await fetch(`${issuer}/.well-known/openid-configuration`)).json(),
    settings.issuer);
  assert.equal(discovery.issuer, settings.issuer);

  const verifier = crypto.randomBytes(32).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const redirectUri = `${origin}/login/callback`;
  const authorize = new URL(discovery.authorization_endpoint);
  authorize.search = new URLSearchParams({
    client_id: settings.frontendClientId,
    response_type: 'code',
    redirect_uri: redirectUri,
    scope: 'openid profile email offline_access',
    code_challenge: challenge,
    code_challenge_method: 'S256',
    state: 'st4te',
  }).toString();
  await page.goto(authorize.toString());

  await page.fill('#username', settings.username);
  await page.fill('#password', `${settings.password}-wrong`);
  await page.click('#submit');
  assert.equal((await page.locator('#error').innerText()).trim(), 'Wrong username or password.');
  await screenshots(page, 'provider-login');

  await page.fill('#username', settings.username);
  await page.fill('#password', settings.password);
  await page.click('#submit');
  await page.waitForURL((url) => url.href.startsWith(redirectUri));
  const callback = new URL(page.url());
  assert.equal(callback.searchParams.get('state'), 'st4te');
  assert.equal(callback.searchParams.get('iss'), settings.issuer);

  const tokens = await page.evaluate(async ([endpoint, form]) => {
    const res = await fetch(endpoint, { method: 'POST', body: new URLSearchParams(form) });
    return { status: res.status, body: await res.json() };
  }, [discovery.token_endpoint, {
    grant_type: 'authorization_code',
    client_id: settings.frontendClientId,
    code: callback.searchParams.get('code'),
    code_verifier: verifier,
    redirect_uri: redirectUri,
  }]);
  assert.equal(tokens.status, 200, JSON.stringify(tokens.body));
  const claims = JSON.parse(Buffer.from(tokens.body.id_token.split('.')[1], 'base64url').toString());
  assert.equal(claims.sub, settings.username);
  assert.ok(claims.picture, 'the profile carries a picture for the top menu');

  const active = await introspect(tokens.body.access_token, settings.serverClientSecret);
  assert.equal(active.status, 200);
  assert.equal(active.body.active, true);
  assert.equal(active.body.client_id, settings.frontendClientId);
  await page.context().close();
});

test('an authorization request without a PKCE challenge is refused', async () => {
  const { settings } = provider;
  const page = await newPage(browser);
  const authorize = new URL(`${settings.issuer}/auth`);
  authorize.search = new URLSearchParams({
    client_id: settings.frontendClientId,
    response_type: 'code',
    redirect_uri: `${origin}/login/callback`,
    scope: 'openid',
  }).toString();
  await page.goto(authorize.toString());
  await page.waitForURL((url) => url.href.startsWith(`${origin}/login/callback`));
  const answer = new URL(page.url()).searchParams;
  assert.equal(answer.get('error'), 'invalid_request');
  assert.match(answer.get('error_description'), /PKCE/);
  await page.context().close();
});
