// The shell of the single-page application: sets up Alpine with its stores and
// directives, the router, localization and sign-in. The pieces live in modules of their
// own (storage, sign-in, pages, directives); this one starts them and exports them all
// under one name for the pages.
import Alpine from "./alpine.js";
import PineconeRouter from "./pinecone-router.js";
import { setupActiveDirectives, setupLocalization } from "./vantol-directives.js";
import { fetchScript, setScriptBasePath } from "./vantol-pages.js";
import { createAuthenticationStore, setRouterBasePath, setupAuthentication } from "./vantol-sign-in.js";
import { setStoragePrefix } from "./vantol-storage.js";

export { getLanguage, localize } from "./vantol-localize.js";
export {
    deleteAccessToken,
    deleteRedirect,
    getAccessToken,
    getRedirect,
    hasAccessToken,
    setAccessToken,
    setRedirect,
} from "./vantol-storage.js";
export { checkLogin, needsLogin, needsLogout, openIdLogin, performLogin } from "./vantol-sign-in.js";
export { fetchScript } from "./vantol-pages.js";
export { setupActiveDirectives, setupLocalization } from "./vantol-directives.js";

export async function setup({
    defaultArea,
    defaultPage,
    baseScriptPath = "/static/js/",
    routerBasePath: basePath = "",
    storagePrefix: prefix,
    openIdConfig,
    languages = {},
    afterSetup = async () => {},
} = {}) {
    // Before the base path is stored: the sign-in comes back to <origin>/login/callback.
    if (openIdConfig) setupAuthentication(openIdConfig);
    setRouterBasePath(basePath);
    setStoragePrefix(prefix ?? "");

    window.Alpine = Alpine;
    Alpine.plugin(PineconeRouter);
    if (Object.keys(languages).length > 0) setupLocalization(Alpine, languages);

    setupActiveDirectives(Alpine);
    Alpine.store("loaded", false);
    Alpine.store("authentication", await createAuthenticationStore());
    Alpine.store("navigation", {
        area: defaultArea,
        page: defaultPage,
        navigate({ area, page }) {
            this.area = area;
            this.page = page;
        },
        fetchScript,
    });

    setScriptBasePath(baseScriptPath);
    document.addEventListener("alpine:init", () => {
        window.PineconeRouter.settings.basePath = basePath;
        window.PineconeRouter.settings.templateTargetId = "app";
        window.PineconeRouter.settings.includeQuery = false;
    });

    await afterSetup();
    Alpine.start();
    Alpine.store("loaded", true);
}
