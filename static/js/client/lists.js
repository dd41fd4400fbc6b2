// The list logic of the clients and allocation pages, kept apart from Alpine so that it
// can be checked without a browser.
import { getNextIps, parseIPv4 } from "../utils.js";

function splitEntries(allocatedIp) {
    return String(allocatedIp ?? "")
        .split(",")
        .map((entry) => entry.trim());
}

// Each client's searchable text in lower case, made once per record: a keystroke then
// costs one string search per client rather than three expression tests. Records are
// replaced, never changed, when a client is saved, so a key never goes stale.
const searchKeys = new WeakMap();

function searchKey(client) {
    let key = searchKeys.get(client);
    if (key === undefined) {
        key = `${client.name ?? ""}\n${client.allocatedIp ?? ""}\n${client.allowedIp ?? ""}`.toLowerCase();
        searchKeys.set(client, key);
    }
    return key;
}

// Makes the search keys ahead of the first keystroke.
export function prepareSearch(clients) {
    for (const client of clients) {
        searchKey(client);
    }
}

// Text without any character that means something in an expression (or the separator of
// the search keys) matches as it is.
const plainText = /^[^\\^$.*+?()[\]{}|\n]*$/;

// The search text is a regular expression. One that does not compile filters nothing,
// so half-typed expressions such as "10.(" leave the whole list in view.
export function filterClients(clients, searchTerm) {
    if (!searchTerm) {
        return clients;
    }
    if (plainText.test(searchTerm)) {
        const needle = searchTerm.toLowerCase();
        return clients.filter((client) => searchKey(client).includes(needle));
    }
    let pattern;
    try {
        pattern = new RegExp(searchTerm, "i");
    } catch {
        return clients;
    }
    return clients.filter(
        (client) =>
            pattern.test(client.name ?? "") ||
            pattern.test(client.allocatedIp ?? "") ||
            pattern.test(client.allowedIp ?? ""),
    );
}

// The allocated addresses offered to a new client: the next free address of every
// address group in use, each as a single-host network.
export function suggestAllocatedIp(clients) {
    const entries = clients.flatMap((client) => splitEntries(client.allocatedIp));
    return getNextIps(entries)
        .map((ip) => `${ip}/32`)
        .join(",");
}

// The addresses in use, kept up to date as clients come and go, so that the suggestion
// for a new client does not read every client again. It gives what suggestAllocatedIp
// gives for the same clients: per group of the first three parts, the lowest free last
// part above the group's lowest entry, else the successor of its highest; groups in the
// order in which they first occur in the list, which is in client id order.
export class AddressIndex {
    constructor(clients = []) {
        // Group number (first three parts) -> { counts of each last part, members }.
        this.groups = new Map();
        // Clients without an id are placed in the order they were added.
        this.added = 0;
        this.places = new WeakMap();
        for (const client of clients) {
            this.add(client);
        }
    }

    place(client) {
        if (typeof client.id === "number") {
            return client.id;
        }
        if (!this.places.has(client)) {
            this.places.set(client, this.added++);
        }
        return this.places.get(client);
    }

    // Each IPv4 entry of the client with its group number; the position orders groups
    // that first occur in the same client.
    *entries(client) {
        let position = 0;
        for (const entry of splitEntries(client.allocatedIp)) {
            const parts = parseIPv4(entry);
            if (parts !== null) {
                yield { group: (parts[0] * 256 + parts[1]) * 256 + parts[2], last: parts[3], position: position++ };
            }
        }
    }

    add(client) {
        const place = this.place(client);
        for (const { group: number, last, position } of this.entries(client)) {
            let group = this.groups.get(number);
            if (group === undefined) {
                group = { counts: new Uint32Array(256), size: 0, members: new Map(), first: null };
                this.groups.set(number, group);
            }
            group.counts[last] += 1;
            group.size += 1;
            if (!group.members.has(place)) {
                const member = [place, position];
                group.members.set(place, member);
                if (group.first !== null && earlier(member, group.first)) {
                    group.first = member;
                }
            }
        }
    }

    // The client as it was added (a saved client is removed as it was and added anew).
    remove(client) {
        const place = this.place(client);
        for (const { group: number, last } of this.entries(client)) {
            const group = this.groups.get(number);
            if (group === undefined || group.counts[last] === 0) {
                continue;
            }
            group.counts[last] -= 1;
            group.size -= 1;
            if (group.members.delete(place) && group.first?.[0] === place) {
                group.first = null;
            }
            if (group.size === 0) {
                this.groups.delete(number);
            }
        }
    }

    // Bounded by the number of groups, not of clients: 256 counts per group at most.
    suggest() {
        const ordered = [...this.groups].map(([number, group]) => {
            if (group.first === null) {
                group.first = [...group.members.values()].reduce((a, b) => (earlier(b, a) ? b : a));
            }
            return { number, group };
        });
        ordered.sort((a, b) => (earlier(a.group.first, b.group.first) ? -1 : 1));
        return ordered.map(({ number, group }) => `${nextFree(number, group.counts)}/32`).join(",");
    }
}

function earlier([placeA, positionA], [placeB, positionB]) {
    return placeA < placeB || (placeA === placeB && positionA < positionB);
}

function nextFree(number, counts) {
    let lowest = 0;
    while (counts[lowest] === 0) {
        lowest++;
    }
    let highest = 255;
    while (counts[highest] === 0) {
        highest--;
    }
    const prefix = `${Math.floor(number / 65536)}.${Math.floor(number / 256) % 256}.${number % 256}`;
    for (let last = lowest + 1; last < highest; last++) {
        if (counts[last] === 0) {
            return `${prefix}.${last}`;
        }
    }
    if (highest < 255) {
        return `${prefix}.${highest + 1}`;
    }
    // 255 carries into the parts on its left, as the successor of any address does.
    const carried = (number + 1) % 16777216;
    return `${Math.floor(carried / 65536)}.${Math.floor(carried / 256) % 256}.${carried % 256}.0`;
}

// Addresses as numbers for sorting, read once per entry rather than at every comparison;
// entries that are not IPv4 go after all addresses, in the order they came.
function sortKey(entry) {
    const parts = parseIPv4(entry);
    return parts === null ? Infinity : ((parts[0] * 256 + parts[1]) * 256 + parts[2]) * 256 + parts[3];
}

// One row per allocated address, grouped by the server each client names and sorted by
// address within a group (a stable sort keeps equal addresses in load order).
export function allocationRows(clients) {
    const groups = {};
    for (const client of clients) {
        for (const entry of splitEntries(client.allocatedIp)) {
            const row = { name: client.name, allocatedIp: entry, allowedIp: client.allowedIp, key: sortKey(entry) };
            (groups[client.wendalServerId] ??= []).push(row);
        }
    }
    for (const rows of Object.values(groups)) {
        rows.sort((a, b) => (a.key === b.key ? 0 : a.key < b.key ? -1 : 1));
    }
    return groups;
}
