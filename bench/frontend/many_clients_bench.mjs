#!/usr/bin/env node
// The clients and allocation pages with many clients (10,000 unless told), measured in
// Chromium with the page's own clock (performance.now, the Long Tasks API and the Event
// Timing API):
//   - page ready: from the start of navigation until the clients page shows its form and a
//     list as long as every client's item, or the allocation page has every row;
//   - longest main-thread task while the page loads and is used;
//   - filter keystroke to next paint: a key typed into the search field, from the key
//     event to the paint that shows its result (Event Timing's duration), for texts that
//     narrow the list and widen it again;
//   - suggestion: from choosing "Add new client" until the form shows the suggested
//     address;
//   - scrolling: the allocation page scrolled to its end and the clients list walked
//     with End and Home, the longest task while the rows come and go.
// The pages' own User Timing entries follow: "wendal:clients-shown" and
// "wendal:allocation-shown", marked when the list or the tables stand in the document, and
// the "wendal:suggestion" measure; they show in the Performance panel of DevTools too.
// Each of these is also given as the page's main-thread CPU time, from a trace (the sum
// of the renderer main thread's tasks, and its longest task): on a machine shared with
// builds, the wall times mostly show how long the page waited for a core.
// Only the management API is a stand-in (standin-site.mjs), so the figures are the
// browser's work.
//
// --no-blur takes away the signed-in page's backdrop blur: Chromium without a graphics card
// (as on a build machine) blurs in software for every frame that changes, which costs the
// same with 40 clients as with 10,000 and hides what the pages themselves cost.
//
//   node bench/frontend/many_clients_bench.mjs [--clients=10000] [--servers=4] [--rounds=3] [--no-blur]
import os from "node:os";

import { launch, loadChromium, makeClients, makeServers, median, signedInContext, startSite } from "./standin-site.mjs";

const args = Object.fromEntries(process.argv.slice(2).map((arg) => arg.replace(/^--/, "").split("=")));
const clientCount = Number(args.clients ?? 10000);
const serverCount = Number(args.servers ?? 4);
const rounds = Number(args.rounds ?? 3);
const noBlur = "no-blur" in args;
const targets = { ready: 1500, longestTask: 100, keystroke: 100, suggestion: 50 };

const chromium = await loadChromium();
const site = await startSite(makeServers(serverCount), makeClients(clientCount, serverCount));
const browser = await launch(chromium);

// Long tasks from the first script on, kept on the window for the bench to read.
function watchLongTasks() {
    window.wendalLongTasks = [];
    new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) window.wendalLongTasks.push(entry.duration);
    }).observe({ type: "longtask", buffered: true });
}

async function openPage(path, shown) {
    const context = await signedInContext(browser);
    await context.addInitScript(watchLongTasks);
    if (noBlur) {
        await context.addInitScript(() => document.addEventListener("DOMContentLoaded", () => {
            const style = document.createElement("style");
            style.textContent = ".palvex-page { backdrop-filter: none !important; -webkit-backdrop-filter: none !important; }";
            document.head.append(style);
        }));
    }
    const page = await context.newPage();
    const { value: ready, cpu } = await traced(page, async () => {
        await page.goto(`${site.base}${path}`);
        await page.waitForFunction(shown, clientCount, { polling: "raf", timeout: 120000 });
        return page.evaluate(() => performance.now());
    });
    return { context, page, ready, cpu };
}

const longestTask = (page) => page.evaluate(() => Math.max(0, ...window.wendalLongTasks));

// The renderer main threads' tasks in a trace: their summed CPU time, and the longest.
function mainThreadCpu(trace) {
    const events = trace.traceEvents ?? trace;
    const mainThreads = new Set(events
        .filter((event) => event.ph === "M" && event.name === "thread_name" && event.args?.name === "CrRendererMain")
        .map((event) => `${event.pid}:${event.tid}`));
    const tasks = events
        .filter((event) => event.ph === "X" && event.name === "ThreadControllerImpl::RunTask" &&
                           mainThreads.has(`${event.pid}:${event.tid}`))
        .map((event) => (event.tdur ?? event.dur) / 1000);
    return { total: tasks.reduce((sum, value) => sum + value, 0), longest: Math.max(0, ...tasks) };
}

// Runs work(), traced; gives its value and the main thread's CPU time meanwhile.
async function traced(page, work) {
    await browser.startTracing(page, { categories: ["toplevel"] });
    const value = await work();
    const cpu = mainThreadCpu(JSON.parse((await browser.stopTracing()).toString()));
    return { value, cpu };
}

// One key typed into the search field; the duration of its slowest event (keydown,
// input, keyup) from Event Timing: from the key to the next paint after its handlers.
async function keystroke(page, key) {
    await page.evaluate(() => {
        window.wendalEvents = [];
        window.wendalEventObserver?.disconnect();
        window.wendalEventObserver = new PerformanceObserver((list) => {
            for (const entry of list.getEntries()) window.wendalEvents.push(entry.duration);
        });
        window.wendalEventObserver.observe({ type: "event", durationThreshold: 16 });
    });
    const { cpu } = await traced(page, async () => {
        await page.keyboard.press(key);
        // Event Timing reports after the paint; give it two frames and a little.
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 200)))));
    });
    return { wall: await page.evaluate(() => Math.max(16, ...window.wendalEvents)), cpu: cpu.total };
}

const results = { clientsReady: [], allocationReady: [], longestTask: [], keystroke: [], suggestion: [], scrolling: [] };
// The pages' own User Timing entries: the mark each page sets when its list or tables stand
// in the document (before they are painted), and the suggestion's measure.
const pageMarks = { clientsReady: [], allocationReady: [], suggestion: [] };
const entryTime = (page, name, type) =>
    page.evaluate(([entry, kind]) => {
        const found = performance.getEntriesByName(entry, kind).at(-1);
        return found === undefined ? NaN : kind === "mark" ? found.startTime : found.duration;
    }, [name, type]);
const cpuResults = { clientsReady: [], allocationReady: [], longestTask: [], keystroke: [], suggestion: [], scrolling: [] };
const typed = ["1", "2", "3", "Backspace", "Backspace", "Backspace"];

for (let round = 0; round < rounds; round++) {
    // Ready when the form is shown and the list stands for every client (however many of
    // its items are in the document).
    const clients = await openPage("/client/config", (count) => {
        const list = document.querySelector(".config-list-items-inner");
        return document.querySelector(".config-list-details form") !== null && list?.scrollHeight > count * 50;
    });
    const { page } = clients;
    results.clientsReady.push(clients.ready);
    pageMarks.clientsReady.push(await entryTime(page, "wendal:clients-shown", "mark"));
    cpuResults.clientsReady.push(clients.cpu.total);
    cpuResults.longestTask.push(clients.cpu.longest);
    await page.waitForTimeout(500);
    await page.focus(".config-search-bar");
    for (const key of typed) {
        const { wall, cpu } = await keystroke(page, key);
        results.keystroke.push(wall);
        cpuResults.keystroke.push(cpu);
    }

    // The keyboard through the whole list: to the last client and back to the first.
    const walk = await traced(page, async () => {
        const seen = await page.evaluate(() => window.wendalLongTasks.length);
        await page.locator(".config-list-items-inner [data-client-id]").first().focus();
        for (const key of ["End", "ArrowUp", "ArrowUp", "Home", "ArrowDown"]) {
            await page.keyboard.press(key);
            await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50))));
        }
        const focused = await page.evaluate(() => document.activeElement?.dataset.clientId);
        if (focused !== "2") throw new Error(`the keyboard walk ended on client ${focused}, not 2`);
        return page.evaluate((from) => Math.max(0, ...window.wendalLongTasks.slice(from)), seen);
    });
    results.scrolling.push(walk.value);
    cpuResults.scrolling.push(walk.cpu.longest);

    const { value: suggestion, cpu: suggestionCpu } = await traced(page, () => page.evaluate(async () => {
        const input = () => document.querySelector("#allocated_ip");
        const item = document.querySelector(".config-list-items-inner [data-add-item]");
        const start = performance.now();
        item.click();
        for (;;) {
            await new Promise((resolve) => requestAnimationFrame(resolve));
            if (input()?.value) return performance.now() - start;
            if (performance.now() - start > 60000) return Infinity;
        }
    }));
    results.suggestion.push(suggestion);
    pageMarks.suggestion.push(await entryTime(page, "wendal:suggestion", "measure"));
    cpuResults.suggestion.push(suggestionCpu.total);
    results.longestTask.push(await longestTask(page));
    await clients.context.close();

    // Ready when the servers' tables stand for every row (however many of them are in the
    // document) and the first table shows its first row.
    const allocation = await openPage("/client/allocation", (count) => {
        const tables = [...document.querySelectorAll(".client-allocation table")];
        const standing = tables.reduce((sum, table) => sum + Number(table.getAttribute("aria-rowcount")) - 1, 0);
        return standing >= count && tables[0]?.querySelector('tbody tr[aria-rowindex="2"]') != null;
    });
    results.allocationReady.push(allocation.ready);
    pageMarks.allocationReady.push(await entryTime(allocation.page, "wendal:allocation-shown", "mark"));
    cpuResults.allocationReady.push(allocation.cpu.total);
    cpuResults.longestTask.push(allocation.cpu.longest);
    await allocation.page.waitForTimeout(300);
    // Down the whole page a screen at a time, then to the end and back to the top.
    const scroll = await traced(allocation.page, () => allocation.page.evaluate(async () => {
        const seen = window.wendalLongTasks.length;
        const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
        const end = document.documentElement.scrollHeight;
        for (let top = 0; top < end; top += 20 * window.innerHeight) {
            window.scrollTo(0, top);
            await frame();
        }
        window.scrollTo(0, end);
        await frame();
        await frame();
        const tables = document.querySelectorAll(".client-allocation table");
        const last = [...tables].at(-1)?.querySelector("tbody tr:nth-last-child(2)");
        window.scrollTo(0, 0);
        await frame();
        return { longest: Math.max(0, ...window.wendalLongTasks.slice(seen)), last: last?.getAttribute("aria-rowindex") };
    }));
    const lastRow = String(Math.ceil(clientCount / serverCount) + 1);
    if (scroll.value.last !== lastRow) throw new Error(`the last table ended on row ${scroll.value.last}, not ${lastRow}`);
    results.scrolling.push(scroll.value.longest);
    cpuResults.scrolling.push(scroll.cpu.longest);
    results.longestTask.push(await longestTask(allocation.page));
    await allocation.context.close();
}
await browser.close();
site.close();

const cell = (values) => `${median(values).toFixed(0)} / ${Math.max(...values).toFixed(0)}`.padStart(13);
const row = (name, key, target) => {
    const verdict = (values) => (median(values) <= target ? "met" : "NOT met").padEnd(8);
    console.log(`${name.padEnd(34)} ${cell(results[key])} ${verdict(results[key])} ${cell(cpuResults[key])} ` +
        `${verdict(cpuResults[key])}  <= ${String(target).padStart(4)}`);
};
console.log(`${clientCount} clients on ${serverCount} servers, ${rounds} rounds; load average ` +
    os.loadavg().map((value) => value.toFixed(1)).join(" "));
console.log(`${"what (ms, median / max)".padEnd(34)} ${"wall".padStart(13)} ${"".padEnd(8)} ${"main-thread CPU".padStart(13)}`);
row("clients page ready", "clientsReady", targets.ready);
row("allocation page ready", "allocationReady", targets.ready);
row("longest main-thread task", "longestTask", targets.longestTask);
row("filter keystroke to next paint", "keystroke", targets.keystroke);
row("suggestion for a new client", "suggestion", targets.suggestion);
row("longest task while scrolling", "scrolling", targets.longestTask);
console.log("the pages' own marks (ms, median / max): " +
    `clients shown ${cell(pageMarks.clientsReady).trim()}, allocation shown ${cell(pageMarks.allocationReady).trim()}, ` +
    `suggestion ${cell(pageMarks.suggestion).trim()}`);
