// A local OpenID Connect provider (npm oidc-provider) over HTTPS, for the tests and the
// local trial. It knows one demo user and three clients:
//
//   wendal-server    confidential, client_secret_basic; what `serve` introspects tokens with
//   wendal-frontend  public browser client, authorization code flow with PKCE (S256)
//   wendal-test      confidential, client_credentials; lets tests get and revoke tokens
//
// Settings (environment):
//   TEST_OIDC_STATE                 directory for the CA, the server certificate and
//                                   provider.json (required)
//   TEST_OIDC_HOST                  address to listen on and issuer host; default 127.0.0.1
//   TEST_OIDC_PORT                  port; default 0 (a free one)
//   TEST_OIDC_USERNAME              demo login; default "demo"
//   TEST_OIDC_PASSWORD              demo password; default "demo"
//   TEST_OIDC_SERVER_CLIENT_SECRET  secret of wendal-server; default: random per start
//   TEST_OIDC_TEST_CLIENT_SECRET    secret of wendal-test; default: random per start
//   TEST_OIDC_FRONTEND_ORIGINS      comma-separated origins of the browser front end;
//                                   each gets "<origin>/login/callback" as redirect URI
//                                   and "<origin>" as post-logout redirect URI; default
//                                   "http://localhost:8090,http://127.0.0.1:8090"
//
// The CA (ca.crt, ca.key) is made with openssl on the first start and kept; so is the
// server certificate for localhost, 127.0.0.1, ::1 and the host, until it is 30 days from
// expiry or the host changes.
// When the provider listens, it writes STATE/provider.json (mode 0600; it holds the client
// secrets) and prints one line "OIDC_PROVIDER_READY <json>" with the same settings
// minus the secrets.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import querystring from 'node:querystring';

import Provider from 'oidc-provider';

const env = process.env;
const state = env.TEST_OIDC_STATE;
if (!state) {
  console.error('TEST_OIDC_STATE must name a directory');
  process.exit(2);
}
const host = env.TEST_OIDC_HOST || '127.0.0.1';
const port = Number(env.TEST_OIDC_PORT || 0);
const username = env.TEST_OIDC_USERNAME || 'demo';
const password = env.TEST_OIDC_PASSWORD || 'demo';
const randomSecret = () => crypto.randomBytes(24).toString('base64url');
const serverClientSecret = env.TEST_OIDC_SERVER_CLIENT_SECRET || randomSecret();
const testClientSecret = env.TEST_OIDC_TEST_CLIENT_SECRET || randomSecret();
const frontendOrigins = (env.TEST_OIDC_FRONTEND_ORIGINS || 'http://localhost:8090,http://127.0.0.1:8090')
  .split(',').map((o) => o.trim().replace(/\/+$/, '')).filter(Boolean);

const ids = { server: 'wendal-server', frontend: 'wendal-frontend', test: 'wendal-test' };

// --- certificates -------------------------------------------------------------------

function openssl(...args) {
  execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

function validFor30Days(certificate) {
  try {
    openssl('x509', '-in', certificate, '-noout', '-checkend', String(30 * 24 * 3600));
    return true;
  } catch {
    return false;
  }
}

function makeCertificates() {
  fs.mkdirSync(state, { recursive: true, mode: 0o700 });
  const file = (name) => path.join(state, name);
  const madeCa = !fs.existsSync(file('ca.crt')) || !fs.existsSync(file('ca.key'));
  if (madeCa) {
    fs.writeFileSync(file('ca.cnf'), [
      '[req]', 'distinguished_name = dn', 'x509_extensions = ext', 'prompt = no',
      '[dn]', `CN = Wendal local OpenID Connect CA ${crypto.randomBytes(4).toString('hex')}`,
      '[ext]', 'basicConstraints = critical, CA:TRUE, pathlen:0',
      'keyUsage = critical, keyCertSign, cRLSign', 'subjectKeyIdentifier = hash', '',
    ].join('\n'));
    openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-days', '3650', '-config', file('ca.cnf'), '-keyout', file('ca.key'), '-out', file('ca.crt'));
    fs.chmodSync(file('ca.key'), 0o600);
  }
  // A kept server certificate keeps a browser's certificate exception valid across runs.
  const names = [...new Set(['DNS:localhost', 'IP:127.0.0.1', 'IP:::1', net.isIP(host) ? `IP:${host}` : `DNS:${host}`])].join(', ');
  const keep = !madeCa && fs.existsSync(file('server.crt')) && fs.existsSync(file('server.key'))
    && fs.existsSync(file('server.names')) && fs.readFileSync(file('server.names'), 'utf8') === names
    && validFor30Days(file('server.crt'));
  if (!keep) {
    fs.writeFileSync(file('server.cnf'), [
      '[req]', 'distinguished_name = dn', 'prompt = no', '[dn]', `CN = ${host}`,
      '[ext]', 'basicConstraints = critical, CA:FALSE', 'keyUsage = critical, digitalSignature',
      'extendedKeyUsage = serverAuth', `subjectAltName = ${names}`, '',
    ].join('\n'));
    openssl('req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-config', file('server.cnf'), '-keyout', file('server.key'), '-out', file('server.csr'));
    fs.chmodSync(file('server.key'), 0o600);
    openssl('x509', '-req', '-in', file('server.csr'), '-CA', file('ca.crt'), '-CAkey', file('ca.key'),
      '-set_serial', `0x${crypto.randomBytes(16).toString('hex')}`, '-days', '397',
      '-extfile', file('server.cnf'), '-extensions', 'ext', '-out', file('server.crt'));
    fs.writeFileSync(file('server.names'), names);
  }
  return {
    ca: file('ca.crt'),
    key: fs.readFileSync(file('server.key')),
    cert: fs.readFileSync(file('server.crt')),
  };
}

// --- pages ----------------------------------------------------------------------------

const escapeHtml = (text) => String(text).replace(/[&<>"']/g,
  (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

function page(title, body) {
  return `<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1"><meta name="color-scheme" content="light dark">
<title>${escapeHtml(title)}</title>
<style>body{font-family:sans-serif;max-width:22rem;margin:4rem auto;padding:0 1rem}
label,input,button{display:block;width:100%;box-sizing:border-box;margin:.3rem 0}
input,button{padding:.5rem;font-size:1rem}.error{color:#e0364f}</style></head>
<body><h1>${escapeHtml(title)}</h1>${body}</body></html>`;
}

function loginPage(uid, error) {
  return page('Sign in', `${error ? `<p class="error" id="error">${escapeHtml(error)}</p>` : ''}
<form method="post" action="/interaction/${encodeURIComponent(uid)}/login" autocomplete="off">
<label for="username">Username</label><input id="username" name="username" required autofocus>
<label for="password">Password</label><input id="password" name="password" type="password" required>
<button type="submit" id="submit">Sign in</button></form>`);
}

// Compares without leaking the length of the common prefix through timing.
function sameText(a, b) {
  const ha = crypto.createHash('sha256').update(String(a)).digest();
  const hb = crypto.createHash('sha256').update(String(b)).digest();
  return crypto.timingSafeEqual(ha, hb);
}

async function readForm(req) {
  let body = '';
  for await (const chunk of req) {
    body += chunk;
    if (body.length > 64 * 1024) throw new Error('form too large');
  }
  return querystring.parse(body);
}

// --- provider ---------------------------------------------------------------------------

function configuration() {
  const jwk = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' });
  const picture = `data:image/svg+xml,${encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><circle cx="16" cy="16" r="16" fill="#5b7bd5"/>'
    + '<circle cx="16" cy="12" r="6" fill="#fff"/><path d="M5 28a11 9 0 0 1 22 0z" fill="#fff"/></svg>')}`;
  return {
    clients: [
      {
        client_id: ids.server,
        client_secret: serverClientSecret,
        token_endpoint_auth_method: 'client_secret_basic',
        grant_types: [],
        response_types: [],
        redirect_uris: [],
      },
      {
        client_id: ids.frontend,
        token_endpoint_auth_method: 'none',
        application_type: 'web',
        grant_types: ['authorization_code'],
        response_types: ['code'],
        redirect_uris: frontendOrigins.map((o) => `${o}/login/callback`),
        post_logout_redirect_uris: frontendOrigins.flatMap((o) => [o, `${o}/`]),
      },
      {
        client_id: ids.test,
        client_secret: testClientSecret,
        token_endpoint_auth_method: 'client_secret_basic',
        grant_types: ['client_credentials'],
        response_types: [],
        redirect_uris: [],
      },
    ],
    jwks: { keys: [{ ...jwk, use: 'sig', alg: 'RS256', kid: crypto.randomBytes(8).toString('hex') }] },
    cookies: { keys: [randomSecret()] },
    pkce: { methods: ['S256'], required: () => true },
    features: {
      devInteractions: { enabled: false },
      introspection: { enabled: true },
      revocation: { enabled: true },
      clientCredentials: { enabled: true },
    },
    claims: {
      openid: ['sub'],
      profile: ['name', 'preferred_username', 'picture'],
      email: ['email', 'email_verified'],
    },
    // The browser reads the user's profile from the ID token.
    conformIdTokenClaims: false,
    async findAccount(ctx, id) {
      if (id !== username) return undefined;
      return {
        accountId: id,
        async claims() {
          return {
            sub: id, name: 'Demo User', preferred_username: id, picture,
            email: `${id}@example.org`, email_verified: true,
          };
        },
      };
    },
    // Every client here belongs to this installation: grant what it asks for without a
    // consent screen.
    async loadExistingGrant(ctx) {
      const grantId = ctx.oidc.result?.consent?.grantId || ctx.oidc.session.grantIdFor(ctx.oidc.client.clientId);
      if (grantId) {
        const found = await ctx.oidc.provider.Grant.find(grantId);
        if (found) return found;
      }
      const grant = new ctx.oidc.provider.Grant({ clientId: ctx.oidc.client.clientId, accountId: ctx.oidc.session.accountId });
      grant.addOIDCScope('openid profile email offline_access');
      await grant.save();
      return grant;
    },
    clientBasedCORS(ctx, origin, client) {
      return client.redirectUris.some((uri) => new URL(uri).origin === origin);
    },
    interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
    async renderError(ctx, out) {
      ctx.type = 'html';
      ctx.body = page('Error', `<pre id="error">${escapeHtml(JSON.stringify(out, null, 2))}</pre>`);
    },
    async logoutSource(ctx, form) {
      ctx.body = page('Sign out', `${form}<button form="op.logoutForm" type="submit" name="logout" value="yes"
id="logout">Sign out</button>`);
    },
  };
}

async function interaction(provider, req, res) {
  const url = new URL(req.url, 'https://local');
  const match = url.pathname.match(/^\/interaction\/([^/]+)(\/login)?$/);
  if (!match) return false;
  const html = (status, body) => {
    res.writeHead(status, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    res.end(body);
  };
  try {
    const details = await provider.interactionDetails(req, res);
    if (details.prompt.name !== 'login') {
      // Consent is granted by loadExistingGrant; anything else just continues.
      await provider.interactionFinished(req, res, {}, { mergeWithLastSubmission: true });
      return true;
    }
    if (req.method === 'GET' && !match[2]) {
      html(200, loginPage(details.uid));
      return true;
    }
    if (req.method === 'POST' && match[2]) {
      const form = await readForm(req);
      const ok = sameText(form.username ?? '', username) && sameText(form.password ?? '', password);
      if (!ok) {
        html(200, loginPage(details.uid, 'Wrong username or password.'));
        return true;
      }
      await provider.interactionFinished(req, res, { login: { accountId: username } }, { mergeWithLastSubmission: false });
      return true;
    }
    html(405, page('Error', '<p>Method not allowed.</p>'));
  } catch (error) {
    html(400, page('Error', `<p id="error">${escapeHtml(error.message)}</p>`));
  }
  return true;
}

async function main() {
  const certificates = makeCertificates();
  let handler = (req, res) => { res.writeHead(503); res.end(); };
  const server = https.createServer({ key: certificates.key, cert: certificates.cert }, (req, res) => handler(req, res));
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const actualPort = server.address().port;
  const domain = `${net.isIPv6(host) ? `[${host}]` : host}:${actualPort}`;
  const issuer = `https://${domain}`;
  const provider = new Provider(issuer, configuration());
  provider.on('server_error', (ctx, error) => console.error('provider error:', error));
  const callback = provider.callback();
  handler = async (req, res) => {
    if (await interaction(provider, req, res)) return;
    callback(req, res);
  };

  const settings = {
    issuer,
    domain,
    port: actualPort,
    caFile: certificates.ca,
    username,
    serverClientId: ids.server,
    frontendClientId: ids.frontend,
    testClientId: ids.test,
    frontendOrigins,
  };
  const file = path.join(state, 'provider.json');
  const secrets = { ...settings, password, serverClientSecret, testClientSecret };
  fs.writeFileSync(`${file}.tmp`, `${JSON.stringify(secrets, null, 2)}\n`, { mode: 0o600 });
  fs.renameSync(`${file}.tmp`, file);
  console.log(`OIDC_PROVIDER_READY ${JSON.stringify({ ...settings, settingsFile: file })}`);

  const stop = () => process.exit(0);
  process.on('SIGTERM', stop);
}

main().catch((error) => {
  console.error(`OpenID Connect provider failed to start: ${error.message}`);
  process.exit(1);
});
