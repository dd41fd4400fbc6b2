// A client's traffic history as the chart draws it, kept apart from the chart and Alpine
// so that it can be checked without a browser.

// The ranges the client page offers, in seconds back from now.
export const trafficRanges = { "24h": 86400, "7d": 7 * 86400, "30d": 30 * 86400 };

// The most points a chart draws; a bucket size that would give more (an answer that does
// not read as the route's) draws only the buckets given.
const maxPoints = 20000;

// The traffic route's answer as uPlot's columns: bucket starts, bytes received, bytes
// sent. The route leaves out buckets in which nothing moved; they are put back as zero,
// every bucketSeconds from the first bucket start at or before `from` up to `to`, so that
// the lines drop to the ground where nothing moved instead of bridging the gap.
export function trafficSeries(answer) {
    const buckets = Array.isArray(answer?.buckets) ? answer.buckets : [];
    const size = Number(answer?.bucketSeconds);
    const from = Number(answer?.from);
    const to = Number(answer?.to);
    const byStart = new Map(buckets.map((bucket) => [Number(bucket.start), bucket]));
    const starts = new Set(byStart.keys());
    if (size > 0 && Number.isFinite(from) && Number.isFinite(to) && (to - from) / size <= maxPoints) {
        for (let start = Math.floor(from / size) * size; start <= to; start += size) {
            starts.add(start);
        }
    }
    const times = [...starts].sort((a, b) => a - b);
    const received = times.map((start) => Number(byStart.get(start)?.receivedBytes ?? 0));
    const sent = times.map((start) => Number(byStart.get(start)?.sentBytes ?? 0));
    return [times, received, sent];
}

// The route's from and to for a range ending now (seconds since the epoch).
export function trafficWindow(range, now) {
    const to = Math.floor(now);
    return { from: to - trafficRanges[range], to };
}
