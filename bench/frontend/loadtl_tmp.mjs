import { launch, loadChromium, makeClients, makeServers, signedInContext, startSite } from "./standin-site.mjs";
const count = Number(process.argv[3] ?? 10000);
const chromium = await loadChromium();
const site = await startSite(makeServers(4), makeClients(count, 4));
const browser = await launch(chromium);
const context = await signedInContext(browser);
const page = await context.newPage();
await browser.startTracing(page, { categories: ["devtools.timeline", "toplevel", "v8.execute", "disabled-by-default-devtools.timeline"] });
await page.goto(`${site.base}${process.argv[2]}`);
await page.waitForTimeout(Number(process.argv[4] ?? 4000));
const ev = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
const main = new Set(ev.filter(e => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map(e => `${e.pid}:${e.tid}`));
const agg = new Map();
for (const e of ev) if (main.has(`${e.pid}:${e.tid}`) && e.ph === "X" && e.tdur > 500) { const k = e.name + " " + (e.args?.data?.url?.split("/").slice(-1)[0] ?? e.args?.data?.functionName ?? ""); agg.set(k, (agg.get(k) ?? 0) + e.tdur/1000); }
console.log([...agg].sort((a,b)=>b[1]-a[1]).slice(0,30).map(([k,v])=>`${v.toFixed(0).padStart(6)} ${k}`).join("\n"));
await browser.close(); site.close();
