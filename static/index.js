// Start-up: load both language files, then set up the shell.
import { setup } from "./lib/vantol-alpine-tools.js";
import { get } from "./lib/vantol-http.js";

async function start() {
    const de = await get("/static/langs/de.json");
    const en = await get("/static/langs/en.json");
    await setup({
        defaultArea: "server",
        defaultPage: "config",
        baseScriptPath: "/static/js/",
        routerBasePath: "/",
        storagePrefix: "/wendal",
        openIdConfig: window.wendalOpenIdConfig,
        languages: { en, de },
    });
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
