import { openDialog } from "./dialog.js";

// Shows a message with one button; settles (with no value) when the button is pressed.
// details: the failure's own text, folded away under detailsLabel.
export default async function alert({
    title = window.location.href,
    message,
    details = "",
    detailsLabel = "",
    closeLabel,
    negative = false,
    positive = false,
} = {}) {
    const accents = [];
    if (negative) accents.push("is--negative");
    if (positive) accents.push("is--positive");
    await openDialog({
        title,
        message,
        details,
        detailsLabel,
        accents,
        buttons: [{ idSuffix: "CloseButton", label: closeLabel, value: undefined }],
    });
}
