// The router and the dialogs in a real headless Chromium: a page under
// tests/frontend/fixtures/ drives them and reports what it saw; the pages are served from
// the work tree over loopback, every unknown path answering the page as the index page
// does in the product.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { locateStatic, root } from "../../scripts/frontend-tree.mjs";

const chromium = process.env.CHROMIUM ?? "/usr/bin/chromium";
const types = {
    ".js": "text/javascript; charset=utf-8",
    ".html": "text/html; charset=utf-8",
    ".json": "application/json",
};

let server;
let base;
let results;

function serve(request, response) {
    const { pathname } = new URL(request.url, "http://localhost");
    const fixture = path.normalize(path.join(root, decodeURIComponent(pathname)));
    const wanted = pathname.startsWith("/static/")
        ? locateStatic(decodeURIComponent(pathname))
        : pathname.startsWith("/tests/frontend/fixtures/") &&
            fixture.startsWith(root + path.sep) &&
            fs.existsSync(fixture) &&
            fs.statSync(fixture).isFile()
          ? fixture
          : null;
    if (wanted) {
        response.writeHead(200, { "Content-Type": types[path.extname(wanted)] ?? "text/plain; charset=utf-8" });
        response.end(fs.readFileSync(wanted));
        return;
    }
    if (pathname.startsWith("/static/") || pathname.startsWith("/tests/")) {
        response.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" });
        response.end("404 page not found\n");
        return;
    }
    response.writeHead(200, { "Content-Type": types[".html"] });
    response.end(fs.readFileSync(path.join(root, "tests/frontend/fixtures/shell.html")));
}

function dumpDom(address) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), "wendal-chromium-"));
    const args = [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        `--user-data-dir=${profile}`,
        "--lang=en-US",
        "--virtual-time-budget=20000",
        "--dump-dom",
        address,
    ];
    return new Promise((resolve, reject) => {
        execFile(chromium, args, { timeout: 60000, maxBuffer: 16 * 1024 * 1024 }, (error, stdout) => {
            fs.rmSync(profile, { recursive: true, force: true });
            if (error) reject(error);
            else resolve(stdout);
        });
    });
}

const haveBrowser = fs.existsSync(chromium);
const haveLibraries = locateStatic("static/lib/alpine.js") !== null;

before(async () => {
    if (!haveBrowser || !haveLibraries) return;
    server = http.createServer(serve);
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    base = `http://127.0.0.1:${server.address().port}`;
    const dom = await dumpDom(`${base}/start?code=abc&state=xyz`);
    const encoded = dom.match(/<pre id="results">([A-Za-z0-9+/=]*)<\/pre>/)?.[1];
    assert.ok(encoded, "the check page reported no results");
    results = JSON.parse(Buffer.from(encoded, "base64").toString("utf8"));
    assert.equal(results.error, undefined, results.error);
});

after(() => server?.close());

const skip = !haveBrowser ? `no browser at ${chromium}` : !haveLibraries ? "the front-end copies are not built" : false;

test("first load routes the current path in place; not found redirects without the query", { skip }, () => {
    assert.deepEqual(results.firstLoad, {
        address: "/one",
        addedEntries: 0,
        text: "one rendered",
        calls: ["one-1:/one", "one-2:/one"],
    });
});

test("paths match segment by segment, without regard to slashes at either end", { skip }, () => {
    // A path without a leading slash is taken below the base path, never below the current
    // address; leaving a page removes its content but not the route declarations.
    assert.deepEqual(results.relative, {
        address: "/item/42/",
        calls: ["item:42:/item/42/"],
        pageOneLeft: true,
        routeDeclarations: 6,
    });
});

test("a redirect ends the handler chain, shows no template, replaces the history entry", { skip }, () => {
    assert.deepEqual(results.stop, {
        address: "/one",
        calls: ["one-1:/one", "one-2:/one"],
        addedEntries: 1,
        slowShown: false,
        templateFetches: 1,
    });
    assert.equal(results.query, "/one");
});

test("a newer navigation abandons one still in its handlers; a failing handler shows nothing", { skip }, () => {
    assert.deepEqual(results.abandon, {
        address: "/item/7",
        calls: ["item:7:/item/7", "slow-finished"],
        slowShown: false,
    });
    assert.deepEqual(results.failure, { address: "/bad", pageOneLeft: true, slowShown: false });
});

test("plain clicks on local links navigate in the page; others are left to the browser", { skip }, () => {
    // plain, ctrl, meta, middle button, target _blank, foreign address
    assert.deepEqual(results.links, { intercepted: [true, false, false, false, false, false], address: "/item/9" });
    assert.deepEqual(results.back, { address: "/item/9", sameLength: true, calls: ["item:9:/item/9"] });
});

test("x-localize fills text or attributes and follows its values; active marks follow the store", { skip }, () => {
    assert.deepEqual(results.directivesBefore, {
        text: "Hello edge",
        attrs: ["kept", "Hello edge", "Hello edge"],
        html: "plain <b>edge</b>",
        placeholder: "Hello {name}",
        active: [],
    });
    assert.deepEqual(results.directivesAfter, {
        text: "Hello <i>x</i>",
        attrs: ["kept", "Hello <i>x</i>", "Hello <i>x</i>"],
        // Values go into markup texts as text.
        html: "plain <b>&lt;i&gt;x&lt;/i&gt;</b>",
        placeholder: "Hello {name}",
        active: ["area", "page", "active"],
    });
});

test("dialogs show markup as text, answer, and remove themselves; the loader loads twice", { skip }, () => {
    assert.deepEqual(results.alert, {
        title: `${base}/item/9`,
        message: '<b>bold</b> & <img src=x onerror="window.injected = true">',
        label: "<i>Close</i>",
        elementsInside: 0,
        classes: "palvex-modal is--negative",
        buttonId: true,
        settled: true,
        removed: true,
    });
    assert.deepEqual(results.confirm, {
        open: 2,
        buttons: ["DeclineButton", "ApproveButton"],
        accents: ["palvex-modal is--negative", "palvex-modal is--warning"],
        answers: [false, true],
        left: 0,
    });
    assert.equal(results.injected, false);
    assert.deepEqual(results.loader, { defined: true, scriptErrors: [] });
});
