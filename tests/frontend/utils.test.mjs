// Key and address helpers of the browser front end, run under Node's own test runner.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";

import { generateKeyPair, getNextIps, compareIPs } from "../../static/js/utils.js";

const wireguardKey = /^[A-Za-z0-9+/]{43}=$/;

function hasWg() {
    try {
        execFileSync("wg", ["--version"], { stdio: "ignore" });
        return true;
    } catch {
        return false;
    }
}

test("generated keys are 32-byte base64 keys that WireGuard agrees on", async () => {
    const pairs = await Promise.all([generateKeyPair(), generateKeyPair(), generateKeyPair()]);
    for (const { publicKey, privateKey } of pairs) {
        for (const key of [publicKey, privateKey]) {
            assert.match(key, wireguardKey);
            assert.equal(Buffer.from(key, "base64").length, 32);
        }
        assert.notEqual(publicKey, privateKey);
    }
    assert.equal(new Set(pairs.map((pair) => pair.privateKey)).size, pairs.length);
});

test(
    "the public key is the one wg derives from the private key",
    { skip: !hasWg() && "wg not installed" },
    async () => {
        for (let i = 0; i < 5; i++) {
            const { publicKey, privateKey } = await generateKeyPair();
            const derived = execFileSync("wg", ["pubkey"], { input: privateKey + "\n" })
                .toString()
                .trim();
            assert.equal(derived, publicKey);
        }
    },
);

test("getNextIps suggests one address per group, in first-seen order", () => {
    const cases = [
        [[], []],
        [["10.0.0.2/32", "10.0.0.3/32", "10.0.0.5/32"], ["10.0.0.4"]],
        [["10.0.0.2/32", "10.0.0.3/32"], ["10.0.0.4"]],
        [
            ["10.0.0.7/32", "10.0.1.2/32", "10.0.0.3/32"],
            ["10.0.0.4", "10.0.1.3"],
        ],
        [["10.0.0.254/24"], ["10.0.0.255"]],
        [["10.0.0.255/32"], ["10.0.1.0"]],
        [["255.255.255.255/32"], ["0.0.0.0"]],
        [["10.0.0.9/32", "10.0.0.9/32"], ["10.0.0.10"]],
        [["10.0.0.9", "10.0.0.10"], ["10.0.0.11"]],
        // Nothing below the lowest entry is suggested.
        [["10.0.0.5/32", "10.0.0.6/32"], ["10.0.0.7"]],
        // The gap search is numeric, not textual.
        [["10.0.0.10/32", "10.0.0.9/32", "10.0.0.2/32"], ["10.0.0.3"]],
        // Entries that are not IPv4 addresses neither break nor join the suggestion.
        [["fd00::2/128", "10.0.0.2/32", "", "  ", "host.example", "10.0.0.3/32"], ["10.0.0.4"]],
        [["fd00::2/128", "fd00::3/128"], []],
        [["10.0.0.256/32", "10.0.0.2/33", "10.0.0/32", "10.0.0.2.1", "a.b.c.d", "10.0.0.3/32"], ["10.0.0.4"]],
        [[" 10.0.0.3/32 ", "10.0.0.2/32"], ["10.0.0.4"]],
    ];
    for (const [entries, expected] of cases) {
        assert.deepEqual(getNextIps(entries), expected, JSON.stringify(entries));
    }
});

test("compareIPs orders numerically and ignores the prefix length", () => {
    const cases = [
        ["10.0.0.9", "10.0.0.10", -1],
        ["10.0.0.10", "10.0.0.9", 1],
        ["9.255.255.255", "10.0.0.0", -1],
        ["10.0.0.5/32", "10.0.0.5/24", 0],
        ["10.0.1.0/32", "10.0.0.255/32", 1],
        ["10.0.0.5/32", "fd00::1/128", -1],
        ["fd00::1/128", "10.0.0.5/32", 1],
        ["fd00::1/128", "fd00::2/128", 0],
        ["", "10.0.0.1", 1],
    ];
    for (const [first, second, sign] of cases) {
        const result = compareIPs(first, second);
        assert.ok(!Number.isNaN(result), `${first} vs ${second}`);
        assert.equal(Math.sign(result), sign, `${first} vs ${second}`);
    }
});

test("sorting with compareIPs is numeric and puts other entries last in their load order", () => {
    assert.deepEqual(["10.0.0.10", "10.0.0.9", "9.255.255.255"].sort(compareIPs), [
        "9.255.255.255",
        "10.0.0.9",
        "10.0.0.10",
    ]);
    const mixed = ["fd00::9/128", "10.0.0.5/32", "other", "10.0.0.3/32", "fd00::1/128"];
    assert.deepEqual(mixed.sort(compareIPs), ["10.0.0.3/32", "10.0.0.5/32", "fd00::9/128", "other", "fd00::1/128"]);
});
