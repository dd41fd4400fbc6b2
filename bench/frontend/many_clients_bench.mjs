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
//     address.
// Only the management API is a stand-in (standin-site.mjs), so the figures are the
// browser's work.
//
//   node bench/frontend/many_clients_bench.mjs [--clients=10000] [--servers=4] [--rounds=3]
import os from "node:os";

import { launch, loadChromium, makeClients, makeServers, median, signedInContext, startSite } from "./standin-site.mjs";

const args = Object.fromEntries(process.argv.slice(2).map((arg) => arg.replace(/^--/, "").split("=")));
const clientCount = Number(args.clients ?? 10000);
const serverCount = Number(args.servers ?? 4);
const rounds = Number(args.rounds ?? 3);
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
    const page = await context.newPage();
    await page.goto(`${site.base}${path}`);
    await page.waitForFunction(shown, clientCount, { polling: "raf", timeout: 120000 });
    const ready = await page.evaluate(() => performance.now());
    return { context, page, ready };
}

const longestTask = (page) => page.evaluate(() => Math.max(0, ...window.wendalLongTasks));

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
    await page.keyboard.press(key);
    // Event Timing reports after the paint; give it two frames and a little.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 200)))));
    return page.evaluate(() => Math.max(16, ...window.wendalEvents));
}

const results = { clientsReady: [], allocationReady: [], longestTask: [], keystroke: [], suggestion: [] };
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
    await page.waitForTimeout(500);
    await page.focus(".config-search-bar");
    for (const key of typed) results.keystroke.push(await keystroke(page, key));

    const suggestion = await page.evaluate(async () => {
        const input = () => document.querySelector("#allocated_ip");
        const item = document.querySelector(".config-list-items-inner [data-add-item]");
        const start = performance.now();
        item.click();
        for (;;) {
            await new Promise((resolve) => requestAnimationFrame(resolve));
            if (input()?.value) return performance.now() - start;
            if (performance.now() - start > 60000) return Infinity;
        }
    });
    results.suggestion.push(suggestion);
    results.longestTask.push(await longestTask(page));
    await clients.context.close();

    const allocation = await openPage("/client/allocation",
        (count) => document.querySelectorAll(".client-allocation tbody tr").length >= count);
    results.allocationReady.push(allocation.ready);
    await allocation.page.waitForTimeout(300);
    results.longestTask.push(await longestTask(allocation.page));
    await allocation.context.close();
}
await browser.close();
site.close();

const row = (name, values, target) => {
    const cell = `${median(values).toFixed(0)} / ${Math.max(...values).toFixed(0)}`;
    const verdict = median(values) <= target ? "met" : "NOT met";
    console.log(`${name.padEnd(34)} ${cell.padStart(13)}   <= ${String(target).padStart(4)}   ${verdict}`);
};
console.log(`${clientCount} clients on ${serverCount} servers, ${rounds} rounds; load average ` +
    os.loadavg().map((value) => value.toFixed(1)).join(" "));
console.log(`${"what (ms)".padEnd(34)} ${"median / max".padStart(13)}   target`);
row("clients page ready", results.clientsReady, targets.ready);
row("allocation page ready", results.allocationReady, targets.ready);
row("longest main-thread task", results.longestTask, targets.longestTask);
row("filter keystroke to next paint", results.keystroke, targets.keystroke);
row("suggestion for a new client", results.suggestion, targets.suggestion);
