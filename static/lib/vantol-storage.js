// What the shell keeps in the browser: the access token (localStorage, shared by the
// tabs) and the page to return to after signing in (sessionStorage, per tab). Keys carry
// the application's prefix, so that two applications on one origin keep theirs apart.

let storagePrefix = "";

export function setStoragePrefix(prefix) {
    storagePrefix = prefix;
}

function redirectKey() {
    return `${storagePrefix}/login/redirect`;
}

function signInStartKey() {
    return `${storagePrefix}/login/history-index`;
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

// Where in the tab's history the sign-in left for the provider.
export function setSignInStart(index) {
    sessionStorage.setItem(signInStartKey(), String(index));
}

// The stored position, once: null when there is none.
export function takeSignInStart() {
    const stored = sessionStorage.getItem(signInStartKey());
    sessionStorage.removeItem(signInStartKey());
    return stored === null ? null : Number(stored);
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
