// The shell's Alpine directives: x-localize for texts, x-active-route and x-active for
// marking the current menu entry.
import { localize, setLanguages } from "./vantol-localize.js";

const htmlEscapes = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

function escapeValues(values) {
    return Object.fromEntries(
        Object.keys(values).map((name) => [
            name,
            String(values[name]).replace(/[&<>"']/g, (character) => htmlEscapes[character]),
        ]),
    );
}

export function setupLocalization(alpine, languages) {
    setLanguages(languages);
    alpine.directive("localize", (el, { value: key, modifiers, expression }, { effect, evaluateLater }) => {
        const readValues = expression ? evaluateLater(expression) : (receive) => receive({});
        effect(() => {
            readValues((values) => {
                const text = localize({ key, values: values ?? {} });
                let targeted = false;
                if (modifiers.includes("html")) {
                    // The texts are ours and may hold markup; the values are data (names, addresses)
                    // and go in as text.
                    el.innerHTML = localize({ key, values: escapeValues(values ?? {}) });
                    targeted = true;
                }
                for (const attribute of ["title", "aria-label", "placeholder"]) {
                    if (modifiers.includes(attribute)) {
                        el.setAttribute(attribute, text);
                        targeted = true;
                    }
                }
                if (!targeted) el.textContent = text;
            });
        });
    });
}

export function setupActiveDirectives(alpine) {
    alpine.directive("active-route", (el, { expression, modifiers }, { effect }) => {
        effect(() => {
            const navigation = alpine.store("navigation");
            const current = modifiers.includes("area") ? navigation.area : navigation.page;
            el.classList.toggle("is--active", current === expression);
        });
    });
    alpine.directive("active", (el, { expression }, { effect, evaluateLater }) => {
        const read = evaluateLater(expression);
        effect(() => read((value) => el.classList.toggle("is--active", Boolean(value))));
    });
}
