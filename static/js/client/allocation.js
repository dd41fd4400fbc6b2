// The IP allocation overview: per server, one row for every address allocated to one of
// its clients, in address order. Read only.
import { get } from "../../lib/vantol-http.js";
import { errorMessage } from "../utils.js";
import { fetchClients, serversAddress } from "../records.js";
import { allocationRows } from "./lists.js";

window.Alpine.data("allocationData", () => ({
    loading: true,
    loadError: "",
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
        }
    },

    getClientsForServer(id) {
        return this.clients[id] ?? [];
    },
}));
