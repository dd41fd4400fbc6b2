// List logic of the clients and allocation pages: search, suggested addresses, rows.
import { test } from "node:test";
import assert from "node:assert/strict";

import { allocationRows, filterClients, suggestAllocatedIp } from "../../static/js/client/lists.js";

const clients = [
    { id: 1, name: "alice", allocatedIp: "10.0.0.2/32", allowedIp: "0.0.0.0/0", wendalServerId: 1 },
    { id: 2, name: "bob", allocatedIp: "10.0.0.3/32", allowedIp: "10.0.1.0/24", wendalServerId: 1 },
    { id: 3, name: "carol", allocatedIp: "10.001.0.9/32", allowedIp: "0.0.0.0/0", wendalServerId: 2 },
    { id: 4, name: "<b>dave</b>", allocatedIp: "fd00::4/128, 10.0.1.7/32", allowedIp: "::/0", wendalServerId: 2 },
];

test("the search text is a case-insensitive regular expression over name and addresses", () => {
    const cases = [
        ["", [1, 2, 3, 4]],
        ["ALICE", [1]],
        ["10.0.1", [2, 3, 4]],
        ["10\\.0\\.1", [2, 4]],
        ["^b", [2]],
        ["<b>", [4]],
        ["::", [4]],
        ["nobody", []],
        // Half-typed or broken expressions filter nothing and throw nothing.
        ["10.(", [1, 2, 3, 4]],
        ["[", [1, 2, 3, 4]],
        ["*", [1, 2, 3, 4]],
    ];
    for (const [term, ids] of cases) {
        assert.deepEqual(
            filterClients(clients, term).map((client) => client.id),
            ids,
            term,
        );
    }
});

test("the suggestion takes every entry of every client and gives single-host networks", () => {
    const cases = [
        [[], ""],
        [[{ allocatedIp: "10.0.0.2/32" }, { allocatedIp: "10.0.0.3/32" }], "10.0.0.4/32"],
        [
            [{ allocatedIp: "10.0.0.2/32" }, { allocatedIp: "10.0.1.5/32" }, { allocatedIp: "10.0.0.3/32" }],
            "10.0.0.4/32,10.0.1.6/32",
        ],
        [[{ allocatedIp: "10.0.0.2/32, 10.0.1.2/32" }], "10.0.0.3/32,10.0.1.3/32"],
        [[{ allocatedIp: "fd00::2/128, 10.0.0.2/32" }, { allocatedIp: "" }, { allocatedIp: null }], "10.0.0.3/32"],
        [[{ allocatedIp: "fd00::2/128" }], ""],
    ];
    for (const [list, expected] of cases) {
        assert.equal(suggestAllocatedIp(list), expected, JSON.stringify(list));
    }
});

test("allocation rows: one per entry, grouped by the client's server, in address order", () => {
    const rows = allocationRows([
        { id: 1, name: "a", allocatedIp: "10.0.0.5/32, 10.0.0.3/32", allowedIp: "0.0.0.0/0", wendalServerId: 1 },
        { id: 2, name: "b", allocatedIp: "10.0.0.10/32", allowedIp: "x", wendalServerId: 1 },
        { id: 3, name: "c", allocatedIp: "10.0.0.9/32", allowedIp: "y", wendalServerId: 1 },
        { id: 4, name: "d", allocatedIp: "fd00::1/128, 10.0.0.1/32", allowedIp: "z", wendalServerId: 1 },
        { id: 5, name: "e", allocatedIp: "10.0.0.3/32", allowedIp: "w", wendalServerId: 1 },
        { id: 6, name: "f", allocatedIp: "10.9.0.1/32", allowedIp: "v", wendalServerId: 2 },
    ]);
    assert.deepEqual(Object.keys(rows).sort(), ["1", "2"]);
    assert.deepEqual(
        rows[1].map((row) => [row.name, row.allocatedIp]),
        [
            ["d", "10.0.0.1/32"],
            ["a", "10.0.0.3/32"],
            ["e", "10.0.0.3/32"],
            ["a", "10.0.0.5/32"],
            ["c", "10.0.0.9/32"],
            ["b", "10.0.0.10/32"],
            ["d", "fd00::1/128"],
        ],
    );
    assert.equal(rows[1][1].allowedIp, "0.0.0.0/0");
    assert.equal(rows[2].length, 1);
});
