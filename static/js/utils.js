// Key and address helpers shared by the server, clients and allocation pages.
// No state, no requests: everything here works on plain values.

// WireGuard writes its 32-byte keys as standard base64 with padding; Web Crypto hands
// them out as base64url without padding, so the text is re-encoded byte for byte.
function base64UrlToBase64(text) {
    const standard = text.replaceAll("-", "+").replaceAll("_", "/");
    const padded = standard + "=".repeat((4 - (standard.length % 4)) % 4);
    const bytes = Uint8Array.from(atob(padded), (c) => c.charCodeAt(0));
    return bytesToBase64(bytes);
}

export function bytesToBase64(bytes) {
    let binary = "";
    for (const byte of bytes) {
        binary += String.fromCharCode(byte);
    }
    return btoa(binary);
}

export async function generateKeyPair() {
    const pair = await crypto.subtle.generateKey({ name: "X25519" }, true, ["deriveKey", "deriveBits"]);
    const jwk = await crypto.subtle.exportKey("jwk", pair.privateKey);
    return {
        publicKey: base64UrlToBase64(jwk.x),
        privateKey: base64UrlToBase64(jwk.d),
    };
}

// A dotted IPv4 address, optionally with a prefix length. Anything else (IPv6, host
// names, typing mistakes) is left out of suggestions and sorted after all addresses.
const ipv4Entry = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?:\/(\d{1,2}))?$/;

export function parseIPv4(entry) {
    const match = ipv4Entry.exec(String(entry).trim());
    if (!match) {
        return null;
    }
    const parts = match.slice(1, 5).map(Number);
    if (parts.some((part) => part > 255)) {
        return null;
    }
    if (match[5] !== undefined && Number(match[5]) > 32) {
        return null;
    }
    return parts;
}

// Numeric order of the address part; the prefix length plays no part. Entries that are
// not IPv4 compare equal to each other and come after every IPv4 entry, so the order
// stays consistent and a stable sort keeps them in the order they came.
/**
 * Puts a fresh key pair into a new record's form; a failure shows in its error box
 * instead of leaving the key fields empty without a word.
 */
export async function fillKeyPair(form) {
    try {
        const keys = await generateKeyPair();
        form.publicKey = keys.publicKey;
        form.privateKey = keys.privateKey;
    } catch (error) {
        console.error(error);
        form.error = errorMessage(error);
        form.errorDetails = errorDetails(error);
    }
}

export function compareIPs(first, second) {
    const a = parseIPv4(first);
    const b = parseIPv4(second);
    if (a === null || b === null) {
        return (a === null ? 1 : 0) - (b === null ? 1 : 0);
    }
    for (let i = 0; i < 4; i++) {
        if (a[i] !== b[i]) {
            return a[i] - b[i];
        }
    }
    return 0;
}

function addressNumber(parts) {
    return ((parts[0] * 256 + parts[1]) * 256 + parts[2]) * 256 + parts[3];
}

function groupOf(parts) {
    return parts.slice(0, 3).join(".");
}

// The first free last part above the group's lowest entry, if the entries leave a hole.
function findFirstGap(group, lastParts) {
    const sorted = [...lastParts].sort((a, b) => a - b);
    for (let i = 1; i < sorted.length; i++) {
        if (sorted[i] - sorted[i - 1] > 1) {
            return `${group}.${sorted[i - 1] + 1}`;
        }
    }
    return null;
}

// The address after the given one; 255 rolls over into the part on its left.
function getNextIP(parts) {
    const next = [...parts];
    for (let i = 3; i >= 0; i--) {
        if (next[i] < 255) {
            next[i] += 1;
            break;
        }
        next[i] = 0;
    }
    return next.join(".");
}

export function getNextIps(entries) {
    const groups = new Map();
    for (const entry of entries) {
        const parts = parseIPv4(entry);
        if (parts === null) {
            continue;
        }
        const key = groupOf(parts);
        if (!groups.has(key)) {
            groups.set(key, []);
        }
        groups.get(key).push(parts);
    }

    const suggestions = [];
    for (const [group, members] of groups) {
        const gap = findFirstGap(
            group,
            members.map((parts) => parts[3]),
        );
        if (gap !== null) {
            suggestions.push(gap);
            continue;
        }
        // One pass with the address as a number: sorting with compareIPs would parse
        // every address again at each comparison.
        const highest = members.reduce((top, parts) => (addressNumber(parts) > addressNumber(top) ? parts : top));
        suggestions.push(getNextIP(highest));
    }
    return suggestions;
}

// The text a page shows for a failed request or step: the API's own message when the
// answer carried one, otherwise whatever the browser reported.
export function errorMessage(error) {
    if (error && typeof error.message === "string" && error.message !== "") {
        return error.message;
    }
    return String(error);
}

// The failure's own words for the details under the message: the API's inner error, or
// the text of an answer that was no API error. Empty when there is nothing more to say.
export function errorDetails(error) {
    const inner = error?.innerError;
    if (inner === undefined || inner === null || inner === "") {
        return "";
    }
    return typeof inner === "string" ? inner : JSON.stringify(inner, null, 2);
}
