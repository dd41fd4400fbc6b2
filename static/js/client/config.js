// The clients overview: every client of every server, searchable, with the forms to add,
// edit and delete one and its configuration as a file or a QR code.
import Alpine from "../../lib/alpine.js";
import QrcodeStyling from "../../lib/qrcode-styling.js";
import { get, getPlain, post, put, httpDelete } from "../../lib/vantol-http.js";
import { bytesToBase64, errorDetails, errorMessage } from "../utils.js";
import {
    busyState,
    deleteAfterQuestion,
    editRecordForm,
    fetchClients,
    newRecordForm,
    pick,
    serversAddress,
    showFailure,
    showFormError,
    successBox,
} from "../records.js";
import { ItemWindow } from "./item-window.js";
import { statusLine } from "../status.js";
import "./traffic.js";
import { filterClients, suggestAllocatedIp } from "./lists.js";

const clientFields = [
    "name",
    "allocatedIp",
    "allowedIp",
    "wendalServerId",
    "publicKey",
    "privateKey",
    "presharedKey",
    "enabled",
];

function emptyFields() {
    return {
        name: "",
        allocatedIp: "",
        allowedIp: "",
        wendalServerId: 0,
        publicKey: "",
        privateKey: "",
        presharedKey: "",
        enabled: true,
    };
}

function clientAddress(client) {
    return `${serversAddress}/${client.wendalServerId}/client/${client.id}`;
}

function randomPresharedKey() {
    return bytesToBase64(crypto.getRandomValues(new Uint8Array(32)));
}

// The corner squares take the theme's primary colour like the dots. It is looked up now
// and written into the code as a value: a reference to a variable that no stylesheet
// defines would leave them in whatever fill they inherit.
function cornerColor() {
    return getComputedStyle(document.body).getPropertyValue("--primary-color").trim();
}

async function drawQrCode(text) {
    const code = new QrcodeStyling({
        type: "svg",
        shape: "square",
        width: 512,
        height: 512,
        data: text,
        qrOptions: { errorCorrectionLevel: "Q" },
        dotsOptions: { type: "extra-rounded", color: "var(--primary-color)" },
        backgroundOptions: { round: 0, color: "transparent" },
        cornersSquareOptions: { type: "extra-rounded", color: cornerColor() },
    });
    await code._svgDrawingPromise;
    if (!code._svg) {
        throw new Error("The QR code could not be drawn.");
    }
    return code._svg.outerHTML;
}

function saveAsFile(text, fileName) {
    const address = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
    const link = document.createElement("a");
    link.href = address;
    link.download = fileName;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    // Some browsers read the address only after the click has returned.
    setTimeout(() => URL.revokeObjectURL(address), 1000);
}

// One list item per client. Alpine's x-for builds each item with its own effects, which
// takes about half a second for a thousand clients whenever the search widens again;
// these items are plain elements, made once per client record when it first comes into
// view and afterwards only taken out and put back.
function makeListItem(client, select) {
    const item = document.createElement("div");
    item.className = "config-list-item";
    const title = document.createElement("div");
    title.className = "config-title";
    title.textContent = client.name;
    const subtitle = document.createElement("div");
    subtitle.className = "config-subtitle";
    subtitle.textContent = `Address ${client.allocatedIp}`;
    item.append(title, subtitle, statusLine(client.id));
    item.setAttribute("role", "button");
    item.tabIndex = 0;
    item.addEventListener("click", () => select(client));
    item.addEventListener("keydown", (event) => {
        if (event.key === "Enter" || event.key === " ") {
            event.preventDefault();
            select(client);
        }
    });
    return item;
}

Alpine.data("clientData", () => {
    const listItems = new WeakMap();
    let itemWindow = null;

    return {
        loading: true,
        loadError: "",
        loadErrorDetails: "",
        servers: [],
        clients: [],
        selectedClient: null,
        searchTerm: "",
        qrCodeOpen: false,
        ...successBox("editClient"),
        ...busyState(),

        newClient: newRecordForm(emptyFields, () => ({ presharedKey: randomPresharedKey() })),

        editClient: editRecordForm(clientFields, emptyFields),

        // Changes to the list replace it as a whole, so reading the property is enough to
        // follow them.
        get filteredClients() {
            return filterClients(Alpine.raw(this.clients), this.searchTerm);
        },

        async init() {
            try {
                this.servers = (await get(serversAddress)) ?? [];
                this.clients = await fetchClients(this.servers);
                // The first status comes in the background; the list does not wait for it.
                Alpine.store("status").watch(
                    this.servers.map((server) => server.id),
                    this.$el,
                );
                await this.selectClient(Alpine.raw(this.clients)[0] ?? null);
                this.loading = false;
            } catch (error) {
                console.error(error);
                this.loadError = errorMessage(error);
                this.loadErrorDetails = errorDetails(error);
            }
        },

        // Runs as an effect: again whenever the clients, the search text or the selection
        // change; only the items in view are touched. The list is read raw: its items are
        // plain elements (see makeListItem), and a reactive read would make every client
        // a dependency of this effect.
        renderClientItems(container) {
            if (itemWindow === null) {
                const addItem = container.querySelector(":scope > [data-add-item]");
                itemWindow = new ItemWindow(container, addItem, (client) => {
                    if (!listItems.has(client)) {
                        listItems.set(
                            client,
                            makeListItem(client, (chosen) => this.selectClient(chosen)),
                        );
                    }
                    return listItems.get(client);
                });
            }
            const shown = this.filteredClients;
            const selectedId = this.selectedClient?.id;
            Alpine.mutateDom(() => {
                itemWindow.selectedId = selectedId;
                itemWindow.show(shown);
            });
        },

        async selectClient(client) {
            this.selectedClient = client;
            this.hideSuccess();
            if (client !== null) {
                this.editClient.reset(client);
                return;
            }
            await this.newClient.reset();
            this.newClient.wendalServerId = this.servers[0]?.id ?? 0;
            this.newClient.allocatedIp = suggestAllocatedIp(Alpine.raw(this.clients));
        },

        async addClient() {
            const body = pick(this.newClient, clientFields);
            try {
                const created = await post(`${serversAddress}/${body.wendalServerId}/client`, body);
                if (!created) {
                    return;
                }
                this.clients = [...Alpine.raw(this.clients), created];
                await this.selectClient(created);
            } catch (error) {
                showFormError(this.newClient, error);
            }
        },

        async updateClient() {
            const selected = this.selectedClient;
            const record = { id: this.editClient.id, ...pick(this.editClient, clientFields) };
            try {
                // The API files the client under the server in the address, so a server
                // chosen in the form only takes effect when the request goes there.
                await put(clientAddress({ id: selected.id, wendalServerId: record.wendalServerId }), record);
                this.clients = Alpine.raw(this.clients).map((client) => (client.id === selected.id ? record : client));
                // Reset goes back to what is stored now, and later requests (delete,
                // configuration) go to the server the client is under now.
                this.selectedClient = record;
                this.editClient.error = "";
                this.editClient.errorDetails = "";
                this.showSuccess();
            } catch (error) {
                this.hideSuccess();
                showFormError(this.editClient, error);
            }
        },

        async deleteClient() {
            const selected = this.selectedClient;
            await deleteAfterQuestion(
                {
                    title: { key: "client-config-delete-title" },
                    message: { key: "client-config-delete-message", values: { name: selected.name } },
                    approveLabel: { key: "client-config-delete-approve" },
                    declineLabel: { key: "client-config-delete-decline" },
                    failedTitle: { key: "client-config-delete-failed-title" },
                },
                async () => {
                    await httpDelete(clientAddress(selected));
                    this.clients = Alpine.raw(this.clients).filter((client) => client.id !== selected.id);
                    this.selectClient(Alpine.raw(this.clients)[0] ?? null);
                },
            );
        },

        async downloadConfig() {
            const selected = this.selectedClient;
            try {
                const text = await getPlain(`${clientAddress(selected)}/config`);
                if (text === undefined) {
                    return;
                }
                saveAsFile(text, `${selected.name}.conf`);
            } catch (error) {
                console.error(error);
                await showFailure("client-config-download", error);
            }
        },

        async showQrCode() {
            const selected = this.selectedClient;
            try {
                const text = await getPlain(`${clientAddress(selected)}/config`);
                if (text === undefined) {
                    return;
                }
                selected.qrCode = await drawQrCode(text);
                this.qrCodeOpen = true;
            } catch (error) {
                console.error(error);
                await showFailure("client-config-show-qrcode", error);
            }
        },
    };
});
