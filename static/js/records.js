// What the servers and clients pages share: the management API's address, the forms to
// add and edit a record, the success box after a save, buttons busy while their request
// runs, and deleting after a question.
import { get } from "../lib/vantol-http.js";
import { localize } from "../lib/vantol-alpine-tools.js";
import alert from "../lib/ui/alert.js";
import confirm from "../lib/ui/confirm.js";
import { errorDetails, errorMessage, fillKeyPair } from "./utils.js";

export const serversAddress = "/api/management/server";
const successVisibleMs = 6000;

// Only the record's own fields, as the API takes them.
export function pick(source, fields) {
    return Object.fromEntries(fields.map((field) => [field, source[field]]));
}

// The clients of every server, one list in id order: the order they were created in,
// which a save never changes. A server without clients adds none.
export async function fetchClients(servers) {
    const lists = await Promise.all(servers.map((server) => get(`${serversAddress}/${server.id}/client`)));
    return lists.flatMap((list) => list ?? []).sort((a, b) => a.id - b.id);
}

// A failed request's message and details into a form's error box.
export function showFormError(form, error) {
    console.error(error);
    form.error = errorMessage(error);
    form.errorDetails = errorDetails(error);
}

// The form for a new record: reset(values) empties it, applies the page's defaults and
// the values given, and puts in a fresh key pair.
export function newRecordForm(emptyFields, defaults) {
    return {
        ...emptyFields(),
        error: "",
        errorDetails: "",
        async reset(values = {}) {
            Object.assign(this, emptyFields(), defaults(), values, { error: "", errorDetails: "" });
            await fillKeyPair(this);
        },
    };
}

// The form for an existing record: reset(record) fills it with the record's fields.
export function editRecordForm(fields, emptyFields) {
    return {
        id: 0,
        ...emptyFields(),
        error: "",
        errorDetails: "",
        success: false,
        reset(record) {
            this.id = record.id;
            Object.assign(this, pick(record, fields));
            this.error = "";
            this.errorDetails = "";
            this.success = false;
        },
    };
}

// The success box of the edit form named `form`, as methods of the page's component.
export function successBox(form) {
    return {
        successTimer: null,

        // A second save within the display time restarts it rather than being cut short
        // by the first save's timer.
        showSuccess() {
            clearTimeout(this.successTimer);
            this[form].success = true;
            this.successTimer = setTimeout(() => {
                this[form].success = false;
            }, successVisibleMs);
        },

        succeeded() {
            return this[form].success;
        },

        hideSuccess() {
            clearTimeout(this.successTimer);
            this[form].success = false;
        },

        destroy() {
            clearTimeout(this.successTimer);
        },
    };
}

// The request a page's buttons are waiting for, as methods of the page's component: the
// buttons show it and stay disabled meanwhile, so that no request is sent twice.
export function busyState() {
    return {
        busy: "",

        async whileBusy(name, action) {
            if (this.busy !== "") {
                return;
            }
            this.busy = name;
            try {
                await action();
            } finally {
                this.busy = "";
            }
        },
    };
}

export function showFailure(titleKey, error) {
    return alert({
        title: localize({ key: titleKey }),
        message: errorMessage(error),
        details: errorDetails(error),
        detailsLabel: localize({ key: "error-details" }),
        closeLabel: localize({ key: "close" }),
        negative: true,
    });
}

// Asks with the texts given (each what localize takes) and runs remove() only when the
// user approves; a failure is shown under the title failedTitle.
export async function deleteAfterQuestion(texts, remove) {
    try {
        const approved = await confirm({
            title: localize(texts.title),
            message: localize(texts.message),
            approveLabel: localize(texts.approveLabel),
            declineLabel: localize(texts.declineLabel),
            negative: true,
        });
        if (!approved) {
            return;
        }
        await remove();
    } catch (error) {
        console.error(error);
        await showFailure(texts.failedTitle.key, error);
    }
}
