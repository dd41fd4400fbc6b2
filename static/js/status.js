// The peers' status as the device reports it, for every page that shows it: one store,
// Alpine.store("status"), that asks the status route of each server it is told to watch,
// again every STATUS_REFRESH_SECONDS (handed to the page), on one timer.
//
// Ten thousand clients must not cost a rebuilt list at every refresh: the answers are kept
// outside Alpine's reactivity, keyed by client id, and only a counter (`version`) is
// reactive, so that the parts of a page that read the store are drawn again while the
// list's items (plain elements, see statusLine) have their texts changed in place.
import Alpine from "../lib/alpine.js";
import { HttpError } from "../lib/vantol-http.js";
import { getAccessToken, getLanguage, localize } from "../lib/vantol-alpine-tools.js";
import { serversAddress } from "./records.js";
import { errorDetails, errorMessage } from "./utils.js";
import { formatBytes, relativeTime } from "./status-format.js";

const defaultRefreshSeconds = 15;

// Client id to where its status stands: its server's table (see status-worker.js) and
// its row in it.
const clients = new Map();
// Server id to { reachable, up, activeState, drifting, unexplainedPeers, inSync, error,
// errorDetails }; absent until its first answer.
const servers = new Map();

let watched = [];
let owner = null;
let timer = null;
let running = null;

export function refreshMilliseconds() {
    const seconds = Number(globalThis.window?.wendalStatusRefreshSeconds);
    return (Number.isFinite(seconds) && seconds >= 1 ? seconds : defaultRefreshSeconds) * 1000;
}

const nowSeconds = () => Date.now() / 1000;

// A client's entry as the status route gives it (the fields the pages show), or undefined.
function clientEntry(id) {
    const place = clients.get(id);
    if (place === undefined) {
        return undefined;
    }
    const { table, row } = place;
    table.endpointList ??= table.endpoints.split("\n");
    return {
        id,
        online: table.online[row] === 1,
        latestHandshake: table.handshakes[row],
        receivedBytes: table.received[row],
        sentBytes: table.sent[row],
        endpoint: table.endpointList[row],
    };
}

function seenText(handshake, language, now) {
    if (!(handshake > 0)) {
        return localize({ key: "status-never-seen" });
    }
    if (now - handshake < 10) {
        return localize({ key: "status-seen-now" });
    }
    return localize({ key: "status-last-seen", values: { time: relativeTime(handshake, now, language) } });
}

// The texts of a client's status; all empty strings but `state` when nothing is known.
export function describeClient(entry, language = getLanguage(), now = nowSeconds()) {
    if (entry === undefined) {
        return {
            state: "unknown",
            label: localize({ key: "status-unknown" }),
            seen: "",
            handshake: "",
            received: "",
            sent: "",
        };
    }
    return {
        state: entry.online ? "online" : "offline",
        label: localize({ key: entry.online ? "status-online" : "status-offline" }),
        seen: seenText(entry.latestHandshake, language, now),
        // The same without "last seen", where a label says what it is.
        handshake:
            entry.latestHandshake > 0
                ? relativeTime(entry.latestHandshake, now, language)
                : localize({ key: "status-no-handshake" }),
        received: formatBytes(entry.receivedBytes, language),
        sent: formatBytes(entry.sentBytes, language),
    };
}

function span(className, text = "") {
    const element = document.createElement("span");
    element.className = className;
    element.textContent = text;
    return element;
}

// Texts are set only where they changed: most do not between two refreshes.
function setText(element, text) {
    if (element.textContent !== text) {
        element.textContent = text;
    }
}

function paintLine(line, texts) {
    const parts = line.statusParts;
    if (parts.state !== texts.state) {
        parts.dot.className = `client-status__dot is--${texts.state}`;
        parts.state = texts.state;
    }
    setText(parts.label, texts.label);
    setText(parts.seen, texts.seen);
    setText(parts.received, texts.received ? `↓ ${texts.received}` : "");
    setText(parts.sent, texts.sent ? `↑ ${texts.sent}` : "");
}

// Counts the answers taken in; a line painted from an older one is painted again.
let generation = 0;

// The line of a client's item in the clients list: a dot for online, the last handshake in
// words and the transfer. Only lines in the document are painted at a refresh; one that
// comes back into it (the list keeps the items it has made, in view or not) paints itself
// as it is put back, so that a refresh costs what the items in view cost.
class PeerStatusLine extends HTMLElement {
    connectedCallback() {
        if (this.painted !== generation) {
            this.paint();
        }
    }

    paint(language = getLanguage(), now = nowSeconds()) {
        paintLine(this, describeClient(clientEntry(this.clientId), language, now));
        this.painted = generation;
    }
}
customElements.define("wendal-peer-status", PeerStatusLine);

export function statusLine(clientId) {
    const line = document.createElement("wendal-peer-status");
    line.className = "client-status";
    line.clientId = clientId;
    const dot = span("client-status__dot is--unknown");
    dot.setAttribute("aria-hidden", "true");
    const received = span("client-status__received");
    received.title = localize({ key: "status-received" });
    const sent = span("client-status__sent");
    sent.title = localize({ key: "status-sent" });
    line.statusParts = {
        state: "unknown",
        dot,
        label: span("client-status__label"),
        seen: span("client-status__seen"),
        received,
        sent,
    };
    line.append(dot, line.statusParts.label, line.statusParts.seen, received, sent);
    line.paint();
    return line;
}

function serverState(server) {
    return { reachable: true, failed: false, ...server, error: "", errorDetails: "" };
}

// The agent that cannot be read answers 502; anything else failing is told as it is.
function failedState(error) {
    return {
        reachable: !(error instanceof HttpError && error.status === 502),
        failed: true,
        up: false,
        activeState: "",
        drifting: [],
        unexplainedPeers: [],
        inSync: false,
        error: errorMessage(error),
        errorDetails: errorDetails(error),
    };
}

let worker = null;
let requests = 0;

// Every server's status through the worker; a 401 signs out, as every other request does.
function readServers(serverIds) {
    worker ??= new Worker(new URL("./status-worker.js", import.meta.url));
    const id = ++requests;
    const servers = serverIds.map((serverId) => ({ serverId, address: `${serversAddress}/${serverId}/status` }));
    return new Promise((resolve) => {
        const answered = ({ data }) => {
            if (data.id !== id) {
                return;
            }
            worker.removeEventListener("message", answered);
            if (data.results.some((result) => result.status === 401)) {
                Alpine.store("authentication")?.logout();
            }
            resolve(data.results);
        };
        worker.addEventListener("message", answered);
        worker.postMessage({ id, token: getAccessToken(), servers });
    });
}

// Takes the answers in and repaints the list's lines.
function apply(results) {
    clients.clear();
    for (const { serverId, status, table, server, body } of results) {
        if (status === 401) {
            continue; // signing out
        }
        if (status !== 200) {
            const error = new HttpError(status, body);
            console.error(error);
            servers.set(serverId, failedState(error));
            continue;
        }
        table.ids.forEach((id, row) => clients.set(id, { table, row }));
        servers.set(serverId, serverState(server));
    }
    generation++;
    const language = getLanguage();
    const now = nowSeconds();
    for (const line of document.querySelectorAll("wendal-peer-status")) {
        line.paint(language, now);
    }
}

function schedule() {
    clearTimeout(timer);
    timer = watched.length > 0 ? setTimeout(tick, refreshMilliseconds()) : null;
}

async function tick() {
    // The page that asked is gone (another page replaced it): nothing more to ask.
    if (owner !== null && !owner.isConnected) {
        store().watch([], null);
        return;
    }
    await store().refresh();
}

const store = () => Alpine.store("status");

Alpine.store("status", {
    // Counts the refreshes; reading it makes an Alpine effect follow them.
    version: 0,

    // Watches these servers from now on, their status asked at once. The watch ends by
    // itself once ownerElement has left the document.
    watch(serverIds, ownerElement) {
        watched = [...serverIds];
        owner = ownerElement ?? null;
        const forgotten = new Set(watched);
        for (const id of servers.keys()) {
            if (!forgotten.has(id)) servers.delete(id);
        }
        if (watched.length === 0) {
            clearTimeout(timer);
            timer = null;
            return Promise.resolve();
        }
        return this.refresh();
    },

    // Asks every watched server now, all at once (never two refreshes at once), and
    // starts the wait for the next.
    async refresh() {
        if (running !== null) {
            return running;
        }
        clearTimeout(timer);
        running = (async () => {
            try {
                apply(await readServers(watched));
                this.version++;
            } finally {
                running = null;
                schedule();
            }
        })();
        return running;
    },

    client(id) {
        void this.version;
        return clientEntry(id);
    },

    describe(id) {
        void this.version;
        return describeClient(clientEntry(id));
    },

    server(id) {
        void this.version;
        return servers.get(id);
    },
});
