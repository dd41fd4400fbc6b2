import { launch, loadChromium, makeClients, makeServers, signedInContext, startSite } from "./standin-site.mjs";
const count = Number(process.argv[2] ?? 10000);
const chromium = await loadChromium();
const site = await startSite(makeServers(4), makeClients(count, 4));
const browser = await launch(chromium);
const context = await signedInContext(browser);
const page = await context.newPage();
await page.goto(`${site.base}/client/config`);
await page.waitForSelector(".config-search-bar");
await page.waitForTimeout(3000);
await page.focus(".config-search-bar");
for (const key of (process.argv[3] ?? "1,2,Backspace,Backspace").split(",")) {
  await browser.startTracing(page, { categories: ["devtools.timeline", "toplevel", "blink", "disabled-by-default-devtools.timeline"] });
  await page.keyboard.press(key);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 100)))));
  const ev = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
  const main = new Set(ev.filter(e => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map(e => `${e.pid}:${e.tid}`));
  const agg = new Map();
  for (const e of ev) if (main.has(`${e.pid}:${e.tid}`) && e.ph === "X" && e.dur > 1000) { const k = e.name; agg.set(k, (agg.get(k) ?? 0) + e.dur/1000); }
  const big = ev.filter(e => main.has(`${e.pid}:${e.tid}`) && e.ph === "X" && ["Layout","UpdateLayoutTree","Paint","PrePaint","Layerize","Document::updateStyle", "LocalFrameView::RunPrePaintLifecyclePhase"].includes(e.name) && e.dur > 3000).map(e => `${e.name}:${(e.dur/1000).toFixed(0)}:${JSON.stringify(e.args?.beginData ?? e.args?.elementCount ?? e.args?.data ?? "").slice(0,120)}`);
  console.log(key, [...agg].sort((a,b)=>b[1]-a[1]).slice(0,12).map(([k,v])=>`${k}:${v.toFixed(0)}`).join(" "), "\n   ", big.join("\n    "));
}
await browser.close(); site.close();
