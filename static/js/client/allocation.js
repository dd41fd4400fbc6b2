// The IP allocation overview: per server, one row for every address allocated to one of
// its clients, in address order. Read only.
import Alpine from "../../lib/alpine.js";
import { get } from "../../lib/vantol-http.js";
import { errorDetails, errorMessage } from "../utils.js";
import { fetchClients, serversAddress } from "../records.js";
import { frameScheduler, windowRange } from "./item-window.js";
import { allocationRows } from "./lists.js";

// Until a row has been laid out and measured.
const assumedRowHeight = 37;

function cell(text) {
    const element = document.createElement("td");
    element.textContent = text;
    // Cells keep to one line (rows of one height); the whole text shows on hover.
    element.title = text;
    return element;
}

function makeRow(row, index) {
    const line = document.createElement("tr");
    // Screen readers learn the row's place in the whole table; the header is row 1.
    line.setAttribute("aria-rowindex", String(index + 2));
    line.classList.toggle("is--stripe", index % 2 === 1);
    line.append(cell(row.name), cell(row.allocatedIp), cell(row.allowedIp));
    return line;
}

function spacer() {
    const line = document.createElement("tr");
    line.className = "allocation-spacer";
    line.setAttribute("aria-hidden", "true");
    const filler = document.createElement("td");
    filler.colSpan = 3;
    line.append(filler);
    return line;
}

// One server's rows in its table body: only those in view of the window, and a screenful
// either side, are in the document; a spacer row above and below stands for the others.
// Alpine's x-for made every row with effects of its own, which took seconds for ten
// thousand clients, and the table laid out all of them.
class RowWindow {
    constructor(body, rows) {
        this.body = body;
        this.rows = rows;
        this.rowHeight = assumedRowHeight;
        this.first = 0;
        this.last = 0;
        this.shown = new Map();
        this.top = spacer();
        this.bottom = spacer();
        body.replaceChildren(this.top, this.bottom);
    }

    // Where the window is to be; read for every table before any of them changes, so
    // that the page is laid out once.
    measure() {
        return windowRange({
            count: this.rows.length,
            itemHeight: this.rowHeight,
            offset: -this.body.getBoundingClientRect().top,
            view: window.innerHeight,
        });
    }

    place({ first, last }) {
        const height = this.rowHeight;
        this.top.firstChild.style.height = `${first * height}px`;
        this.bottom.firstChild.style.height = `${(this.rows.length - last) * height}px`;
        if (first === this.first && last === this.last) {
            return;
        }
        const part = document.createDocumentFragment();
        const shown = new Map();
        for (let index = first; index < last; index++) {
            const line = this.shown.get(index) ?? makeRow(this.rows[index], index);
            shown.set(index, line);
            part.append(line);
        }
        for (const [index, line] of this.shown) {
            if (!shown.has(index)) {
                line.remove();
            }
        }
        // Rows that stay are moved along with the others: a handful per frame.
        this.body.insertBefore(part, this.bottom);
        this.shown = shown;
        this.first = first;
        this.last = last;
    }
}

Alpine.data("allocationData", () => {
    // Plain structures outside Alpine's reactive state: no effect walks ten thousand rows.
    let rowsByServer = {};
    const windows = new Set();
    let rowHeight = assumedRowHeight;
    const update = () => {
        // Every table's rows are of one height: the first row laid out anywhere gives it.
        for (const rows of windows) {
            const measured = rows.shown.get(rows.first)?.offsetHeight ?? 0;
            if (measured > 0) {
                rowHeight = measured;
                break;
            }
        }
        for (const rows of windows) {
            rows.rowHeight = rowHeight;
        }
        const places = [...windows].map((rows) => [rows, rows.measure()]);
        for (const [rows, place] of places) {
            rows.place(place);
        }
    };
    const schedule = frameScheduler(update);
    const resizes = new ResizeObserver(schedule);

    return {
        loading: true,
        loadError: "",
        loadErrorDetails: "",
        servers: [],

        async init() {
            try {
                const servers = (await get(serversAddress)) ?? [];
                rowsByServer = allocationRows(await fetchClients(servers));
                this.servers = servers;
                this.loading = false;
                // For the browser's performance tools and the benchmark: every table stands.
                this.$nextTick(() => performance.mark("wendal:allocation-shown"));
                // Whatever scrolls (the page, or a pane on small screens) moves the tables.
                document.addEventListener("scroll", schedule, { capture: true, passive: true });
                window.addEventListener("resize", schedule, { passive: true });
            } catch (error) {
                console.error(error);
                this.loadError = errorMessage(error);
                this.loadErrorDetails = errorDetails(error);
            }
        },

        destroy() {
            document.removeEventListener("scroll", schedule, { capture: true });
            window.removeEventListener("resize", schedule);
            resizes.disconnect();
            windows.clear();
        },

        rowCount(serverId) {
            return rowsByServer[serverId]?.length ?? 0;
        },

        // x-init of a server's table body.
        watchRows(body, serverId) {
            const rows = new RowWindow(body, rowsByServer[serverId] ?? []);
            windows.add(rows);
            resizes.observe(body.closest("table"));
            update();
            // The first rows are measured once laid out.
            schedule();
        },
    };
});
