#!/usr/bin/env node
// How the clients page copes with many clients: time to first show the list, and for a
// keystroke in the search field the time until the list is updated and laid out, until
// the next frame, and the page's main-thread CPU time for it (including the 0.4 s after,
// while the items' transitions run).
//
// The page runs in Debian's Chromium with the real shell and static tree; only the
// management API is a stand-in serving N generated clients, since what is measured is
// the browser's work (standin-site.mjs). Needs the front-end copies built (the build, or
// scripts/build-frontend.mjs build/frontend) and playwright-core in node_modules.
//
//   node bench/frontend/client_search_bench.mjs [--clients=1000] [--rounds=5]
import os from "node:os";

import { launch, loadChromium, makeClients, makeServers, median, signedInContext, startSite } from "./standin-site.mjs";

const args = Object.fromEntries(process.argv.slice(2).map((arg) => arg.replace(/^--/, "").split("=")));
const clientCount = Number(args.clients ?? 1000);
const rounds = Number(args.rounds ?? 5);
const keystrokeTargetMs = 100;

const chromium = await loadChromium();
const site = await startSite(makeServers(1), makeClients(clientCount));
const base = site.base;
const browser = await launch(chromium);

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

// The search goes from everything to one client and back: narrowing, then widening,
// which is when a list has to build its items again.
const terms = ["c", "cl", "client-0", "client-00", "client-000", "client-0001", "client-000", "client-00", "", "1", ""];
const timings = new Map(terms.map((term, index) => [index, []]));
const firstShow = [];

for (let round = 0; round < rounds; round++) {
    const context = await signedInContext(browser);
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
site.close();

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
