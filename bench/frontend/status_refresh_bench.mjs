#!/usr/bin/env node
// The clients page's status refresh with many clients (10,000 unless told), measured in
// Chromium: the main thread's busy time (the DevTools protocol's TaskDuration, the sum of
// every task the renderer's main thread ran) from the moment the store's refresh starts
// until its answers are taken in and the next frame is painted. Covers reading the JSON
// answers, keeping them, and writing the changed texts into the list's status lines, once
// for the items a fresh page has made (those in view, and a screenful either side) and
// once with a status line for every client, as when the list has been scrolled through
// from top to bottom. The list's items must stay the same elements: a refresh changes
// texts, it does not rebuild anything.
//
//   node bench/frontend/status_refresh_bench.mjs [--clients=10000] [--servers=1] [--rounds=5]
import os from "node:os";

import { launch, loadChromium, makeClients, makeServers, median, signedInContext, startSite } from "./standin-site.mjs";

const args = Object.fromEntries(process.argv.slice(2).map((arg) => arg.replace(/^--/, "").split("=")));
const clientCount = Number(args.clients ?? 10000);
const serverCount = Number(args.servers ?? 1);
const rounds = Number(args.rounds ?? 5);
const target = 50;

const chromium = await loadChromium();
const site = await startSite(makeServers(serverCount), makeClients(clientCount, serverCount));
const browser = await launch(chromium);

const context = await signedInContext(browser);
const page = await context.newPage();
const cdp = await context.newCDPSession(page);
// Durations in the main thread's own CPU time: other processes on the machine do not count.
await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
await page.goto(`${site.base}/client/config`);
await page.waitForFunction(
    (count) => {
        const list = document.querySelector(".config-list-items-inner");
        const line = document.querySelector(".client-status__received");
        return list?.scrollHeight > count * 50 && line?.textContent !== "";
    },
    clientCount,
    { polling: "raf", timeout: 120000 },
);

const taskSeconds = async () =>
    (await cdp.send("Performance.getMetrics")).metrics.find((metric) => metric.name === "TaskDuration").value;

// Marks every list item now in the document, so that a rebuilt one shows.
const markItems = () =>
    page.evaluate(() => {
        for (const item of document.querySelectorAll(
            ".config-list-items-inner > .config-list-item:not([data-add-item])",
        ))
            item.wendalMark = true;
    });
const unmarkedItems = () =>
    page.evaluate(
        () =>
            [...document.querySelectorAll(".config-list-items-inner > .config-list-item:not([data-add-item])")].filter(
                (item) => !item.wendalMark,
            ).length,
    );

async function refreshCost() {
    await page.waitForTimeout(300);
    const before = await taskSeconds();
    await page.evaluate(async () => {
        await window.Alpine.store("status").refresh();
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    });
    // The protocol's own calls run on the main thread too; an empty round measures them.
    const after = await taskSeconds();
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const idle = (await taskSeconds()) - after;
    return Math.max(0, (after - before - idle) * 1000);
}

const results = { fresh: [], scrolled: [] };
let rebuilt = 0;
let lines = 0;
for (let round = 0; round < rounds; round++) {
    await markItems();
    results.fresh.push(await refreshCost());
    rebuilt += await unmarkedItems();
}
// Every client with a status line, as after scrolling through the whole list (which
// makes each item once and keeps it); the lines are made as the list makes them. Scrolling
// there for real takes minutes in a headless browser on a busy machine.
const made = await page.evaluate(async (count) => {
    const { statusLine } = await import("/static/js/status.js");
    for (let id = 1; id <= count; id++) statusLine(id);
    return count;
}, clientCount);
for (let round = 0; round < rounds; round++) {
    await markItems();
    results.scrolled.push(await refreshCost());
    rebuilt += await unmarkedItems();
}
lines = await page.evaluate(() => document.querySelectorAll(".client-status").length);
const lastLine = await page.evaluate(async (count) => {
    const { statusLine } = await import("/static/js/status.js");
    return statusLine(count).textContent;
}, clientCount);
const sample = await page.evaluate(
    () => document.querySelector(".config-list-items-inner .client-status")?.textContent,
);
await browser.close();
site.close();

const row = (name, values) => {
    const cell = `${median(values).toFixed(1)} / ${Math.max(...values).toFixed(1)}`;
    const verdict = Math.max(...values) <= target ? "met" : "NOT met";
    console.log(`${name.padEnd(44)} ${cell.padStart(13)}   <= ${target}   ${verdict}`);
};
console.log(
    `${clientCount} clients on ${serverCount} server(s), ${rounds} rounds each; load average ` +
        os
            .loadavg()
            .map((value) => value.toFixed(1))
            .join(" "),
);
console.log(`${"status refresh, main-thread time (ms)".padEnd(44)} ${"median / max".padStart(13)}   target`);
row("fresh page (items in view and near it)", results.fresh);
row(`with all ${made} clients' lines made`, results.scrolled);
console.log(`list items rebuilt by the refreshes: ${rebuilt}; status lines in the document: ${lines}`);
console.log(`a status line reads: ${sample}; the last client's: ${lastLine}`);
if (rebuilt !== 0) process.exitCode = 1;
