// The IP allocation overview: per server, one row for every address allocated to one of
// its clients, in address order. Read only.
import Alpine from "../../lib/alpine.js";
import { get } from "../../lib/vantol-http.js";
import { errorDetails, errorMessage } from "../utils.js";
import { fetchClients, serversAddress } from "../records.js";
import { allocationRows } from "./lists.js";

// Rows are plain elements, put in a few hundred at a time. Alpine's x-for made every row
// with effects of its own, in one task that took seconds for ten thousand clients.
const rowsPerTask = 500;
// The latest run of renderRows per table body.
const runs = new WeakMap();

function makeRow(row) {
    const line = document.createElement("tr");
    for (const text of [row.name, row.allocatedIp, row.allowedIp]) {
        const cell = document.createElement("td");
        cell.textContent = text;
        line.append(cell);
    }
    return line;
}

Alpine.data("allocationData", () => ({
    loading: true,
    loadError: "",
    loadErrorDetails: "",
    servers: [],
    clients: {},

    async init() {
        try {
            this.servers = (await get(serversAddress)) ?? [];
            this.clients = allocationRows(await fetchClients(this.servers));
            this.loading = false;
        } catch (error) {
            console.error(error);
            this.loadError = errorMessage(error);
            this.loadErrorDetails = errorDetails(error);
        }
    },

    // Runs as an effect of the server's table body.
    renderRows(body, serverId) {
        const rows = Alpine.raw(this.clients)[serverId] ?? [];
        // A later run takes over the body; the rest of an earlier one stops.
        const run = (runs.get(body) ?? 0) + 1;
        runs.set(body, run);
        let next = 0;
        const addSome = () => {
            if (runs.get(body) !== run) {
                return;
            }
            const part = document.createDocumentFragment();
            for (const row of rows.slice(next, next + rowsPerTask)) {
                part.append(makeRow(row));
            }
            body.append(part);
            next += rowsPerTask;
            if (next < rows.length) {
                setTimeout(addSome, 0);
            }
        };
        body.replaceChildren();
        addSome();
    },
}));
