// vantol-http against a real HTTP server on loopback. Node has fetch but no DOM: Alpine
// touches a few DOM globals while it loads (window, Element, document, MutationObserver)
// and the token copy lives in localStorage, so those get minimal stand-ins here. The
// browser tests exercise the same module in a real page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import "./support/copies.mjs";

class MemoryStorage {
    #items = new Map();
    getItem(key) {
        return this.#items.has(key) ? this.#items.get(key) : null;
    }
    setItem(key, value) {
        this.#items.set(key, String(value));
    }
    removeItem(key) {
        this.#items.delete(key);
    }
}
globalThis.MutationObserver ??= class {
    observe() {}
    disconnect() {}
    takeRecords() {
        return [];
    }
};
globalThis.window ??= globalThis;
globalThis.Element ??= class {};
globalThis.document ??= { createElement: () => ({}), addEventListener() {} };
globalThis.localStorage = new MemoryStorage();
globalThis.sessionStorage = new MemoryStorage();

const { default: Alpine } = await import("../../static/lib/alpine.js");
const { setAccessToken, deleteAccessToken } = await import("../../static/lib/vantol-alpine-tools.js");
const http_ = await import("../../static/lib/vantol-http.js");

let server;
let base;
let received = [];
let answer = { status: 200, type: "application/json", body: "{}" };
let logouts = 0;

before(async () => {
    server = http.createServer((request, response) => {
        let body = "";
        request.on("data", (chunk) => {
            body += chunk;
        });
        request.on("end", () => {
            received.push({ method: request.method, url: request.url, headers: request.headers, body });
            response.writeHead(answer.status, { "Content-Type": answer.type });
            response.end(answer.body);
        });
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    base = `http://127.0.0.1:${server.address().port}`;
    Alpine.store("authentication", {
        logout() {
            logouts++;
        },
    });
});

after(() => server.close());

function answerWith(status, body, type = "application/json") {
    answer = { status, type, body };
    received = [];
}

test("requests carry the token copy, JSON bodies and the right content type", async () => {
    setAccessToken("token-1");
    const cases = [
        { call: () => http_.get(`${base}/a`), method: "GET", type: "application/json", body: "" },
        { call: () => http_.post(`${base}/a`, { n: 25 }), method: "POST", type: "application/json", body: '{"n":25}' },
        {
            call: () => http_.put(`${base}/a`, { name: "x" }),
            method: "PUT",
            type: "application/json",
            body: '{"name":"x"}',
        },
        // Without data: no body and an empty content type.
        { call: () => http_.post(`${base}/a`), method: "POST", type: "", body: "" },
        { call: () => http_.put(`${base}/a`), method: "PUT", type: "", body: "" },
        { call: () => http_.httpDelete(`${base}/a`), method: "DELETE", type: "application/json", body: "" },
        {
            call: () => http_.send("PATCH", `${base}/a`, { a: 1 }, "application/json", { Authorization: "Basic x" }),
            method: "PATCH",
            type: "application/json",
            body: '{"a":1}',
            authorization: "Basic x",
        },
    ];
    for (const { call, method, type, body, authorization = "Bearer token-1" } of cases) {
        answerWith(200, "{}");
        await call();
        assert.equal(received.length, 1);
        const [request] = received;
        assert.equal(request.method, method);
        assert.equal(request.headers["content-type"] ?? "", type, method);
        assert.equal(request.headers.authorization, authorization, method);
        assert.equal(request.body, body, method);
    }
    const file = new Blob(["raw bytes"], { type: "text/plain" });
    answerWith(204, "");
    await http_.upload(`${base}/f`, file);
    assert.equal(received[0].headers["content-type"], "text/plain");
    assert.equal(received[0].body, "raw bytes");
});

test("success answers: parsed JSON, text, or nothing on 202 and 204", async () => {
    setAccessToken("token-1");
    answerWith(200, '[{"id":1}]');
    assert.deepEqual(await http_.get(`${base}/list`), [{ id: 1 }]);
    answerWith(200, "[Interface]\nAddress = 10.0.0.2/32\n", "text/plain");
    assert.equal(await http_.getPlain(`${base}/config`), "[Interface]\nAddress = 10.0.0.2/32\n");
    for (const status of [202, 204]) {
        answerWith(status, status === 204 ? "" : '{"ignored":true}');
        assert.equal(await http_.put(`${base}/a`, { a: 1 }), undefined);
    }
    answerWith(200, "not json", "text/plain");
    await assert.rejects(http_.get(`${base}/a`), SyntaxError);
});

test("failing statuses throw the error class of their status, built from the body", async () => {
    const conflict =
        "You cannot delete a wendal server that has clients connected to it. Please remove all clients first.";
    const cases = [
        [400, http_.BadRequestError],
        [403, http_.NotAllowedError],
        [404, http_.NotFoundError],
        [409, http_.ConflictError],
        [500, http_.HttpError],
        [502, http_.HttpError],
    ];
    for (const [status, ErrorClass] of cases) {
        const body = { message: status === 409 ? conflict : `failed ${status}`, innerError: "inner" };
        answerWith(status, JSON.stringify(body));
        const error = await http_.httpDelete(`${base}/server/1`).then(
            () => null,
            (failure) => failure,
        );
        assert.ok(error instanceof ErrorClass, `${status}: ${error}`);
        assert.ok(error instanceof http_.HttpError);
        assert.equal(error.status, status);
        assert.equal(error.message, body.message);
        assert.equal(error.innerError, "inner");
        assert.deepEqual(error.plainError, body);
    }
});

test("a failure answered as text gives a readable message and keeps the text for the details", async () => {
    const { setLanguages } = await import("../../static/lib/vantol-localize.js");
    setLanguages({ en: { "request-failed-message": "The request failed ({status})." } });
    const outage = "token introspection failed: Couldn't connect to server\n";
    const cases = [
        [403, outage, "text/plain; charset=utf-8", http_.NotAllowedError],
        [502, "<html><body>Bad Gateway</body></html>", "text/html", http_.HttpError],
        [500, "null", "application/json", http_.HttpError],
    ];
    for (const [status, body, type, ErrorClass] of cases) {
        answerWith(status, body, type);
        const error = await http_.get(`${base}/a`).then(
            () => null,
            (failure) => failure,
        );
        assert.ok(error instanceof ErrorClass, `${status}: ${error}`);
        assert.equal(error.message, `The request failed (${status}).`);
        assert.equal(error.innerError, body.trim());
    }
    setLanguages({});
});

test("401 signs out and yields nothing instead of throwing", async () => {
    logouts = 0;
    answerWith(401, "Unauthorized\n", "text/plain; charset=utf-8");
    assert.equal(await http_.get(`${base}/a`), undefined);
    assert.equal(logouts, 1);
});

test("without a token copy no Authorization header is sent", async () => {
    deleteAccessToken();
    answerWith(200, "{}");
    await http_.get(`${base}/a`);
    assert.equal(received[0].headers.authorization, undefined);
});
