// Sign-in through the OpenID Connect provider (authorization code with PKCE): the route
// handlers that demand or refuse a signed-in user, the callback, and the store the page
// reads the user from.
import Alpine from "./alpine.js";
import { UserManager } from "./openid-client/index.js";
import alert from "./ui/alert.js";
import { localize } from "./vantol-localize.js";
import {
    deleteAccessToken,
    getRedirect,
    hasAccessToken,
    setAccessToken,
    setRedirect,
    setSignInStart,
    takeSignInStart,
} from "./vantol-storage.js";

let routerBasePath = "";
let userManager = null;

// The callback address is made from the base path stored at the time of the call.
export function setupAuthentication(config) {
    const scope = ["openid profile email offline_access", config.additionalScopes].filter(Boolean).join(" ");
    userManager = new UserManager({
        redirect_uri: `${location.origin}${trimTrailingSlash(routerBasePath)}/login/callback`,
        post_logout_redirect_uri: location.origin,
        scope,
        code_challenge_method: "S256",
        ...config,
    });
}

export function setRouterBasePath(basePath) {
    routerBasePath = basePath;
}

function trimTrailingSlash(path) {
    return path.replace(/\/+$/, "");
}

// The page path as the router base path leaves it ("server/config" under the base "/").
function pagePath(path) {
    return path.substring(routerBasePath.length);
}

// The remembered page, as an address the router takes the same way from every page.
function rememberedAddress() {
    const remembered = getRedirect();
    if (!remembered) return "/";
    return remembered.startsWith("/") ? remembered : `${trimTrailingSlash(routerBasePath)}/${remembered}`;
}

export async function checkLogin() {
    if (!hasAccessToken()) return false;
    try {
        const user = await userManager.getUser();
        return Boolean(user?.profile);
    } catch (error) {
        console.error("Could not read the signed-in user", error);
        return false;
    }
}

async function loadProfile() {
    try {
        return (await userManager?.getUser())?.profile ?? null;
    } catch (error) {
        console.error("Could not read the signed-in user", error);
        return null;
    }
}

export async function needsLogin(context) {
    if (await checkLogin()) return undefined;
    setRedirect(pagePath(context.path));
    return context.redirect("/login");
}

// A signed-in user on the login page goes on to the page the sign-in was for (the sign-in
// comes back through here, see leaveProviderPages).
export async function needsLogout(context) {
    if (await checkLogin()) return context.redirect(rememberedAddress());
    return undefined;
}

// The current entry's place in the tab's history: the last one, less the entries of this
// origin ahead of it that the Navigation API knows of (after going back). Its own index
// counts only the entries of this origin, so it cannot tell the place by itself.
function historyIndex() {
    const navigation = globalThis.navigation;
    const ahead = navigation?.currentEntry ? navigation.entries().length - 1 - navigation.currentEntry.index : 0;
    return history.length - 1 - ahead;
}

// The provider's pages (its login form, a consent page) stay in the tab's history, and
// Back from the app would reopen them after their interaction has ended. So the callback
// returns to the entry sign-in started from, the app's login page, which then goes on
// with replace; the next navigation drops the provider's entries for good.
// True when it went back.
function leaveProviderPages() {
    const start = takeSignInStart();
    const steps = start === null ? 0 : historyIndex() - start;
    // More steps than any sign-in takes means the position is not ours: stay.
    if (!(steps > 0 && steps < 50)) return false;
    history.go(-steps);
    return true;
}

function showSignInFailure(error) {
    alert({
        title: localize({ key: "authentication-login-title" }),
        message: error.message,
        closeLabel: localize({ key: "close" }),
        negative: true,
    });
}

export async function openIdLogin() {
    try {
        setSignInStart(historyIndex());
        await userManager.signinRedirect();
    } catch (error) {
        // Provider unreachable, or no Web Crypto (the page is not served over HTTPS or from
        // localhost): without this the button would silently do nothing.
        console.error("Sign-in could not be started", error);
        showSignInFailure(error);
    }
}

export async function performLogin(context) {
    let user;
    try {
        user = await userManager.signinCallback();
        if (!user?.access_token) throw new Error("The provider returned no access token.");
    } catch (error) {
        // Typically a callback address without a pending sign-in (reloaded or bookmarked):
        // say so and offer the login page again instead of an empty page.
        console.error("Sign-in could not be completed", error);
        showSignInFailure(error);
        return context.redirect("/login");
    }
    setAccessToken(user.access_token);
    if (leaveProviderPages()) return "stop";
    Alpine.store("authentication").login();
    return context.redirect(rememberedAddress());
}

// The login page the callback went back to may come from the back-forward cache, as it
// was before the sign-in: it goes on to the page asked for.
async function resumeAfterSignIn(event) {
    const store = Alpine.store("authentication");
    if (!event.persisted || !store || store.loggedIn || !(await checkLogin())) return;
    store.loggedIn = true;
    store.user = await loadProfile();
    window.PineconeRouter.context.redirect(rememberedAddress());
}

export async function createAuthenticationStore() {
    window.addEventListener("pageshow", resumeAfterSignIn);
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
            window.PineconeRouter.context.navigate("/login");
            this.loggedIn = false;
        },
    };
}
