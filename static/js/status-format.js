// Words and units for a peer's status, in the page's language: how long ago a handshake
// was, and how many bytes moved. Free of Alpine and the DOM, so that they can be checked
// without a browser.
const byteUnits = ["B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"];
const step = 1024;

// Making a formatter costs far more than using one, and a refresh formats thousands.
const formatters = new Map();
function formatter(kind, language, options) {
    const key = `${kind} ${language} ${JSON.stringify(options)}`;
    if (!formatters.has(key)) {
        formatters.set(key, new Intl[kind](language, options));
    }
    return formatters.get(key);
}

// 1536 gives "1.5 KiB" ("1,5 KiB" in German): one decimal at most, none for bytes, and
// never "1024 KiB" where rounding reaches the next unit.
export function formatBytes(bytes, language) {
    let value = Math.max(0, Number(bytes) || 0);
    let unit = 0;
    while (value >= step && unit < byteUnits.length - 1) {
        value /= step;
        unit++;
    }
    const digits = unit === 0 ? 0 : 1;
    const rounded = Number(value.toFixed(digits));
    if (rounded >= step && unit < byteUnits.length - 1) {
        value = rounded / step;
        unit++;
    }
    const number = formatter("NumberFormat", language, { maximumFractionDigits: digits, useGrouping: false });
    return `${number.format(value)} ${byteUnits[unit]}`;
}

const spans = [
    { unit: "day", seconds: 86400 },
    { unit: "hour", seconds: 3600 },
    { unit: "minute", seconds: 60 },
];

// How long before now (both in seconds since the epoch) a moment was: "2 minutes ago",
// "vor 2 Minuten". Whole units, rounded down, in the largest unit that fits; a moment
// within the last ten seconds, or ahead of this clock, is "now" ("jetzt").
export function relativeTime(moment, now, language) {
    const words = formatter("RelativeTimeFormat", language, { numeric: "always" });
    const ago = Math.floor(now - moment);
    if (ago < 10) {
        return formatter("RelativeTimeFormat", language, { numeric: "auto" }).format(0, "second");
    }
    for (const { unit, seconds } of spans) {
        if (ago >= seconds) {
            return words.format(-Math.floor(ago / seconds), unit);
        }
    }
    return words.format(-ago, "second");
}
