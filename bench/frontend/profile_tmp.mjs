import { launch, loadChromium, makeClients, makeServers, signedInContext, startSite } from "./standin-site.mjs";
const [path, count] = [process.argv[2], Number(process.argv[3] ?? 10000)];
const chromium = await loadChromium();
const site = await startSite(makeServers(4), makeClients(count, 4));
const browser = await launch(chromium);
const context = await signedInContext(browser);
const page = await context.newPage();
const cdp = await context.newCDPSession(page);
await cdp.send("Profiler.enable");
await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
await cdp.send("Profiler.start");
await page.goto(`${site.base}${path}`);
await page.waitForTimeout(Number(process.argv[4] ?? 4000));
if (process.argv[5]) { await page.focus(".config-search-bar"); for (const k of ["1","2","3","Backspace","Backspace","Backspace"]) { await page.keyboard.press(k); await page.waitForTimeout(300);} }
const { profile } = await cdp.send("Profiler.stop");
// self time per function
const self = new Map(); const byId = new Map(profile.nodes.map(n => [n.id, n]));
const dt = profile.timeDeltas; const total = {};
profile.samples.forEach((id, i) => { const n = byId.get(id); const k = `${n.callFrame.functionName||"(anon)"} ${n.callFrame.url.split("/").slice(-2).join("/")}:${n.callFrame.lineNumber}`; self.set(k, (self.get(k) ?? 0) + (dt[i] ?? 0)); });
console.log([...self].sort((a,b)=>b[1]-a[1]).slice(0,25).map(([k,v])=>`${(v/1000).toFixed(1).padStart(8)} ms ${k}`).join("\n"));
await browser.close(); site.close();
