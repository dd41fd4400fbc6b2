// Text lookup for the two languages of the front end. Kept free of Alpine and the DOM so
// that it can be used (and tested) anywhere; vantol-alpine-tools re-exports it.

let loadedLanguages = {};

export function setLanguages(languages) {
    loadedLanguages = languages ?? {};
}

// Asked anew at every lookup: there is no stored choice.
export function getLanguage() {
    const preferred = globalThis.navigator?.language ?? "";
    return preferred.startsWith("de") ? "de" : "en";
}

export function localize({ key, values = {} }) {
    const texts = loadedLanguages[getLanguage()] ?? loadedLanguages.en ?? {};
    // A missing key shows as itself, which makes a forgotten text easy to spot.
    let text = Object.hasOwn(texts, key) ? String(texts[key]) : key;
    for (const name of Object.keys(values ?? {})) {
        // split/join rather than replaceAll: a value holding "$&" must stay as it is.
        text = text.split(`{${name}}`).join(String(values[name]));
    }
    return text;
}
