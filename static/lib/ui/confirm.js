import { openDialog } from "./dialog.js";

// Asks a question; true when approved, false when declined. The approve button comes
// last and so carries the accent fill (red for a negative question).
export default function confirm({
    title = window.location.href,
    message,
    declineLabel,
    approveLabel,
    negative = false,
    warning = false,
} = {}) {
    const accents = [];
    if (negative) accents.push("is--negative");
    if (warning) accents.push("is--warning");
    return openDialog({
        title,
        message,
        accents,
        buttons: [
            { idSuffix: "DeclineButton", label: declineLabel, value: false },
            { idSuffix: "ApproveButton", label: approveLabel, value: true },
        ],
        focusIndex: 0,
    });
}
