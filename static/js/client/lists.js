// The list logic of the clients and allocation pages, kept apart from Alpine so that it
// can be checked without a browser.
import { compareIPs, getNextIps } from "../utils.js";

function splitEntries(allocatedIp) {
    return String(allocatedIp ?? "")
        .split(",")
        .map((entry) => entry.trim());
}

// The search text is a regular expression. One that does not compile filters nothing,
// so half-typed expressions such as "10.(" leave the whole list in view.
export function filterClients(clients, searchTerm) {
    if (!searchTerm) {
        return clients;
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

// One row per allocated address, grouped by the server each client names and sorted by
// address within a group (a stable sort keeps equal addresses in load order).
export function allocationRows(clients) {
    const groups = {};
    for (const client of clients) {
        for (const entry of splitEntries(client.allocatedIp)) {
            const row = { ...client, allocatedIp: entry };
            (groups[client.wendalServerId] ??= []).push(row);
        }
    }
    for (const rows of Object.values(groups)) {
        rows.sort((a, b) => compareIPs(a.allocatedIp, b.allocatedIp));
    }
    return groups;
}
