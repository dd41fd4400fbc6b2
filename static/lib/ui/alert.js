import { openDialog } from "./dialog.js";

// Shows a message with one button; settles (with no value) when the button is pressed.
export default async function alert({
    title = window.location.href,
    message,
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
        accents,
        buttons: [{ idSuffix: "CloseButton", label: closeLabel, value: undefined }],
    });
}
