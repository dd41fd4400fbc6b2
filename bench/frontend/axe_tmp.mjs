import { launch, loadChromium, makeClients, makeServers, signedInContext, startSite } from "./standin-site.mjs";
const chromium = await loadChromium();
const site = await startSite(makeServers(2), makeClients(Number(process.argv[2] ?? 300), 2));
const browser = await launch(chromium);
const context = await signedInContext(browser);
const page = await context.newPage();
for (const path of ["/server/config", "/client/config", "/client/allocation"]) {
  await page.goto(`${site.base}${path}`);
  await page.waitForTimeout(2500);
  if (path === "/client/allocation") { await page.evaluate(() => window.scrollTo(0, 5000)); await page.waitForTimeout(300); }
  await page.addScriptTag({ path: "tests/browser/node_modules/axe-core/axe.min.js" });
  const v = await page.evaluate(async () => (await window.axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] } })).violations.map(v => `${v.impact} ${v.id}: ${v.nodes.slice(0,3).map(n => n.target.join(" ")).join(" ; ")}`));
  console.log(path, v);
}
await browser.close(); site.close();
