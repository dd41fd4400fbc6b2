// The one place that makes requests: JSON in and out, the access token as bearer token,
// failing statuses as errors, and sign-out on 401.
import Alpine from "./alpine.js";
import { getAccessToken, localize } from "./vantol-alpine-tools.js";

// body: the API's error object, or the answer's text when it was none (a proxy's page, the
// authorization layer's plain refusal). Text gives a readable message of its own and is
// kept whole as the inner error, for the details.
export class HttpError extends Error {
    constructor(status, body) {
        const fields = body !== null && typeof body === "object" ? body : {};
        const text = typeof body === "string" ? body.trim() : "";
        super(
            fields.message ??
                (text ? localize({ key: "request-failed-message", values: { status } }) : `HTTP ${status}`),
        );
        this.name = new.target.name;
        this.status = status;
        this.innerError = fields.innerError ?? (text || undefined);
        this.plainError = body;
    }
}

export class BadRequestError extends HttpError {
    constructor(body) {
        super(400, body);
    }
}

// Never thrown: a 401 signs the user out instead (see send).
export class UnauthorizedError extends HttpError {
    constructor(body) {
        super(401, body);
    }
}

export class NotAllowedError extends HttpError {
    constructor(body) {
        super(403, body);
    }
}

export class NotFoundError extends HttpError {
    constructor(body) {
        super(404, body);
    }
}

export class ConflictError extends HttpError {
    constructor(body) {
        super(409, body);
    }
}

const errorClasses = {
    400: BadRequestError,
    403: NotAllowedError,
    404: NotFoundError,
    409: ConflictError,
};

function errorFor(status, body) {
    const ErrorClass = errorClasses[status];
    return ErrorClass ? new ErrorClass(body) : new HttpError(status, body);
}

export async function send(verb, address, data, contentType = "application/json", headers = {}, plain = false) {
    const token = getAccessToken();
    const requestHeaders = {
        "Content-Type": contentType,
        ...(token ? { Authorization: `Bearer ${token}` } : {}),
        ...headers,
    };
    const options = { method: verb, headers: requestHeaders, credentials: "same-origin" };
    if (data !== undefined && data !== null) {
        options.body = data instanceof Blob ? data : JSON.stringify(data);
    }

    const response = await fetch(address, options);
    if (response.ok) {
        if (response.status === 202 || response.status === 204) return undefined;
        return plain ? response.text() : response.json();
    }
    if (response.status === 401) {
        Alpine.store("authentication")?.logout();
        return undefined;
    }
    throw errorFor(response.status, await readErrorBody(response));
}

// The API answers failures with a JSON object; anything else is taken as text.
async function readErrorBody(response) {
    const text = await response.text();
    try {
        const body = JSON.parse(text);
        if (body !== null && typeof body === "object") return body;
    } catch {
        // not JSON: the text itself
    }
    return text;
}

export function get(address) {
    return send("GET", address);
}

export function getPlain(address) {
    return send("GET", address, undefined, "application/json", {}, true);
}

export function head(address) {
    return send("HEAD", address, undefined, "application/json", {}, true);
}

// Without data nothing is sent, not even a content type.
function sendData(verb, address, data) {
    if (data === undefined || data === null) return send(verb, address, undefined, "");
    return send(verb, address, data);
}

export function post(address, data) {
    return sendData("POST", address, data);
}

export function put(address, data) {
    return sendData("PUT", address, data);
}

export function httpDelete(address) {
    return send("DELETE", address);
}

export function upload(address, file) {
    return send("PUT", address, file, file.type);
}

export function uploadPost(address, file) {
    return send("POST", address, file, file.type);
}
