// The shell of the single-page application: sets up Alpine with its stores and
// directives, the router, localization and sign-in.
import Alpine from './alpine.js';
import PineconeRouter from './pinecone-router.js';
import { UserManager } from './openid-client/index.js';
import alert from './ui/alert.js';
import { getLanguage, localize, setLanguages } from './vantol-localize.js';

export { getLanguage, localize };

let scriptBasePath = '/static/js/';
let routerBasePath = '';
let storagePrefix = '';
let userManager = null;

// ---------------------------------------------------------------------------------------
// Browser storage

function redirectKey() {
  return `${storagePrefix}/login/redirect`;
}

function accessTokenKey() {
  return `${storagePrefix}/api/access-token`;
}

export function setRedirect(path) {
  sessionStorage.setItem(redirectKey(), path);
}

export function getRedirect() {
  return sessionStorage.getItem(redirectKey()) || undefined;
}

export function deleteRedirect() {
  sessionStorage.removeItem(redirectKey());
}

export function hasAccessToken() {
  return Boolean(localStorage.getItem(accessTokenKey()));
}

export function getAccessToken() {
  return localStorage.getItem(accessTokenKey()) || undefined;
}

export function setAccessToken(token) {
  localStorage.setItem(accessTokenKey(), token);
}

export function deleteAccessToken() {
  localStorage.removeItem(accessTokenKey());
}

// ---------------------------------------------------------------------------------------
// Sign-in

function setupAuthentication(config) {
  const scope = ['openid profile email offline_access', config.additionalScopes].filter(Boolean).join(' ');
  userManager = new UserManager({
    redirect_uri: `${location.origin}${trimTrailingSlash(routerBasePath)}/login/callback`,
    post_logout_redirect_uri: location.origin,
    scope,
    code_challenge_method: 'S256',
    ...config,
  });
}

function trimTrailingSlash(path) {
  return path.replace(/\/+$/, '');
}

// The page path as the router base path leaves it ("server/config" under the base "/").
function pagePath(path) {
  return path.substring(routerBasePath.length);
}

// The remembered page, as an address the router takes the same way from every page.
function rememberedAddress() {
  const remembered = getRedirect();
  if (!remembered) return '/';
  return remembered.startsWith('/') ? remembered : `${trimTrailingSlash(routerBasePath)}/${remembered}`;
}

export async function checkLogin() {
  if (!hasAccessToken()) return false;
  try {
    const user = await userManager.getUser();
    return Boolean(user?.profile);
  } catch (error) {
    console.error('Could not read the signed-in user', error);
    return false;
  }
}

async function loadProfile() {
  try {
    return (await userManager?.getUser())?.profile ?? null;
  } catch (error) {
    console.error('Could not read the signed-in user', error);
    return null;
  }
}

export async function needsLogin(context) {
  if (await checkLogin()) return undefined;
  setRedirect(pagePath(context.path));
  return context.redirect('/login');
}

export async function needsLogout(context) {
  if (await checkLogin()) return context.redirect('/');
  return undefined;
}

function showSignInFailure(error) {
  alert({
    title: localize({ key: 'authentication-login-title' }),
    message: error.message,
    closeLabel: localize({ key: 'close' }),
    negative: true,
  });
}

export async function openIdLogin() {
  try {
    await userManager.signinRedirect();
  } catch (error) {
    // Provider unreachable, or no Web Crypto (the page is not served over HTTPS or from
    // localhost): without this the button would silently do nothing.
    console.error('Sign-in could not be started', error);
    showSignInFailure(error);
  }
}

export async function performLogin(context) {
  let user;
  try {
    user = await userManager.signinCallback();
    if (!user?.access_token) throw new Error('The provider returned no access token.');
  } catch (error) {
    // Typically a callback address without a pending sign-in (reloaded or bookmarked):
    // say so and offer the login page again instead of an empty page.
    console.error('Sign-in could not be completed', error);
    showSignInFailure(error);
    return context.redirect('/login');
  }
  setAccessToken(user.access_token);
  Alpine.store('authentication').login();
  return context.redirect(rememberedAddress());
}

async function createAuthenticationStore() {
  const loggedIn = await checkLogin();
  return {
    user: loggedIn ? await loadProfile() : null,
    loggedIn,
    needsLogin,
    needsLogout,
    performLogin,
    async login() {
      this.loggedIn = true;
      this.user = await loadProfile();
      window.PineconeRouter.context.navigate(rememberedAddress());
    },
    logout() {
      deleteAccessToken();
      // Remember the page being left so that signing in again returns to it; the login
      // pages themselves are no place to return to.
      const current = pagePath(location.pathname);
      if (!/^\/?login(\/|$)/.test(current)) setRedirect(current);
      window.PineconeRouter.context.navigate('/login');
      this.loggedIn = false;
    },
  };
}

// ---------------------------------------------------------------------------------------
// Pages

export async function fetchScript(context) {
  const segments = context.route.split('/').filter((segment) => segment !== '');
  let page = segments[segments.length - 1];
  let area = segments[segments.length - 2];
  if (area === undefined) {
    area = page;
    page = 'index';
  }
  await import(`${scriptBasePath}${area}/${page.replaceAll(':', '')}.js`);
  Alpine.store('navigation').navigate({ area, page });
}

// ---------------------------------------------------------------------------------------
// Directives

const htmlEscapes = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function escapeValues(values) {
  return Object.fromEntries(Object.keys(values).map((name) => [
    name, String(values[name]).replace(/[&<>"']/g, (character) => htmlEscapes[character]),
  ]));
}

export function setupLocalization(alpine, languages) {
  setLanguages(languages);
  alpine.directive('localize', (el, { value: key, modifiers, expression }, { effect, evaluateLater }) => {
    const readValues = expression ? evaluateLater(expression) : (receive) => receive({});
    effect(() => {
      readValues((values) => {
        const text = localize({ key, values: values ?? {} });
        let targeted = false;
        if (modifiers.includes('html')) {
          // The texts are ours and may hold markup; the values are data (names, addresses)
          // and go in as text.
          el.innerHTML = localize({ key, values: escapeValues(values ?? {}) });
          targeted = true;
        }
        for (const attribute of ['title', 'aria-label', 'placeholder']) {
          if (modifiers.includes(attribute)) {
            el.setAttribute(attribute, text);
            targeted = true;
          }
        }
        if (!targeted) el.textContent = text;
      });
    });
  });
}

export function setupActiveDirectives(alpine) {
  alpine.directive('active-route', (el, { expression, modifiers }, { effect }) => {
    effect(() => {
      const navigation = alpine.store('navigation');
      const current = modifiers.includes('area') ? navigation.area : navigation.page;
      el.classList.toggle('is--active', current === expression);
    });
  });
  alpine.directive('active', (el, { expression }, { effect, evaluateLater }) => {
    const read = evaluateLater(expression);
    effect(() => read((value) => el.classList.toggle('is--active', Boolean(value))));
  });
}

// ---------------------------------------------------------------------------------------
// Start-up

export async function setup({
  defaultArea,
  defaultPage,
  baseScriptPath = '/static/js/',
  routerBasePath: basePath = '',
  storagePrefix: prefix,
  openIdConfig,
  languages = {},
  afterSetup = async () => {},
} = {}) {
  // Before the base path is stored: the sign-in comes back to <origin>/login/callback.
  if (openIdConfig) setupAuthentication(openIdConfig);
  routerBasePath = basePath;
  storagePrefix = prefix ?? '';

  window.Alpine = Alpine;
  Alpine.plugin(PineconeRouter);
  if (Object.keys(languages).length > 0) setupLocalization(Alpine, languages);

  setupActiveDirectives(Alpine);
  Alpine.store('loaded', false);
  Alpine.store('authentication', await createAuthenticationStore());
  Alpine.store('navigation', {
    area: defaultArea,
    page: defaultPage,
    navigate({ area, page }) {
      this.area = area;
      this.page = page;
    },
    fetchScript,
  });

  scriptBasePath = baseScriptPath;
  document.addEventListener('alpine:init', () => {
    window.PineconeRouter.settings.basePath = routerBasePath;
    window.PineconeRouter.settings.templateTargetId = 'app';
    window.PineconeRouter.settings.includeQuery = false;
  });

  await afterSetup();
  Alpine.start();
  Alpine.store('loaded', true);
}
