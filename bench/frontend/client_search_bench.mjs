#!/usr/bin/env node
// How the clients page copes with many clients: time to first show the list, and for a
// keystroke in the search field the time until the list is updated and laid out, until
// the next frame, and the page's main-thread CPU time for it (including the 0.4 s after,
// while the items' transitions run).
//
// The page runs in Debian's Chromium with the real shell and static tree; only the
// management API is a stand-in serving N generated clients, since what is measured is
// the browser's work. Needs the front-end copies built (the build, or
// scripts/build-frontend.mjs build/frontend) and
// playwright-core in node_modules.
//
//   node bench/frontend/client_search_bench.mjs [--clients=1000] [--rounds=5]
import http from "node:http";
import os from "node:os";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

import { locateStatic, root } from "../../scripts/frontend-tree.mjs";

const args = Object.fromEntries(process.argv.slice(2).map((arg) => arg.replace(/^--/, "").split("=")));
const clientCount = Number(args.clients ?? 1000);
const rounds = Number(args.rounds ?? 5);
const keystrokeTargetMs = 100;

// playwright-core from the project's node_modules, or from the working directory's.
async function loadPlaywright() {
    try {
        return await import("playwright-core");
    } catch {
        const fromCwd = createRequire(path.join(process.cwd(), "noop.js")).resolve("playwright-core");
        return import(pathToFileURL(fromCwd).href);
    }
}

let chromium;
try {
    const playwright = await loadPlaywright();
    chromium = playwright.chromium ?? playwright.default.chromium;
} catch {
    console.error("client_search_bench: playwright-core is not installed (npm ci)");
    process.exit(1);
}

const servers = [
    { id: 1, name: "office", endpoint: "192.0.2.10", listenPort: 51820, address: "10.0.0.1/16",
      wireguardInterface: "wg0", mtu: 1420, persistentKeepalive: 25, publicKey: "", privateKey: "" },
];
const clients = Array.from({ length: clientCount }, (_, i) => ({
    id: i + 1, name: `client-${String(i).padStart(5, "0")}`, publicKey: "", privateKey: "", presharedKey: "",
    wendalServerId: 1, allocatedIp: `10.0.${(i + 2) >> 8}.${(i + 2) & 255}/32`, allowedIp: "0.0.0.0/0", enabled: true,
}));

const indexPage = fs.readFileSync(path.join(root, "src/web/tmpl/index"), "utf8")
    .replace(/\{\{define "content"\}\}\n?/, "").replace(/\{\{end\}\}\n?/, "")
    .replace("{{.OidcDomain}}", "provider.invalid").replace("{{.OidcFrontendClientId}}", "bench");
const types = { ".js": "text/javascript", ".css": "text/css", ".json": "application/json", ".html": "text/html",
                ".svg": "image/svg+xml", ".webp": "image/webp", ".woff2": "font/woff2" };

const server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://localhost");
    const json = (body) => {
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end(JSON.stringify(body));
    };
    if (url.pathname === "/api/management/server") return json(servers);
    if (url.pathname === "/api/management/server/1/client") return json(clients);
    if (url.pathname.startsWith("/static/")) {
        const file = locateStatic(url.pathname);
        if (file === null) {
            response.writeHead(404);
            return response.end();
        }
        response.writeHead(200, { "Content-Type": types[path.extname(file)] ?? "application/octet-stream" });
        return response.end(fs.readFileSync(file));
    }
    response.writeHead(200, { "Content-Type": "text/html" });
    response.end(indexPage);
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const base = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
});

// Wall times on a busy machine mostly show how long the page waited for a core, so the
// page's main-thread CPU time (from a trace of the keystroke) is the figure to judge by.
function mainThreadCpuMs(trace) {
    const events = trace.traceEvents ?? trace;
    const mainThreads = new Set(events
        .filter((event) => event.ph === "M" && event.name === "thread_name" && event.args?.name === "CrRendererMain")
        .map((event) => `${event.pid}:${event.tid}`));
    return events
        .filter((event) => event.ph === "X" && event.name === "ThreadControllerImpl::RunTask" &&
                           mainThreads.has(`${event.pid}:${event.tid}`))
        .reduce((sum, event) => sum + (event.tdur ?? event.dur) / 1000, 0);
}

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
}

// The search goes from everything to one client and back: narrowing, then widening,
// which is when a list has to build its items again.
const terms = ["c", "cl", "client-0", "client-00", "client-000", "client-0001", "client-000", "client-00", "", "1", ""];
const timings = new Map(terms.map((term, index) => [index, []]));
const firstShow = [];

for (let round = 0; round < rounds; round++) {
    const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
    await context.addInitScript(() => {
        localStorage.setItem("/wendal/api/access-token", "bench");
        sessionStorage.setItem("oidc.user:https://provider.invalid:bench", JSON.stringify({
            access_token: "bench", token_type: "Bearer", scope: "openid", profile: { sub: "bench" },
            expires_at: Math.floor(Date.now() / 1000) + 3600,
        }));
    });
    const page = await context.newPage();
    const started = Date.now();
    await page.goto(`${base}/client/config`);
    await page.waitForSelector(".config-search-bar", { timeout: 60000 });
    firstShow.push(Date.now() - started);
    // Let fonts and the background picture settle so that typing is measured alone.
    await page.waitForTimeout(1000);
    for (const [index, term] of terms.entries()) {
        await browser.startTracing(page, { categories: ["toplevel"] });
        const measured = await page.evaluate(async (text) => {
            const input = document.querySelector(".config-search-bar");
            const list = document.querySelector(".config-list-items-inner");
            const start = performance.now();
            input.value = text;
            input.dispatchEvent(new Event("input"));
            await new Promise((resolve) => setTimeout(resolve, 0));
            void list.offsetHeight;
            const updated = performance.now() - start;
            await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
            const painted = performance.now() - start;
            // The items' hover and active transitions last 0.3 s; each keystroke starts
            // from a still page.
            await new Promise((resolve) => setTimeout(resolve, 400));
            return { updated, painted };
        }, term);
        measured.cpu = mainThreadCpuMs(JSON.parse((await browser.stopTracing()).toString()));
        timings.get(index).push(measured);
    }
    await context.close();
}
await browser.close();
server.close();

console.log(`clients page with ${clientCount} clients, ${rounds} rounds (median, max in ms; wall clock)`);
console.log(`load average at the end: ${os.loadavg().map((value) => value.toFixed(1)).join(" ")}`);
console.log(`first show of the list (navigation to search field): ${median(firstShow)}, ${Math.max(...firstShow)}`);
let worst = 0;
console.log(`${"search text".padEnd(23)} ${"list updated".padStart(15)} ${"next frame".padStart(15)} ${"main-thread CPU".padStart(17)}`);
for (const [index, term] of terms.entries()) {
    const column = (name) => timings.get(index).map((entry) => entry[name]);
    worst = Math.max(worst, median(column("cpu")));
    const cell = (values, width = 15) => `${median(values).toFixed(1)} / ${Math.max(...values).toFixed(1)}`.padStart(width);
    console.log(`search ${JSON.stringify(term).padEnd(16)} ${cell(column("updated"))} ${cell(column("painted"))} ${cell(column("cpu"), 17)}`);
}
console.log(`worst median main-thread CPU per keystroke ${worst.toFixed(1)} ms, target < ${keystrokeTargetMs} ms: ${worst < keystrokeTargetMs ? "met" : "NOT met"}`);
