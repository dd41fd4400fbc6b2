// The client page's traffic chart: bytes received and sent per bucket over the last 24
// hours, 7 or 30 days, drawn with uPlot from the traffic route of the client's server.
import Alpine from "../../lib/alpine.js";
import { get } from "../../lib/vantol-http.js";
import { getLanguage, localize } from "../../lib/vantol-alpine-tools.js";
import { serversAddress } from "../records.js";
import { errorDetails, errorMessage } from "../utils.js";
import { formatBytes } from "../status-format.js";
import { trafficSeries, trafficWindow } from "./traffic-series.js";

const chartHeight = 240;

// The chart library is fetched and compiled when the first chart has its data, after the
// clients page stands, instead of before the page can show its list.
let chartLibrary = null;
function loadChartLibrary() {
    chartLibrary ??= import("../../lib/uplot/uPlot.js").then(
        (module) => module.default,
        (error) => {
            // The next chart tries again.
            chartLibrary = null;
            throw error;
        },
    );
    return chartLibrary;
}

// A colour the stylesheets give, as the canvas takes it (custom properties may hold
// expressions a canvas cannot read).
function cssColor(container, property) {
    const probe = document.createElement("span");
    probe.style.color = `var(${property})`;
    probe.hidden = true;
    container.append(probe);
    const color = getComputedStyle(probe).color;
    probe.remove();
    return color;
}

function timeLabels(range, language) {
    const short = new Intl.DateTimeFormat(language, { hour: "2-digit", minute: "2-digit" });
    const day = new Intl.DateTimeFormat(language, { day: "numeric", month: "short" });
    const full = new Intl.DateTimeFormat(language, { dateStyle: "medium", timeStyle: "short" });
    return {
        axis: (seconds) => (range === "24h" ? short : day).format(new Date(seconds * 1000)),
        legend: (seconds) => full.format(new Date(seconds * 1000)),
    };
}

function chartOptions(container, range, width) {
    const language = getLanguage();
    const labels = timeLabels(range, language);
    const text = getComputedStyle(container).color;
    const grid = cssColor(container, "--traffic-grid-color");
    const bytes = (_, value) => (value === null || value === undefined ? "–" : formatBytes(value, language));
    const line = (property) => ({ stroke: cssColor(container, property), width: 2, points: { show: false } });
    return {
        width,
        height: chartHeight,
        cursor: { drag: { x: false, y: false } },
        scales: { y: { range: (_, min, max) => [0, Math.max(1024, max)] } },
        series: [
            { value: (_, seconds) => (seconds === null ? "–" : labels.legend(seconds)) },
            { label: localize({ key: "status-received" }), value: bytes, ...line("--traffic-received-color") },
            { label: localize({ key: "status-sent" }), value: bytes, ...line("--traffic-sent-color") },
        ],
        axes: [
            {
                stroke: text,
                grid: { stroke: grid, width: 1 },
                ticks: { stroke: grid, width: 1 },
                values: (_, splits) => splits.map(labels.axis),
            },
            {
                stroke: text,
                size: 80,
                grid: { stroke: grid, width: 1 },
                ticks: { stroke: grid, width: 1 },
                values: (_, splits) => splits.map((value) => formatBytes(value, language)),
            },
        ],
    };
}

Alpine.data("clientTraffic", () => {
    let chart = null;
    let series = null;
    let loads = 0;
    let observer = null;
    let destroyed = false;
    const scheme = matchMedia("(prefers-color-scheme: dark)");

    return {
        range: "24h",
        state: "loading", // "loading", "ready", "failed"
        nothingMoved: false,
        error: "",
        errorDetails: "",

        init() {
            // Colours are read when the chart is made: a change of scheme makes it anew.
            this.redraw = () => this.draw().catch((error) => console.error(error));
            scheme.addEventListener("change", this.redraw);
            observer = new ResizeObserver(() => chart?.setSize({ width: this.width(), height: chartHeight }));
            observer.observe(this.$refs.chart);
        },

        destroy() {
            destroyed = true;
            scheme.removeEventListener("change", this.redraw);
            observer?.disconnect();
            chart?.destroy();
            chart = null;
        },

        width() {
            return Math.max(200, this.$refs.chart.clientWidth);
        },

        // Runs as an effect of the client shown and the range chosen; an answer that
        // comes after a later request was sent is dropped.
        async load(client, range) {
            if (client === null || client === undefined) {
                return;
            }
            const address = `${serversAddress}/${client.wendalServerId}/client/${client.id}/traffic`;
            const load = ++loads;
            this.state = "loading";
            const { from, to } = trafficWindow(range, Date.now() / 1000);
            try {
                const answer = await get(`${address}?from=${from}&to=${to}`);
                if (load !== loads || answer === undefined) {
                    return;
                }
                series = trafficSeries(answer);
                this.nothingMoved = series[1].every((v) => v === 0) && series[2].every((v) => v === 0);
                this.state = "ready";
                await this.draw();
            } catch (error) {
                if (load !== loads) {
                    return;
                }
                console.error(error);
                chart?.destroy();
                chart = null;
                this.error = errorMessage(error);
                this.errorDetails = errorDetails(error);
                this.state = "failed";
            }
        },

        async draw() {
            if (series === null || this.state !== "ready") {
                return;
            }
            const uPlot = await loadChartLibrary();
            // A later answer, a change of scheme or the page's end may have come while the
            // library arrived: what is drawn is what is current.
            if (destroyed || series === null || this.state !== "ready") {
                return;
            }
            chart?.destroy();
            const container = this.$refs.chart;
            chart = new uPlot(chartOptions(container, Alpine.raw(this.range), this.width()), series, container);
        },
    };
});
