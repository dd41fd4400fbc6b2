// Reads the status route of servers off the page's main thread. Taking in the answer for
// ten thousand clients (2 MB of JSON) costs the thread that does it about 70 ms; the page
// gets each server's clients as columns of numbers instead, which cross over without a
// copy, and the server's own part (state, drift) as it is.
//
// In: { id, token, servers: [{ serverId, address }] }
// Out: { id, results: [{ serverId, status, table?, server?, body? }] } where table is
// { ids, online, handshakes, received, sent } (typed arrays, one entry per client) and
// endpoints (one text, the clients' endpoints one a line); body is a failure's answer, the
// API's error object or the text.
async function readServer({ serverId, address }, token) {
    const response = await fetch(address, { headers: token ? { Authorization: `Bearer ${token}` } : {} });
    const text = await response.text();
    if (!response.ok) {
        let body = text;
        try {
            body = JSON.parse(text);
        } catch {
            // not JSON: the text itself
        }
        return { serverId, status: response.status, body };
    }
    const answer = JSON.parse(text);
    const count = answer.clients.length;
    const table = {
        ids: new Float64Array(count),
        online: new Uint8Array(count),
        handshakes: new Float64Array(count),
        received: new Float64Array(count),
        sent: new Float64Array(count),
        endpoints: answer.clients.map((client) => client.endpoint).join("\n"),
    };
    answer.clients.forEach((client, i) => {
        table.ids[i] = client.id;
        table.online[i] = client.online ? 1 : 0;
        table.handshakes[i] = client.latestHandshake;
        table.received[i] = client.receivedBytes;
        table.sent[i] = client.sentBytes;
    });
    const server = {
        up: answer.up,
        activeState: answer.activeState,
        inSync: answer.inSync,
        unexplainedPeers: answer.unexplainedPeers,
        drifting: answer.clients.filter((client) => client.drift !== ""),
    };
    return { serverId, status: 200, table, server };
}

onmessage = async ({ data: { id, token, servers } }) => {
    // Every server gets an answer, so that the page never waits for one that will not come.
    const results = await Promise.all(
        servers.map((server) =>
            readServer(server, token).catch((error) => ({
                serverId: server.serverId,
                status: 0,
                body: String(error?.message ?? error),
            })),
        ),
    );
    const buffers = results.flatMap(({ table }) =>
        table ? [table.ids, table.online, table.handshakes, table.received, table.sent].map((a) => a.buffer) : [],
    );
    postMessage({ id, results }, buffers);
};
