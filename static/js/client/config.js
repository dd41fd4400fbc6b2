// The clients overview: every client of every server, searchable, with the forms to add,
// edit and delete one and its configuration as a file or a QR code.
import Alpine from "../../lib/alpine.js";
import QrcodeStyling from "../../lib/qrcode-styling.js";
import { get, getPlain, post, put, httpDelete } from "../../lib/vantol-http.js";
import { bytesToBase64, errorMessage } from "../utils.js";
import {
    deleteAfterQuestion,
    editRecordForm,
    fetchClients,
    newRecordForm,
    pick,
    serversAddress,
    showFailure,
    successBox,
} from "../records.js";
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

// The list holds one item per matching client. Alpine's x-for builds each item with its
// own effects, which takes about half a second for a thousand clients whenever the
// search widens again; these items are plain elements, made once per client record and
// only taken out and put back while the user types.
function makeListItem(client, select) {
    const item = document.createElement("div");
    item.className = "config-list-item";
    const title = document.createElement("div");
    title.className = "config-title";
    title.textContent = client.name;
    const subtitle = document.createElement("div");
    subtitle.className = "config-subtitle";
    subtitle.textContent = `Address ${client.allocatedIp}`;
    item.append(title, subtitle);
    item.addEventListener("click", () => select(client));
    return item;
}

Alpine.data("clientData", () => {
    const listItems = new WeakMap();
    let shownItems = [];

    return {
        loading: true,
        loadError: "",
        servers: [],
        clients: [],
        selectedClient: null,
        searchTerm: "",
        qrCodeOpen: false,
        ...successBox("editClient"),

        newClient: newRecordForm(emptyFields, () => ({ presharedKey: randomPresharedKey() })),

        editClient: editRecordForm(clientFields, emptyFields),

        get filteredClients() {
            return filterClients(this.clients, this.searchTerm);
        },

        async init() {
            try {
                this.servers = (await get(serversAddress)) ?? [];
                this.clients = await fetchClients(this.servers);
                await this.selectClient(this.clients[0] ?? null);
                this.loading = false;
            } catch (error) {
                console.error(error);
                this.loadError = errorMessage(error);
            }
        },

        // Runs as an effect: again whenever the matching clients or the selection change.
        // Matches keep the order of the full list, so items that stay are left in place
        // and only the others are taken out or put in.
        renderClientItems(container) {
            const addItem = container.querySelector(":scope > [data-add-item]");
            const selectedId = this.selectedClient?.id;
            const items = this.filteredClients.map((client) => {
                const raw = Alpine.raw(client);
                if (!listItems.has(raw)) {
                    listItems.set(
                        raw,
                        makeListItem(client, (chosen) => this.selectClient(chosen)),
                    );
                }
                return { item: listItems.get(raw), id: client.id };
            });
            Alpine.mutateDom(() => {
                const keep = new Set(items.map(({ item }) => item));
                for (const item of shownItems) {
                    if (!keep.has(item)) {
                        item.remove();
                    }
                }
                let next = container.firstElementChild;
                for (const { item } of items) {
                    if (item === next) {
                        next = next.nextElementSibling;
                    } else {
                        container.insertBefore(item, next ?? addItem);
                    }
                }
                shownItems = items.map(({ item }) => item);
                for (const { item, id } of items) {
                    item.classList.toggle("is--active", id === selectedId);
                }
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
            this.newClient.allocatedIp = suggestAllocatedIp(this.clients);
        },

        async addClient() {
            const body = pick(this.newClient, clientFields);
            try {
                const created = await post(`${serversAddress}/${body.wendalServerId}/client`, body);
                if (!created) {
                    return;
                }
                this.clients.push(created);
                await this.selectClient(this.clients[this.clients.length - 1]);
            } catch (error) {
                console.error(error);
                this.newClient.error = errorMessage(error);
            }
        },

        async updateClient() {
            const selected = this.selectedClient;
            const record = { id: this.editClient.id, ...pick(this.editClient, clientFields) };
            try {
                // The API files the client under the server in the address, so a server
                // chosen in the form only takes effect when the request goes there.
                await put(clientAddress({ id: selected.id, wendalServerId: record.wendalServerId }), record);
                const index = this.clients.findIndex((client) => client.id === selected.id);
                if (index !== -1) {
                    this.clients[index] = record;
                }
                // Later requests (delete, configuration) then go to the server it is under now.
                selected.wendalServerId = record.wendalServerId;
                this.editClient.error = "";
                this.showSuccess();
            } catch (error) {
                console.error(error);
                this.hideSuccess();
                this.editClient.error = errorMessage(error);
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
                    this.clients = this.clients.filter((client) => client.id !== selected.id);
                    this.selectClient(this.clients[0] ?? null);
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
