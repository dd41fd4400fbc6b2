// The clients overview: every client of every server, searchable, with the forms to add,
// edit and delete one and its configuration as a file or a QR code.
import Alpine from "../../lib/alpine.js";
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
import { frameScheduler, windowRange } from "./item-window.js";
import { AddressIndex, filterClients, prepareSearch } from "./lists.js";
import { statusLine } from "../status.js";
import "./traffic.js";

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
    // Loaded when first needed: the page opens without compiling it.
    const { default: QrcodeStyling } = await import("../../lib/qrcode-styling.js");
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

// Moves of the keyboard focus in the clients list, by key.
const focusMoves = {
    ArrowDown: (index) => index + 1,
    ArrowUp: (index) => index - 1,
    Home: () => 0,
    End: (index, count) => count - 1,
};

Alpine.data("clientData", () => {
    // Kept outside Alpine's reactive state: plain structures over every client, built
    // once and then updated, never walked by an effect.
    let filtered = { clients: null, term: null, shown: [] };
    let addresses = null;
    let list = null;

    const addressIndex = (clients) => (addresses ??= new AddressIndex(clients));

    return {
        statusLine,
        loading: true,
        loadError: "",
        loadErrorDetails: "",
        servers: [],
        clients: [],
        selectedClient: null,
        searchTerm: "",
        qrCodeOpen: false,
        // The part of the filtered list in the document (see listWindow) and the height of
        // one item, measured once one is shown.
        listFirst: 0,
        listLast: 0,
        itemHeight: 68,
        ...successBox("editClient"),
        ...busyState(),

        newClient: newRecordForm(emptyFields, () => ({ presharedKey: randomPresharedKey() })),

        editClient: editRecordForm(clientFields, emptyFields),

        // The clients that match the search text, worked out once per list and text.
        // Changes to the list replace it as a whole, so reading the property is enough to
        // follow them; the records are read raw, so no effect depends on every client.
        get filteredClients() {
            const clients = Alpine.raw(this.clients);
            const term = this.searchTerm;
            if (filtered.clients !== clients || filtered.term !== term) {
                filtered = { clients, term, shown: filterClients(clients, term) };
            }
            return filtered.shown;
        },

        // The filtered clients in the document, and the heights of the spacers that stand
        // for the others before and after them.
        listWindow() {
            const shown = this.filteredClients;
            const first = Math.min(this.listFirst, shown.length);
            const last = Math.min(Math.max(this.listLast, first), shown.length);
            return {
                clients: shown.slice(first, last),
                before: first * this.itemHeight,
                after: (shown.length - last) * this.itemHeight,
            };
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
                // For the browser's performance tools and the benchmark: the list and the
                // form stand in the document.
                this.$nextTick(() => performance.mark("wendal:clients-shown"));
                // The addresses in use and the search keys are read while nobody waits
                // for them, each in a task of its own.
                const idle = window.requestIdleCallback ?? ((work) => setTimeout(work, 200));
                idle(() => addressIndex(Alpine.raw(this.clients)));
                idle(() => prepareSearch(Alpine.raw(this.clients)));
            } catch (error) {
                console.error(error);
                this.loadError = errorMessage(error);
                this.loadErrorDetails = errorDetails(error);
            }
        },

        // x-init of the list: it follows its scrolling and its size, and a new search
        // text shows its first matches.
        watchList(element) {
            list = element;
            const schedule = frameScheduler(() => this.placeWindow());
            element.addEventListener("scroll", schedule, { passive: true });
            new ResizeObserver(schedule).observe(element);
            this.$watch("searchTerm", () => {
                element.scrollTop = 0;
                this.placeWindow();
            });
            this.placeWindow();
        },

        // Puts the window where the list is scrolled to; the first item shown gives the
        // height of all (a changed height places it again).
        placeWindow() {
            if (list === null) {
                return;
            }
            const item = list.querySelector(":scope > [data-client-id]");
            const measured = item?.offsetHeight ?? 0;
            if (measured > 0 && measured !== this.itemHeight) {
                this.itemHeight = measured;
            }
            // Not bounded by the clients there are now: a client added later at the end
            // must come into the window without a scroll.
            const { first, last } = windowRange({
                count: Infinity,
                itemHeight: this.itemHeight,
                offset: list.scrollTop,
                view: list.clientHeight || window.innerHeight,
            });
            if (first !== this.listFirst || last !== this.listLast) {
                this.listFirst = first;
                this.listLast = last;
            }
        },

        // A list item's client is its record seen through Alpine's scope; the page keeps
        // the record itself.
        chooseClient(client) {
            return this.selectClient(Alpine.raw(client));
        },

        // Keys on a list item: Enter and Space choose it, the arrows, Home and End move
        // the focus through the whole filtered list, bringing items into the document as
        // they are reached; down from the last client is "Add new client".
        itemKey(event, client) {
            if (event.key === "Enter" || event.key === " ") {
                event.preventDefault();
                this.chooseClient(client);
                return;
            }
            const move = focusMoves[event.key];
            if (move === undefined) {
                return;
            }
            event.preventDefault();
            const shown = this.filteredClients;
            const target = Math.max(0, move(shown.indexOf(Alpine.raw(client)), shown.length));
            if (target >= shown.length) {
                list.querySelector(":scope > [data-add-item]")?.focus();
                return;
            }
            this.focusItem(target);
        },

        focusItem(index) {
            const client = this.filteredClients[index];
            if (client === undefined) {
                return;
            }
            // The add item stays at the foot of the list and covers what lies under it.
            const covered = list.querySelector(":scope > [data-add-item]")?.offsetHeight ?? 0;
            const top = index * this.itemHeight;
            const bottom = top + this.itemHeight;
            if (top < list.scrollTop) {
                list.scrollTop = top;
            } else if (bottom > list.scrollTop + list.clientHeight - covered) {
                list.scrollTop = bottom - list.clientHeight + covered;
            }
            this.placeWindow();
            this.$nextTick(() => list.querySelector(`:scope > [data-client-id="${client.id}"]`)?.focus());
        },

        async selectClient(client) {
            this.selectedClient = client;
            this.hideSuccess();
            if (client !== null) {
                this.editClient.reset(client);
                return;
            }
            // The form shows the suggestion at once; the key pair follows.
            const asked = performance.now();
            const reset = this.newClient.reset({
                wendalServerId: this.servers[0]?.id ?? 0,
                allocatedIp: addressIndex(Alpine.raw(this.clients)).suggest(),
            });
            this.$nextTick(() => performance.measure("wendal:suggestion", { start: asked }));
            await reset;
        },

        async addClient() {
            const body = pick(this.newClient, clientFields);
            try {
                const created = await post(`${serversAddress}/${body.wendalServerId}/client`, body);
                if (!created) {
                    return;
                }
                this.clients = [...Alpine.raw(this.clients), created];
                addresses?.add(created);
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
                const before = Alpine.raw(this.clients).find((client) => client.id === selected.id);
                this.clients = Alpine.raw(this.clients).map((client) => (client === before ? record : client));
                if (before !== undefined) {
                    addresses?.remove(before);
                    addresses?.add(record);
                }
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
                    const gone = Alpine.raw(this.clients).filter((client) => client.id === selected.id);
                    this.clients = Alpine.raw(this.clients).filter((client) => client.id !== selected.id);
                    for (const client of gone) {
                        addresses?.remove(client);
                    }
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
