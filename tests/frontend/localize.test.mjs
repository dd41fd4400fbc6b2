// Language choice and text lookup of the shell, with the real language files.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { getLanguage, localize, setLanguages } from "../../static/lib/vantol-localize.js";

const staticDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../static");
const read = (name) => JSON.parse(fs.readFileSync(path.join(staticDir, "langs", name), "utf8"));
const en = read("en.json");
const de = read("de.json");

function browserLanguage(language) {
    Object.defineProperty(globalThis, "navigator", { value: { language }, configurable: true, writable: true });
}

test("German for languages that begin with de, English otherwise", () => {
    const cases = [
        ["de-AT", "de"],
        ["de", "de"],
        ["de-DE", "de"],
        ["en-GB", "en"],
        ["fr-FR", "en"],
        ["", "en"],
        ["nl-BE", "en"],
    ];
    for (const [language, expected] of cases) {
        browserLanguage(language);
        assert.equal(getLanguage(), expected, language);
    }
});

test("texts come from the browser's language and fill their placeholders", () => {
    setLanguages({ en, de });
    const server = { name: "edge", endpoint: "vpn.example.org", listenPort: 51820, address: "10.0.0.1/24" };
    const cases = [
        ["de-AT", "server-config-list-endpoint", server, "Endpunkt vpn.example.org:51820"],
        ["en-US", "server-config-list-endpoint", server, "Endpoint vpn.example.org:51820"],
        ["fr-FR", "server-config-list-address", server, "Address 10.0.0.1/24"],
        ["de-AT", "server-config-delete-message", server, "Bist du sicher, dass du den Server edge löschen willst?"],
        ["en-GB", "server-config-delete-message", server, "Are you sure you want to delete the server edge?"],
        // A placeholder without a value stays as it is.
        ["en-GB", "server-config-delete-message", {}, "Are you sure you want to delete the server {name}?"],
        ["en-GB", "close", undefined, "Close"],
    ];
    for (const [language, key, values, expected] of cases) {
        browserLanguage(language);
        assert.equal(localize({ key, values }), expected, `${language} ${key}`);
    }
});

test("values are inserted literally, at every occurrence", () => {
    setLanguages({ en: { sample: "{a} and {a}, then {b}" } });
    browserLanguage("en");
    assert.equal(
        localize({ key: "sample", values: { a: "$&$1", b: "<b>bold</b>" } }),
        "$&$1 and $&$1, then <b>bold</b>",
    );
    assert.equal(localize({ key: "sample", values: { a: 0, b: null } }), "0 and 0, then null");
});

test("English serves when the browser's language has no texts; keys are not looked up elsewhere", () => {
    setLanguages({ en: { only: "English", both: "English both" }, de: { both: "Deutsch beide" } });
    browserLanguage("de-AT");
    assert.equal(localize({ key: "both" }), "Deutsch beide");
    assert.equal(localize({ key: "only" }), "only");
    setLanguages({ en: { only: "English" } });
    assert.equal(localize({ key: "only" }), "English");
});
