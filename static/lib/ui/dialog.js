// The modal dialog behind alert and confirm. Every text is set as text, never as markup,
// because titles and messages carry names and server answers.

function randomId() {
    if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
    // randomUUID exists only in secure contexts; the ids need uniqueness, not secrecy.
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, "0")).join("");
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function element(tag, className, text) {
    const node = document.createElement(tag);
    node.className = className;
    if (text !== undefined) node.textContent = text === null ? "" : String(text);
    return node;
}

// buttons: [{ idSuffix, label, value }], the last one carries the accent fill; the one at
// focusIndex (default: the last) has the focus.
// Resolves with the value of the button pressed; nothing else closes the dialog.
export function openDialog({ title, message, details = "", detailsLabel = "", accents, buttons, focusIndex }) {
    return new Promise((resolve) => {
        const container = document.createElement("div");
        document.body.append(container);
        const id = randomId();

        const backdrop = element("div", "palvex-modal__container");
        const modal = element("div", "palvex-modal");
        for (const accent of accents) modal.classList.add(accent);
        modal.setAttribute("role", "dialog");
        modal.setAttribute("aria-modal", "true");
        modal.setAttribute("aria-labelledby", `${id}Title`);
        modal.setAttribute("aria-describedby", `${id}Message`);

        const heading = element("h1", "palvex-modal__title", title ?? window.location.href);
        heading.id = `${id}Title`;
        const content = element("p", "palvex-modal__content", message ?? "");
        content.id = `${id}Message`;
        const bar = element("div", "palvex-modal__button-bar");

        for (const { idSuffix, label, value } of buttons) {
            const button = element("button", "palvex-button", label ?? "");
            button.type = "button";
            button.id = `${id}${idSuffix}`;
            button.addEventListener("click", (event) => {
                event.preventDefault();
                container.remove();
                resolve(value);
            });
            bar.append(button);
        }

        modal.append(heading, content);
        if (details) {
            const folded = element("details", "palvex-modal__details");
            folded.append(element("summary", "", detailsLabel), element("pre", "", details));
            modal.append(folded);
        }
        modal.append(bar);
        backdrop.append(modal);
        container.append(backdrop);
        // A question starts on the button that changes nothing (the first); Enter must not
        // delete by accident.
        bar.children[focusIndex ?? bar.children.length - 1]?.focus();
    });
}
