// List logic of the clients and allocation pages: search, suggested addresses, rows.
import { test } from "node:test";
import assert from "node:assert/strict";

import { AddressIndex, allocationRows, filterClients, suggestAllocatedIp } from "../../static/js/client/lists.js";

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
        // Plain text is searched in each record's lower-case key, field by field.
        ["/24", [2]],
        ["0/0", [1, 3]],
        ["ALICE10", []],
        ["FD00::", [4]],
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

// Clients as the index sees them: id and allocated addresses.
const at = (id, allocatedIp) => ({ id, allocatedIp });

test("the kept index suggests the lowest free address of each group, also after deletions", () => {
    const a = at(1, "10.0.0.2/32");
    const b = at(2, "10.0.0.3/32");
    const c = at(3, "10.0.0.4/32");
    const d = at(4, "10.0.1.9/32");
    const e = at(5, "10.0.0.5/32, 10.0.1.2/32");
    // [clients added in turn, clients removed afterwards, suggestion]
    const cases = [
        [[], [], ""],
        [[a, b, c], [], "10.0.0.5/32"],
        [[a, b, c], [b], "10.0.0.3/32"],
        // The lowest hole wins, whichever was deleted first.
        [[a, b, c, e], [c, b], "10.0.0.3/32,10.0.1.3/32"],
        // Below the group's lowest entry nothing is offered: 10.0.0.2 only once a higher one stays.
        [[a, b, c], [a], "10.0.0.5/32"],
        [[a, b, c], [a, b, c], ""],
        // A group goes with its last entry, and with it its place in the order.
        [[d, a], [d], "10.0.0.3/32"],
        // Groups in the order of their first client's id, not of arrival.
        [[d, a], [], "10.0.0.3/32,10.0.1.10/32"],
        [[e, d], [], "10.0.1.3/32,10.0.0.6/32"],
        [[e, d], [e], "10.0.1.10/32"],
        // Two clients on one address: one deleted leaves it taken.
        [[a, at(6, "10.0.0.2/32"), c], [a], "10.0.0.3/32"],
        // The successor of .255 is the next group's .0; entries that are not IPv4 give nothing.
        [[at(1, "10.0.0.255/32")], [], "10.0.1.0/32"],
        [[at(1, "255.255.255.255/32")], [], "0.0.0.0/32"],
        [[at(1, "fd00::2/128, 10.0.0.2/32"), at(2, null), at(3, "")], [], "10.0.0.3/32"],
    ];
    for (const [added, removed, expected] of cases) {
        const index = new AddressIndex();
        for (const client of added) index.add(client);
        for (const client of removed) index.remove(client);
        assert.equal(index.suggest(), expected, JSON.stringify({ added, removed }));
    }
});

test("the kept index agrees with a fresh reading of every client through adds, saves and deletes", () => {
    // A fixed pseudo-random sequence, so a failure repeats.
    let seed = 7;
    const random = (n) => {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        return seed % n;
    };
    const address = () => `10.${random(2)}.${random(3)}.${random(12) === 0 ? 255 : random(20)}/32`;
    let clients = [];
    const index = new AddressIndex();
    for (let step = 0, nextId = 1; step < 600; step++) {
        const choice = random(10);
        if (choice < 5 || clients.length === 0) {
            const client = at(nextId++, random(4) === 0 ? `${address()}, ${address()}` : address());
            clients.push(client);
            index.add(client);
        } else if (choice < 8) {
            const gone = clients[random(clients.length)];
            clients = clients.filter((client) => client !== gone);
            index.remove(gone);
        } else {
            const old = clients[random(clients.length)];
            const saved = at(old.id, address());
            clients = clients.map((client) => (client === old ? saved : client));
            index.remove(old);
            index.add(saved);
        }
        assert.equal(index.suggest(), suggestAllocatedIp(clients), `step ${step}`);
    }
});

test("the window holds the items in view and a screenful either side, within the list", async () => {
    const { windowRange } = await import("../../static/js/client/item-window.js");
    // [list, expected [first, last)]: items of 50 px in a view of 500 px.
    const cases = [
        [{ count: 1000, offset: 0 }, [0, 20]],
        [{ count: 1000, offset: 5000 }, [90, 120]],
        [{ count: 1000, offset: 5025 }, [90, 121]],
        [{ count: 1000, offset: 49500 }, [980, 1000]],
        [{ count: 10, offset: 0 }, [0, 10]],
        [{ count: 0, offset: 0 }, [0, 0]],
        // The list starts further down the page than the view, or lies above it.
        [{ count: 1000, offset: -800 }, [0, 4]],
        [{ count: 1000, offset: -2000 }, [0, 0]],
        [{ count: 100, offset: 9000 }, [100, 100]],
        // Unbounded: what a list that may still grow asks for.
        [{ count: Infinity, offset: 0 }, [0, 20]],
    ];
    for (const [list, [first, last]] of cases) {
        assert.deepEqual(windowRange({ ...list, itemHeight: 50, view: 500 }), { first, last }, JSON.stringify(list));
    }
});
