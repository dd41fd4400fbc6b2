// The peers' status as the device reports it, for every page that shows it: one store,
// Alpine.store("status"), that asks the status route of each server it is told to watch,
// again every STATUS_REFRESH_SECONDS (handed to the page), on one timer.
//
// Ten thousand clients must not cost a rebuilt list at every refresh: the answers are kept
// outside Alpine's reactivity, keyed by client id, and only a counter (`version`) is
// reactive, so that the parts of a page that read the store are drawn again while the
// list's items (plain elements, see statusLine) have their texts changed in place.
import Alpine from "../lib/alpine.js";
import { get, HttpError } from "../lib/vantol-http.js";
import { getLanguage, localize } from "../lib/vantol-alpine-tools.js";
import { serversAddress } from "./records.js";
import { errorDetails, errorMessage } from "./utils.js";
import { formatBytes, relativeTime } from "./status-format.js";

const defaultRefreshSeconds = 15;

// Client id to the client's entry of its server's status answer.
const clients = new Map();
// Server id to { reachable, up, activeState, drifting, unexplainedPeers, inSync, error,
// errorDetails }; absent until its first answer.
const servers = new Map();
// Client id to the status line of its list item, as made by statusLine.
const lines = new Map();

let watched = [];
let owner = null;
let timer = null;
let running = null;

export function refreshMilliseconds() {
    const seconds = Number(globalThis.window?.wendalStatusRefreshSeconds);
    return (Number.isFinite(seconds) && seconds >= 1 ? seconds : defaultRefreshSeconds) * 1000;
}

const nowSeconds = () => Date.now() / 1000;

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
        return { state: "unknown", label: localize({ key: "status-unknown" }), seen: "", received: "", sent: "" };
    }
    return {
        state: entry.online ? "online" : "offline",
        label: localize({ key: entry.online ? "status-online" : "status-offline" }),
        seen: seenText(entry.latestHandshake, language, now),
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

// The line of a client's item in the clients list: a dot for online, the last handshake in
// words and the transfer. Kept up to date by every refresh, in view or not, for as long
// as it is the client's newest line.
export function statusLine(clientId) {
    const line = document.createElement("div");
    line.className = "client-status";
    const dot = span("client-status__dot is--unknown");
    dot.setAttribute("aria-hidden", "true");
    const received = span("client-status__received");
    received.title = localize({ key: "status-received" });
    const sent = span("client-status__sent");
    sent.title = localize({ key: "status-sent" });
    line.statusParts = { state: "unknown", dot, label: span("client-status__label"), seen: span(""), received, sent };
    line.append(dot, line.statusParts.label, line.statusParts.seen, received, sent);
    lines.set(clientId, line);
    paintLine(line, describeClient(clients.get(clientId)));
    return line;
}

function serverState(answer) {
    const drifting = answer.clients.filter((client) => client.drift !== "");
    return {
        reachable: true,
        up: answer.up,
        activeState: answer.activeState,
        drifting,
        unexplainedPeers: answer.unexplainedPeers,
        inSync: answer.inSync,
        error: "",
        errorDetails: "",
    };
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

async function readServer(serverId) {
    try {
        const answer = await get(`${serversAddress}/${serverId}/status`);
        return { serverId, answer };
    } catch (error) {
        console.error(error);
        return { serverId, error };
    }
}

// Takes the answers in and repaints the list's lines.
function apply(results) {
    clients.clear();
    for (const { serverId, answer, error } of results) {
        if (answer === undefined && error === undefined) {
            continue; // signed out meanwhile
        }
        if (error !== undefined) {
            servers.set(serverId, failedState(error));
            continue;
        }
        for (const client of answer.clients) {
            clients.set(client.id, client);
        }
        servers.set(serverId, serverState(answer));
    }
    const language = getLanguage();
    const now = nowSeconds();
    for (const [id, line] of lines) {
        paintLine(line, describeClient(clients.get(id), language, now));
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
        if ((ownerElement ?? null) !== owner) {
            lines.clear(); // the list items of a page that is gone
        }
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
                apply(await Promise.all(watched.map(readServer)));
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
        return clients.get(id);
    },

    describe(id) {
        void this.version;
        return describeClient(clients.get(id));
    },

    server(id) {
        void this.version;
        return servers.get(id);
    },
});
