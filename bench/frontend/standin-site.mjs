// The front end as the benchmarks see it: the real shell, stylesheets and page scripts
// from the work tree (and the build's npm copies), with the management API a stand-in that
// serves the given servers and clients; Debian's Chromium with a signed-in session.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

import { locateStatic, root } from "../../scripts/frontend-tree.mjs";

// playwright-core from the project's node_modules, the browser tests', or the working
// directory's.
export async function loadChromium() {
    const places = [root, path.join(root, "tests", "browser"), process.cwd()];
    for (const place of places) {
        try {
            const file = createRequire(path.join(place, "noop.js")).resolve("playwright-core");
            const playwright = await import(pathToFileURL(file).href);
            return playwright.chromium ?? playwright.default.chromium;
        } catch {
            // next place
        }
    }
    console.error("playwright-core is not installed (npm ci in tests/browser)");
    process.exit(1);
}

export function makeServers(count) {
    return Array.from({ length: count }, (_, i) => ({
        id: i + 1, name: `office-${i + 1}`, endpoint: "192.0.2.10", listenPort: 51820 + i, address: `10.${i}.0.1/16`,
        wireguardInterface: `wg${i}`, mtu: 1420, persistentKeepalive: 25, publicKey: "", privateKey: "",
    }));
}

// Clients spread over the servers in turn, each with the next address of its server's network.
export function makeClients(count, serverCount = 1) {
    return Array.from({ length: count }, (_, i) => {
        const server = i % serverCount;
        const host = Math.floor(i / serverCount) + 2;
        return {
            id: i + 1, name: `client-${String(i).padStart(5, "0")}`, publicKey: "", privateKey: "", presharedKey: "",
            wendalServerId: server + 1, allocatedIp: `10.${server}.${host >> 8}.${host & 255}/32`,
            allowedIp: "0.0.0.0/0", enabled: true,
        };
    });
}

// The status route's answer for a server's clients at a given round: every third client
// online, handshakes spread over the last hours, counters that grow from round to round.
export function makeStatus(server, clients, round = 0) {
    const now = Math.floor(Date.now() / 1000);
    return {
        id: server.id, wireguardInterface: server.wireguardInterface, up: true, activeState: "active",
        clients: clients.map((client, i) => ({
            id: client.id, name: client.name, publicKey: client.publicKey, enabled: client.enabled,
            online: i % 3 === 0, latestHandshake: i % 7 === 6 ? 0 : now - (i % 3 === 0 ? 30 : 600 + i * 7),
            endpoint: `198.51.100.${i % 250}:${40000 + (i % 20000)}`,
            receivedBytes: (i + 1) * 1234 + round * 4096, sentBytes: (i + 1) * 5678 + round * 8192,
            allowedIps: [client.allocatedIp], drift: "",
        })),
        unexplainedPeers: [], inSync: true,
    };
}

// The traffic route's answer: a bucket every `bucketSeconds` in which bytes moved, for
// every other bucket.
export function makeTraffic(clientId, from, to) {
    const bucketSeconds = to - from > 2 * 86400 ? 3600 : 300;
    const buckets = [];
    for (let start = Math.ceil(from / bucketSeconds) * bucketSeconds; start <= to; start += 2 * bucketSeconds) {
        buckets.push({ start, receivedBytes: 1000 + (start % 7919) * 100, sentBytes: 500 + (start % 4231) * 300 });
    }
    return { clientId, from, to, bucketSeconds, buckets };
}

const types = { ".js": "text/javascript", ".css": "text/css", ".json": "application/json", ".html": "text/html",
                ".svg": "image/svg+xml", ".webp": "image/webp", ".woff2": "font/woff2" };

// Serves the site on loopback; gives its base address and close().
export async function startSite(servers, clients) {
    const indexPage = fs.readFileSync(path.join(root, "src/web/tmpl/index"), "utf8")
        .replace(/\{\{define "content"\}\}\n?/, "").replace(/\{\{end\}\}\n?/, "")
        .replace("{{.OidcDomain}}", "provider.invalid").replace("{{.OidcFrontendClientId}}", "bench")
        .replace("{{.StatusRefreshSeconds}}", "15");
    const byServer = new Map(servers.map((server) => [`/api/management/server/${server.id}/client`,
        JSON.stringify(clients.filter((client) => client.wendalServerId === server.id))]));
    const site = http.createServer((request, response) => {
        const url = new URL(request.url, "http://localhost");
        const json = (text) => {
            response.writeHead(200, { "Content-Type": "application/json" });
            response.end(text);
        };
        if (url.pathname === "/api/management/server") return json(JSON.stringify(servers));
        if (byServer.has(url.pathname)) return json(byServer.get(url.pathname));
        const status = url.pathname.match(/^\/api\/management\/server\/(\d+)\/status$/);
        if (status) {
            const server = servers.find((entry) => entry.id === Number(status[1]));
            site.statusRounds = (site.statusRounds ?? 0) + 1;
            return json(JSON.stringify(makeStatus(server,
                clients.filter((client) => client.wendalServerId === server.id), site.statusRounds)));
        }
        const traffic = url.pathname.match(/^\/api\/management\/server\/\d+\/client\/(\d+)\/traffic$/);
        if (traffic) {
            return json(JSON.stringify(makeTraffic(Number(traffic[1]), Number(url.searchParams.get("from")),
                Number(url.searchParams.get("to")))));
        }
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
    await new Promise((resolve) => site.listen(0, "127.0.0.1", resolve));
    return { base: `http://127.0.0.1:${site.address().port}`, close: () => site.close() };
}

export async function launch(chromium) {
    return chromium.launch({
        executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
        headless: true,
        args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync"],
    });
}

// A browser context whose page is signed in as far as the front end can tell.
export async function signedInContext(browser, options = {}) {
    const context = await browser.newContext({ viewport: { width: 1600, height: 1000 }, ...options });
    await context.addInitScript(() => {
        localStorage.setItem("/wendal/api/access-token", "bench");
        sessionStorage.setItem("oidc.user:https://provider.invalid:bench", JSON.stringify({
            access_token: "bench", token_type: "Bearer", scope: "openid", profile: { sub: "bench" },
            expires_at: Math.floor(Date.now() / 1000) + 3600,
        }));
    });
    return context;
}

export function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
}
