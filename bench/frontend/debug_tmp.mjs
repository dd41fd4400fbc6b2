import { launch, loadChromium, makeClients, makeServers, signedInContext, startSite } from "./standin-site.mjs";
const [path, count] = [process.argv[2], Number(process.argv[3] ?? 100)];
const chromium = await loadChromium();
const site = await startSite(makeServers(4), makeClients(count, 4));
const browser = await launch(chromium);
const context = await signedInContext(browser, { locale: process.env.LOC ?? "en-US" });
const page = await context.newPage();
page.on("console", (m) => console.log("console:", m.type(), m.text()));
page.on("pageerror", (e) => console.log("pageerror:", e.message));
await page.goto(`${site.base}${path}`);
await page.waitForTimeout(3000);
if (process.env.CSS) { await page.addStyleTag({ content: process.env.CSS }); await page.waitForTimeout(500); }
if (process.env.SCHEME) { await page.emulateMedia({ colorScheme: process.env.SCHEME }); await page.waitForTimeout(500); }
if (process.env.EVAL) console.log(await page.evaluate(process.env.EVAL));
await page.screenshot({ path: process.env.SHOT ?? `/tmp/scale/shot.png`, clip: process.env.CLIP ? JSON.parse(process.env.CLIP) : undefined });
await browser.close(); site.close();
