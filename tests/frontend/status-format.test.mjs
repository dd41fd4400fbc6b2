// The words and units of the peers' status in both languages, and the traffic chart's series.
import { test } from "node:test";
import assert from "node:assert/strict";

import { formatBytes, relativeTime } from "../../static/js/status-format.js";
import { trafficSeries, trafficWindow } from "../../static/js/client/traffic-series.js";

test("bytes read in binary units with at most one decimal, in both languages", () => {
    const cases = [
        [0, "0 B", "0 B"],
        [1, "1 B", "1 B"],
        [1023, "1023 B", "1023 B"],
        [1024, "1 KiB", "1 KiB"],
        [1536, "1.5 KiB", "1,5 KiB"],
        [1048575, "1 MiB", "1 MiB"], // 1023.999 KiB rounds into the next unit
        [1048576 * 1000.5, "1000.5 MiB", "1000,5 MiB"],
        [5 * 1024 ** 3 + 1024 ** 3 / 4, "5.3 GiB", "5,3 GiB"],
        [2 ** 53, "8 PiB", "8 PiB"],
        [1024 ** 7, "1024 EiB", "1024 EiB"], // past the last unit it counts on
        [-5, "0 B", "0 B"],
        [undefined, "0 B", "0 B"],
    ];
    for (const [bytes, en, de] of cases) {
        assert.equal(formatBytes(bytes, "en"), en, `${bytes} en`);
        assert.equal(formatBytes(bytes, "de"), de, `${bytes} de`);
    }
});

test("a moment reads as how long ago it was, in the largest whole unit, in both languages", () => {
    const now = 1_800_000_000;
    const cases = [
        [now, "now", "jetzt"],
        [now + 300, "now", "jetzt"], // the agent's clock ahead of the browser's
        [now - 9, "now", "jetzt"],
        [now - 10, "10 seconds ago", "vor 10 Sekunden"],
        [now - 59, "59 seconds ago", "vor 59 Sekunden"],
        [now - 60, "1 minute ago", "vor 1 Minute"],
        [now - 150, "2 minutes ago", "vor 2 Minuten"],
        [now - 3599, "59 minutes ago", "vor 59 Minuten"],
        [now - 3600, "1 hour ago", "vor 1 Stunde"],
        [now - 86399, "23 hours ago", "vor 23 Stunden"],
        [now - 86400, "1 day ago", "vor 1 Tag"],
        [now - 40 * 86400, "40 days ago", "vor 40 Tagen"],
    ];
    for (const [moment, en, de] of cases) {
        assert.equal(relativeTime(moment, now, "en"), en, `${now - moment} en`);
        assert.equal(relativeTime(moment, now, "de"), de, `${now - moment} de`);
    }
});

test("the traffic chart puts back the buckets in which nothing moved as zero", () => {
    const cases = [
        {
            what: "gaps filled from the bucket at or before from up to to",
            answer: {
                from: 1000,
                to: 2200,
                bucketSeconds: 300,
                buckets: [
                    { start: 1200, receivedBytes: 5, sentBytes: 7 },
                    { start: 2100, receivedBytes: 1, sentBytes: 0 },
                ],
            },
            want: [
                [900, 1200, 1500, 1800, 2100],
                [0, 5, 0, 0, 1],
                [0, 7, 0, 0, 0],
            ],
        },
        {
            what: "nothing moved",
            answer: { from: 0, to: 7200, bucketSeconds: 3600, buckets: [] },
            want: [
                [0, 3600, 7200],
                [0, 0, 0],
                [0, 0, 0],
            ],
        },
        {
            what: "a bucket off the grid stays where it is",
            answer: { from: 0, to: 600, bucketSeconds: 300, buckets: [{ start: 450, receivedBytes: 2, sentBytes: 3 }] },
            want: [
                [0, 300, 450, 600],
                [0, 0, 2, 0],
                [0, 0, 3, 0],
            ],
        },
        {
            what: "no bucket size: only the buckets given",
            answer: {
                from: 0,
                to: 10 ** 9,
                bucketSeconds: 0,
                buckets: [{ start: 60, receivedBytes: 1, sentBytes: 2 }],
            },
            want: [[60], [1], [2]],
        },
        { what: "no answer", answer: undefined, want: [[], [], []] },
    ];
    for (const { what, answer, want } of cases) {
        assert.deepEqual(trafficSeries(answer), want, what);
    }
    assert.deepEqual(trafficWindow("7d", 1_000_000.7), { from: 1_000_000 - 604800, to: 1_000_000 });
});
