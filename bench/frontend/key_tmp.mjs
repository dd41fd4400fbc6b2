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
if (process.env.CSS) await page.addStyleTag({ content: process.env.CSS });
for (const key of ["1", "2", "Backspace", "Backspace"]) {
  await page.evaluate(() => { window.ev = []; new PerformanceObserver((l) => { for (const e of l.getEntries()) window.ev.push([e.name, e.duration, e.processingEnd - e.processingStart]); }).observe({ type: "event", durationThreshold: 16 }); });
  await browser.startTracing(page, { categories: ["toplevel"] });
  await page.keyboard.press(key);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 300)))));
  const trace = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
  const names = new Map(trace.filter(e => e.ph === "M" && e.name === "thread_name").map(e => [`${e.pid}:${e.tid}`, e.args.name]));
  const cpu = new Map();
  for (const e of trace) if (e.ph === "X" && (e.name === "ThreadControllerImpl::RunTask" || e.name === "ThreadPool_RunTask")) { const n = names.get(`${e.pid}:${e.tid}`) ?? "?"; cpu.set(n, (cpu.get(n) ?? 0) + (e.tdur ?? e.dur) / 1000); }
  console.log(key, JSON.stringify(await page.evaluate(() => window.ev)), [...cpu].filter(([,v]) => v > 2).map(([k, v]) => `${k}:${v.toFixed(0)}`).join(" "));
}
await browser.close(); site.close();
