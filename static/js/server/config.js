// The Wendal servers page: the list of servers and the forms to add, edit and delete one.
import Alpine from "../../lib/alpine.js";
import { get, post, put, httpDelete } from "../../lib/vantol-http.js";
import { localize } from "../../lib/vantol-alpine-tools.js";
import alert from "../../lib/ui/alert.js";
import confirm from "../../lib/ui/confirm.js";
import { errorMessage, fillKeyPair } from "../utils.js";

const serversAddress = "/api/management/server";
const serverFields = ["name", "endpoint", "address", "listenPort", "wireguardInterface",
                      "mtu", "persistentKeepalive", "publicKey", "privateKey"];
const successVisibleMs = 6000;

function pick(source, fields) {
    return Object.fromEntries(fields.map((field) => [field, source[field]]));
}

function emptyFields() {
    return {
        name: "", endpoint: "", address: "", listenPort: 0, wireguardInterface: "",
        mtu: 0, persistentKeepalive: 0, publicKey: "", privateKey: "",
    };
}

Alpine.data("serverData", () => ({
    loading: true,
    loadError: "",
    servers: [],
    selectedServer: null,
    successTimer: null,

    newServer: {
        ...emptyFields(),
        error: "",
        async reset() {
            Object.assign(this, emptyFields(), {
                listenPort: 51820, wireguardInterface: "wg0", mtu: 1450, persistentKeepalive: 15,
                error: "",
            });
            await fillKeyPair(this);
        },
    },

    editServer: {
        id: 0,
        ...emptyFields(),
        error: "",
        success: false,
        reset(server) {
            this.id = server.id;
            Object.assign(this, pick(server, serverFields));
            this.error = "";
            this.success = false;
        },
    },

    async init() {
        try {
            this.servers = (await get(serversAddress)) ?? [];
            await this.selectServer(this.servers[0] ?? null);
            this.loading = false;
        } catch (error) {
            console.error(error);
            this.loadError = errorMessage(error);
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

    isSelected(server) {
        return this.selectedServer !== null && this.selectedServer.id === server.id;
    },

    async selectServer(server) {
        this.selectedServer = server;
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
            await this.selectServer(this.servers[this.servers.length - 1]);
        } catch (error) {
            console.error(error);
            this.newServer.error = errorMessage(error);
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
            this.editServer.error = "";
            this.showSuccess();
        } catch (error) {
            console.error(error);
            this.hideSuccess();
            this.editServer.error = errorMessage(error);
        }
    },

    async deleteServer() {
        const server = this.selectedServer;
        try {
            const approved = await confirm({
                title: localize({ key: "server-config-delete-title" }),
                message: localize({ key: "server-config-delete-message", values: { name: server.name } }),
                approveLabel: localize({ key: "server-config-delete-approve" }),
                declineLabel: localize({ key: "server-config-delete-decline" }),
                negative: true,
            });
            if (!approved) {
                return;
            }
            await httpDelete(`${serversAddress}/${server.id}`);
            this.servers = this.servers.filter((entry) => entry.id !== server.id);
            this.selectServer(this.servers[0] ?? null);
        } catch (error) {
            console.error(error);
            await alert({
                title: localize({ key: "server-config-delete-failed-title" }),
                message: errorMessage(error),
                closeLabel: localize({ key: "close" }),
                negative: true,
            });
        }
    },

    // A second save within the display time restarts it rather than being cut short by
    // the first save's timer.
    showSuccess() {
        clearTimeout(this.successTimer);
        this.editServer.success = true;
        this.successTimer = setTimeout(() => { this.editServer.success = false; }, successVisibleMs);
    },

    hideSuccess() {
        clearTimeout(this.successTimer);
        this.editServer.success = false;
    },

    destroy() {
        clearTimeout(this.successTimer);
    },
}));
