import { launch, loadChromium, makeClients, makeServers, signedInContext, startSite } from "./standin-site.mjs";
const [path, count] = [process.argv[2], Number(process.argv[3] ?? 10000)];
const chromium = await loadChromium();
const site = await startSite(makeServers(4), makeClients(count, 4));
const browser = await launch(chromium);
const context = await signedInContext(browser);
const page = await context.newPage();
await browser.startTracing(page, { categories: ["toplevel", "devtools.timeline", "v8.execute", "disabled-by-default-devtools.timeline"] });
await page.goto(`${site.base}${path}`);
await page.waitForTimeout(Number(process.argv[4] ?? 5000));
const trace = JSON.parse((await browser.stopTracing()).toString());
const ev = trace.traceEvents;
const main = new Set(ev.filter(e => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map(e => `${e.pid}:${e.tid}`));
const onMain = ev.filter(e => main.has(`${e.pid}:${e.tid}`) && e.ph === "X");
const tasks = onMain.filter(e => e.name === "ThreadControllerImpl::RunTask").sort((a,b)=>(b.tdur??b.dur)-(a.tdur??a.dur)).slice(0,6);
for (const t of tasks) {
  const kids = onMain.filter(e => e !== t && e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur && e.dur > 5000);
  console.log(`task cpu ${(t.tdur/1000).toFixed(0)} wall ${(t.dur/1000).toFixed(0)}`);
  for (const k of kids.slice(0, 12)) console.log(`   ${k.name} ${(k.dur/1000).toFixed(0)}ms ${JSON.stringify(k.args?.data?.url ?? k.args?.data?.functionName ?? k.args?.data?.type ?? "").slice(0,90)}`);
}
await browser.close(); site.close();
