// The Wendal servers page: the list of servers and the forms to add, edit and delete one.
import Alpine from "../../lib/alpine.js";
import { get, post, put, httpDelete } from "../../lib/vantol-http.js";
import { localize } from "../../lib/vantol-alpine-tools.js";
import "../status.js";
import { errorDetails, errorMessage } from "../utils.js";
import {
    busyState,
    deleteAfterQuestion,
    editRecordForm,
    newRecordForm,
    pick,
    serversAddress,
    showFormError,
    successBox,
} from "../records.js";

const driftTexts = {
    missing: { key: "server-status-drift-missing" },
    allowedIps: { key: "server-status-drift-allowed-ips" },
    disabled: { key: "server-status-drift-disabled" },
};

const serverFields = [
    "name",
    "endpoint",
    "address",
    "listenPort",
    "wireguardInterface",
    "mtu",
    "persistentKeepalive",
    "publicKey",
    "privateKey",
];

function emptyFields() {
    return {
        name: "",
        endpoint: "",
        address: "",
        listenPort: 0,
        wireguardInterface: "",
        mtu: 0,
        persistentKeepalive: 0,
        publicKey: "",
        privateKey: "",
    };
}

Alpine.data("serverData", () => ({
    loading: true,
    loadError: "",
    loadErrorDetails: "",
    servers: [],
    selectedServer: null,
    repairError: "",
    ...successBox("editServer"),
    ...busyState(),

    newServer: newRecordForm(emptyFields, () => ({
        listenPort: 51820,
        wireguardInterface: "wg0",
        mtu: 1450,
        persistentKeepalive: 15,
    })),

    editServer: editRecordForm(serverFields, emptyFields),

    async init() {
        try {
            this.servers = (await get(serversAddress)) ?? [];
            this.watchStatus();
            await this.selectServer(this.servers[0] ?? null);
            this.loading = false;
        } catch (error) {
            console.error(error);
            this.loadError = errorMessage(error);
            this.loadErrorDetails = errorDetails(error);
        }
    },

    // Addresses and ports of the list entries; only what the texts name is passed, so
    // that a value holding "{...}" cannot fill another placeholder.
    endpointValues(server) {
        return { endpoint: server.endpoint, listenPort: server.listenPort };
    },

    addressValues(server) {
        return { address: server.address };
    },

    // Every server's status, so that a server's drift shows as soon as it is chosen.
    watchStatus() {
        return Alpine.store("status").watch(
            this.servers.map((server) => server.id),
            this.$el,
        );
    },

    driftText(client) {
        const { key } = driftTexts[client.drift];
        return localize({ key, values: { name: client.name, allowedIps: client.allowedIps.join(", ") || "–" } });
    },

    peerText(peer) {
        return localize({
            key: "server-status-unexplained",
            values: { publicKey: peer.publicKey, allowedIps: peer.allowedIps.join(", ") || "–" },
        });
    },

    // The server's stored record sent again unchanged: the save pushes it to its device,
    // which puts back what drifted. The form's unsaved edits are not part of it.
    async repairServer() {
        const server = this.selectedServer;
        this.repairError = "";
        try {
            await put(`${serversAddress}/${server.id}`, { id: server.id, ...pick(server, serverFields) });
        } catch (error) {
            console.error(error);
            this.repairError = errorMessage(error);
        }
        await Alpine.store("status").refresh();
    },

    isSelected(server) {
        return this.selectedServer !== null && this.selectedServer.id === server.id;
    },

    async selectServer(server) {
        this.selectedServer = server;
        this.repairError = "";
        this.hideSuccess();
        if (server === null) {
            await this.newServer.reset();
            return;
        }
        this.editServer.reset(server);
    },

    async addServer() {
        try {
            const created = await post(serversAddress, pick(this.newServer, serverFields));
            if (!created) {
                return;
            }
            this.servers.push(created);
            this.watchStatus();
            await this.selectServer(this.servers[this.servers.length - 1]);
        } catch (error) {
            showFormError(this.newServer, error);
        }
    },

    async updateServer() {
        const id = this.selectedServer.id;
        const record = { id: this.editServer.id, ...pick(this.editServer, serverFields) };
        try {
            await put(`${serversAddress}/${id}`, record);
            const index = this.servers.findIndex((server) => server.id === id);
            if (index !== -1) {
                this.servers[index] = record;
            }
            // Reset goes back to what is stored now, not to what was loaded.
            this.selectedServer = record;
            this.editServer.error = "";
            this.editServer.errorDetails = "";
            this.showSuccess();
        } catch (error) {
            this.hideSuccess();
            showFormError(this.editServer, error);
        }
    },

    async deleteServer() {
        const server = this.selectedServer;
        await deleteAfterQuestion(
            {
                title: { key: "server-config-delete-title" },
                message: { key: "server-config-delete-message", values: { name: server.name } },
                approveLabel: { key: "server-config-delete-approve" },
                declineLabel: { key: "server-config-delete-decline" },
                failedTitle: { key: "server-config-delete-failed-title" },
            },
            async () => {
                await httpDelete(`${serversAddress}/${server.id}`);
                this.servers = this.servers.filter((entry) => entry.id !== server.id);
                this.watchStatus();
                this.selectServer(this.servers[0] ?? null);
            },
        );
    },
}));
