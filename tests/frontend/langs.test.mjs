// The two language files, and the keys the static pages use.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const staticDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../static");
const read = (name) => JSON.parse(fs.readFileSync(path.join(staticDir, "langs", name), "utf8"));
const en = read("en.json");
const de = read("de.json");

function filesUnder(dir, extensions) {
    if (!fs.existsSync(dir)) {
        return [];
    }
    return fs
        .readdirSync(dir, { recursive: true })
        .map((name) => path.join(dir, name))
        .filter((file) => extensions.some((extension) => file.endsWith(extension)));
}

test("both languages hold the same 115 keys in the same order", () => {
    assert.equal(Object.keys(en).length, 115);
    assert.deepEqual(Object.keys(de), Object.keys(en));
    for (const key of Object.keys(en)) {
        assert.match(key, /^[a-z]+(-[a-z]+)*$/);
        assert.notEqual(en[key], "", key);
        assert.notEqual(de[key], "", key);
    }
});

test("placeholders match between the languages", () => {
    const placeholders = (text) => (text.match(/\{[A-Za-z]+\}/g) ?? []).sort();
    for (const key of Object.keys(en)) {
        assert.deepEqual(placeholders(de[key]), placeholders(en[key]), key);
    }
    assert.equal(en["server-config-list-endpoint"], "Endpoint {endpoint}:{listenPort}");
    assert.equal(de["client-config-delete-message"], "Bist du sicher, dass du den Client {name} löschen willst?");
});

test("every key the pages use exists", () => {
    const files = [
        // The page templates as they are written (partials included); the build puts
        // them together into static/templates.
        ...filesUnder(path.resolve(staticDir, "../src/web/pages"), [".html"]),
        ...filesUnder(path.join(staticDir, "js"), [".js"]),
    ];
    const used = new Set();
    for (const file of files) {
        const text = fs.readFileSync(file, "utf8");
        for (const match of text.matchAll(/x-localize:([a-z-]+)/g)) used.add(match[1]);
        for (const match of text.matchAll(/key: "([a-z-]+)"/g)) used.add(match[1]);
        for (const match of text.matchAll(/Failure\("([a-z-]+)"/g)) used.add(match[1]);
    }
    assert.ok(used.size > 40);
    for (const key of used) {
        assert.ok(key in en, key);
    }
});
