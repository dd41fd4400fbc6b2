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
const cdp = await context.newCDPSession(page);
await cdp.send("Profiler.enable");
await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
for (const key of (process.argv[3] ?? "1,2,Backspace,Backspace").split(",")) {
  await cdp.send("Profiler.start");
  await page.keyboard.press(key);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 100)))));
  const { profile } = await cdp.send("Profiler.stop");
  const self = new Map(); const byId = new Map(profile.nodes.map(n => [n.id, n]));
  profile.samples.forEach((id, i) => { const n = byId.get(id); const k = `${n.callFrame.functionName||"(anon)"} ${n.callFrame.url.split("/").slice(-1)}:${n.callFrame.lineNumber}`; self.set(k, (self.get(k) ?? 0) + (profile.timeDeltas[i] ?? 0)); });
  self.delete("(idle) :-1");
  const tot = [...self.values()].reduce((a,b)=>a+b,0);
  console.log(key, (tot/1000).toFixed(0), [...self].sort((a,b)=>b[1]-a[1]).slice(0,8).map(([k,v])=>`${(v/1000).toFixed(1)} ${k}`).join(" | "));
}
await browser.close(); site.close();
