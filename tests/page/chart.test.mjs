// The price chart: its data model in plain node (bounded rings, grouping by price, the side
// that took a print), then the panel in the page (the toolbar toggle, --chart, the drawing),
// and the record button against a backend that has or lacks the recording commands.
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import vm from 'node:vm';

import {PAGE_DIR, classes, defaultState, depthPayload, ladder, launchBrowser, level, openPage, text} from './harness.mjs';

// The page's chart script as the window loads it, in a bare context of its own.
function loadChart() {
    const context = vm.createContext({});
    vm.runInContext(readFileSync(path.join(PAGE_DIR, 'chart.js'), 'utf8'), context);
    return context.OstraneChart;
}

const Chart = loadChart();

describe('chart data model', () => {
    test('the book ring keeps the newest columns in time order and drops the oldest', () => {
        const book = new Chart.BookHistory(4, 2);
        for (let n = 1; n <= 6; n++) {
            book.push(n * 100, [level(10, [['A', n]])], []);
        }
        assert.equal(book.length, 4);
        assert.deepEqual([0, 1, 2, 3].map((k) => book.time(k)), [300, 400, 500, 600]);
        assert.equal(book.firstAtOrAfter(450), 2);
        assert.equal(book.firstAtOrAfter(0), 0);
        assert.equal(book.firstAtOrAfter(601), 4);
        // A clock stepped back does not reorder the columns.
        book.push(50, [level(10, [['A', 1]])], []);
        assert.deepEqual([0, 1, 2, 3].map((k) => book.time(k)), [400, 500, 600, 600]);
        book.clear();
        assert.equal(book.length, 0);
        assert.ok(Number.isNaN(book.lastTime()));
    });

    test('the default rings hold the longest window at the publication rate in fixed size', () => {
        assert.equal(Chart.COLUMNS * Chart.TICK_MS, 15 * 60 * 1000);
        const book = new Chart.BookHistory();
        const before = book.prices.length;
        for (let n = 0; n < Chart.COLUMNS + 10; n++) {
            book.push(n * Chart.TICK_MS, [level(10, [['A', 1]])], [level(10.01, [['B', 1]])]);
        }
        assert.equal(book.length, Chart.COLUMNS);
        assert.equal(book.prices.length, before);
        assert.equal(book.time(0), 10 * Chart.TICK_MS);
    });

    // The same column from ladder levels and from the [price, size] pairs of the deeper book.
    const columnCases = [
        ['ladder levels', [
            level(10, [['A', 100]]),
            null,
            {price: null, total_size: 5, exchanges: []},
            {price: 9.99, exchanges: [['A', 30], ['B', 20]]},  // no total: the pairs' sum
            level(9.98, [['A', 0]]),                              // nothing resting
            level(9.97, [['A', 7]]),                              // beyond two a side
        ], [level(10.01, [['C', 40]])]],
        ['price and size pairs', [[10, 100], null, [null, 5], [9.99, 50], [9.98, 0], [9.97, 7]],
         [[10.01, 40]]],
    ];
    for (const [name, bids, asks] of columnCases) {
        test(`a column keeps usable ${name} only, at most the per-side count, bids first`, () => {
            const book = new Chart.BookHistory(2, 2);
            book.push(0, bids, asks);
            assert.equal(book.counts[0], 3);
            assert.equal(book.bidCounts[0], 2);
            assert.deepEqual([...book.prices.slice(0, 3)], [10, 9.99, 10.01]);
            assert.deepEqual([...book.sizes.slice(0, 3)], [100, 50, 40]);
            assert.equal(book.lows[0], 9.99);
            assert.equal(book.highs[0], 10.01);
        });
    }

    // [step, bid prices, ask prices, expected bid rows, expected ask rows] over rows centred on
    // 10.00, 10.00 + step, ...
    const groupingCases = [
        [0.01, [10.00, 10.01], [10.03], [100, 200, 0, 0], [0, 0, 0, 300]],
        [0.05, [10.00, 10.01, 10.02], [10.03, 10.06], [600, 0, 0, 0], [0, 900, 0, 0]],
        [0.10, [10.04, 10.06], [10.14, 10.16, 10.31], [100, 200, 0, 0], [0, 300, 400, 500]],
    ];
    for (const [step, bids, asks, bidRows, askRows] of groupingCases) {
        test(`sizes are summed per price row of ${step}, each side on its own`, () => {
            const book = new Chart.BookHistory(1, 5);
            let size = 0;
            const levels = (prices) => prices.map((p) => level(p, [['X', (size += 100)]]));
            book.push(0, levels(bids), levels(asks));
            const outBids = new Float32Array(4);
            const outAsks = new Float32Array(4);
            const largest = book.groupColumn(0, 10, step, 4, outBids, outAsks);
            assert.deepEqual([...outBids], bidRows);
            assert.deepEqual([...outAsks], askRows);
            assert.equal(largest, Math.max(...bidRows.map((b, r) => b + askRows[r])));
        });
    }

    test('a print at or through the ask is a buy, at or through the bid a sell', () => {
        const {BUY, SELL, UNKNOWN} = Chart;
        const cases = [
            [10.01, 10, 10.01, BUY],
            [10.05, 10, 10.01, BUY],
            [10, 10, 10.01, SELL],
            [9.9, 10, 10.01, SELL],
            [10.005, 10, 10.01, UNKNOWN],
            [10.01, null, null, UNKNOWN],
            [10.01, null, 10.02, UNKNOWN],
            [10.01, 10.02, null, SELL],
            [null, 10, 10.01, UNKNOWN],
        ];
        for (const [price, bid, ask, side] of cases) {
            assert.equal(Chart.aggressorSide(price, bid, ask), side, `${price} in ${bid}/${ask}`);
        }
    });

    test('the trade ring keeps the newest prints with their side and drops unusable ones', () => {
        const trades = new Chart.TradeHistory(3);
        assert.equal(trades.push(1, NaN, 100, 0), false);
        assert.equal(trades.push(1, 10, 0, 0), false);
        assert.equal(trades.push(1, 10, null, 0), false);
        for (let n = 1; n <= 5; n++) {
            assert.equal(trades.push(n, 10 + n, 100 * n, n % 2 ? Chart.BUY : Chart.SELL), true);
        }
        assert.equal(trades.length, 3);
        const at = (k) => {
            const s = trades.slot(k);
            return [trades.times[s], trades.prices[s], trades.sizes[s], trades.sides[s]];
        };
        assert.deepEqual([0, 1, 2].map(at), [[3, 13, 300, 1], [4, 14, 400, -1], [5, 15, 500, 1]]);
        assert.equal(trades.lastPrice(), 15);
        assert.equal(trades.firstAtOrAfter(4), 1);
    });

    test('price rows cover the range, are never finer than a cent and keep 3 pixels each', () => {
        // [low price, high price, height]
        for (const [lo, hi, height] of [[10, 10.02, 300], [99.5, 101.7, 150], [0.51, 0.5123, 90],
                                        [250, 250, 120], [1000, 1400, 200]]) {
            const {low, step, rows} = Chart.priceRows(lo, hi, height);
            const name = `${lo}-${hi} on ${height}`;
            assert.ok(step >= (lo >= 1 ? 0.01 : 0.0001) - 1e-12, name);
            assert.ok(rows <= height / 3, name);
            assert.ok(Math.round((lo - low) / step) >= 0, name);
            assert.ok(Math.round((hi - low) / step) < rows, name);
        }
    });
});

const CONNECTED = {connected: true, symbol: 'AAPL', ibkr_rows: 10, protocol: 'quic'};

let browser;

before(async () => {
    browser = await launchBrowser();
});
after(() => browser.close());

const shown = (page) => page.evaluate(
    () => !document.getElementById('chart-panel').classList.contains('hidden') &&
        document.getElementById('chart-checkbox').checked);

// Waits until the chart has drawn since the call, and tells how many columns it drew.
function drawnColumns(page) {
    return page.evaluate(() => new Promise((resolve) => {
        requestAnimationFrame(() => requestAnimationFrame(() => resolve(chartView.columnsDrawn)));
    }));
}

// Counts the canvas's pixels by colour family, top half and bottom half apart.
function canvasColours(page) {
    return page.evaluate(() => {
        const canvas = document.getElementById('chart-canvas');
        const {data, width, height} =
            canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
        const count = {top: {green: 0, red: 0, amber: 0}, bottom: {green: 0, red: 0, amber: 0}};
        for (let y = 0; y < height; y++) {
            const half = y < height / 2 ? count.top : count.bottom;
            for (let x = 0; x < width; x++) {
                const [r, g, b] = data.subarray((y * width + x) * 4, (y * width + x) * 4 + 3);
                if (g > 60 && g > r * 2 && g > b * 2) {
                    half.green++;
                } else if (r > 60 && r > g * 2 && r > b * 2) {
                    half.red++;
                } else if (r > 180 && g > 120 && g < 190 && b < 80) {
                    half.amber++;
                }
            }
        }
        return count;
    });
}

function book(bidSize = 500, askSize = 400) {
    const bids = [];
    const asks = [];
    for (let i = 0; i < 10; i++) {
        bids.push(level(Math.round((20 - i * 0.01) * 100) / 100, [['NSDQ', bidSize]]));
        asks.push(level(Math.round((20.01 + i * 0.01) * 100) / 100, [['ARCA', askSize]]));
    }
    return depthPayload({bids, asks, best_bid: 20, best_ask: 20.01, spread: 0.01, vwap: 20.004});
}

describe('chart panel', () => {
    test('hidden at first; display options show it; the choice outlives a restart', async () => {
        const view = await openPage(browser);
        const {page} = view;
        assert.equal(await shown(page), false);
        await page.click('#view-btn');
        await page.check('#chart-checkbox');
        assert.equal(await shown(page), true);
        await page.click('#chart-windows [data-seconds="900"]');
        await page.reload();
        await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'get_version'));
        assert.equal(await shown(page), true);
        assert.deepEqual(await classes(page, 'chart-panel'), []);
        assert.equal(
            await page.getAttribute('#chart-windows [data-seconds="900"]', 'aria-pressed'), 'true');
        await page.click('#view-btn');
        await page.uncheck('#chart-checkbox');
        await page.reload();
        await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'get_version'));
        assert.equal(await shown(page), false);
        assert.deepEqual(view.consoleErrors, []);
        await view.close();
    });

    test('--chart shows it at start without remembering it', async () => {
        const view = await openPage(browser, {state: defaultState({chart: true})});
        assert.equal(await shown(view.page), true);
        const stored = await view.page.evaluate(() => localStorage.getItem('ostrane.display'));
        assert.equal(stored, null);
        await view.close();
    });

    test('bids are drawn below asks, sizes at the ladder threshold highlighted, prints dotted',
         async () => {
             const view = await openPage(browser, {state: defaultState({chart: true})});
             const {page} = view;
             await view.emit('connection-status', CONNECTED);
             for (let n = 0; n < 5; n++) {
                 await view.emit('depth-update', book());
             }
             assert.ok(await drawnColumns(page) >= 1);
             const plain = await canvasColours(page);
             assert.ok(plain.bottom.green > 0 && plain.top.red > 0, JSON.stringify(plain));
             assert.equal(plain.top.green + plain.bottom.red, 0, JSON.stringify(plain));
             assert.equal(plain.top.amber + plain.bottom.amber, 0, JSON.stringify(plain));

             await page.click('#view-btn');
             await page.fill('#pref-big-size', '500');
             await drawnColumns(page);
             const marked = await canvasColours(page);
             assert.ok(marked.bottom.amber > 0, JSON.stringify(marked));
             assert.equal(marked.top.amber, 0, JSON.stringify(marked));

             const before = await page.evaluate(() => chartTrades.length);
             await view.emit('trade-update', {time: 't', price: 20.01, size: 900, exchange: 'X'});
             await view.emit('trade-update', {time: 't', price: 20, size: 900, exchange: 'X'});
             const sides = await page.evaluate(
                 (from) => [from, from + 1].map((k) => chartTrades.sides[chartTrades.slot(k)]),
                 before);
             assert.deepEqual(sides, [Chart.BUY, Chart.SELL]);
             assert.deepEqual(view.consoleErrors, []);
             await view.close();
         });

    test('a new session starts an empty chart', async () => {
        const view = await openPage(browser, {state: defaultState({chart: true})});
        const {page} = view;
        await view.emit('connection-status', CONNECTED);
        await view.emit('depth-update', book());
        await view.emit('trade-update', {time: 't', price: 20.01, size: 100, exchange: 'X'});
        assert.ok(await drawnColumns(page) >= 1);
        await view.emit('connection-status', {...CONNECTED, symbol: 'MSFT'});
        assert.equal(await drawnColumns(page), 0);
        assert.deepEqual(await page.evaluate(() => [chartBook.length, chartTrades.length]), [0, 0]);
        // The same prices all offered now: nothing of the old bids may show through.
        const offered = book();
        offered.asks = offered.asks.concat(offered.bids);
        offered.bids = [];
        await view.emit('depth-update', offered);
        assert.equal(await drawnColumns(page), 1);
        const colours = await canvasColours(page);
        assert.equal(colours.top.green + colours.bottom.green, 0, JSON.stringify(colours));
        assert.ok(colours.bottom.red > 0, JSON.stringify(colours));
        await view.close();
    });

    // [case, stored display choices, get_state result, shown at start]
    const startCases = [
        ['hidden by default', null, defaultState(), false],
        ['shown by --chart', null, defaultState({chart: true}), true],
        ['shown by the stored choice', {chart: true}, defaultState(), true],
    ];
    for (const [name, prefs, state, shownAtStart] of startCases) {
        test(`${name}: the backend hears so once the state is known, and on each toggle`,
             async () => {
                 const view = await openPage(browser, {state});
                 const {page} = view;
                 if (prefs) {
                     await page.evaluate(
                         (p) => localStorage.setItem('ostrane.display', JSON.stringify(p)), prefs);
                     await page.reload();
                     await page.waitForFunction(
                         () => window.__fake.calls.some((c) => c.cmd === 'set_chart'));
                 }
                 assert.equal(await shown(page), shownAtStart);
                 await page.click('#view-btn');
                 await page.setChecked('#chart-checkbox', !shownAtStart);
                 await page.setChecked('#chart-checkbox', shownAtStart);
                 assert.deepEqual(
                     (await view.calls('set_chart')).map((c) => c.args),
                     [{shown: shownAtStart}, {shown: !shownAtStart}, {shown: shownAtStart}]);
                 assert.deepEqual(view.consoleErrors, []);
                 await view.close();
             });
    }

    // A column of the deeper book the backend sends while the chart is shown, or else the
    // ladder's levels: [case, payload, bid levels, ask levels, lowest price, highest price]
    const pairs = (from, step, count, size) => Array.from(
        {length: count}, (_, i) => [Math.round((from + i * step) * 100) / 100, size]);
    const heatmapCases = [
        ['the deeper book', {heatmap: {bids: pairs(20, -0.01, 30, 700), asks: pairs(20.01, 0.01, 30, 800)}},
         30, 30, 19.71, 20.3],
        ['the ladder without it', {}, 10, 10, 19.91, 20.1],
        ['the ladder beside a broken one', {heatmap: {bids: null, asks: []}}, 10, 10, 19.91, 20.1],
    ];
    for (const [name, extra, bidLevels, askLevels, low, high] of heatmapCases) {
        test(`a column holds ${name}`, async () => {
            const view = await openPage(browser, {state: defaultState({chart: true})});
            const {page} = view;
            await view.emit('connection-status', CONNECTED);
            await view.emit('depth-update', {...book(), ...extra});
            const column = await page.evaluate(() => {
                const s = chartBook.slot(chartBook.length - 1);
                return [chartBook.bidCounts[s], chartBook.counts[s] - chartBook.bidCounts[s],
                        chartBook.lows[s], chartBook.highs[s]];
            });
            assert.deepEqual(column, [bidLevels, askLevels, low, high]);
            // The ladder keeps to its own levels whatever the chart holds.
            assert.equal((await ladder(page)).length, 10);
            assert.deepEqual(view.consoleErrors, []);
            await view.close();
        });
    }

    // Each redraw repaints only the pixel columns that changed; a fresh view on the same data
    // draws everything. Both must show the same pixels after every step of a session that moves
    // the view on, fills and overruns small rings, and changes each scale a redraw depends on.
    test('a redraw that repaints only what changed shows what a whole redraw shows', async () => {
        const view = await openPage(browser);
        const mismatches = await view.page.evaluate(() => {
            const canvas = (width) => {
                const c = document.createElement('canvas');
                c.style.width = `${width}px`;
                document.body.append(c);
                return c;
            };
            const book = new OstraneChart.BookHistory(400, 12);
            const trades = new OstraneChart.TradeHistory(150);
            const kept = new OstraneChart.ChartView(canvas(300), book, trades);
            let seed = 7;
            const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
            const levels = (from, step, size) =>
                Array.from({length: 12}, (_, i) => ({
                    price: Math.round((from + step * i) * 100) / 100,
                    total_size: size * (1 + Math.floor(rand() * 8)),
                }));
            // What happens at some steps; every step publishes a book and prints a few trades.
            const happenings = {
                40: (o) => { o.bigSize = 2000; },
                70: (o) => { o.windowMs = 300000; },
                90: (o) => { o.live = false; },
                110: (o) => { o.live = true; o.sizeScale = 20; },
                130: (o) => { o.bigTrade = 500000; },
                150: (o) => { book.clear(); trades.clear(); },
                170: (o) => { o.width = 260; },
                190: (o) => { o.now -= 5000; },
                200: (o) => { o.windowMs = 60000; o.quiet = true; },
                230: (o) => { o.quiet = false; o.drift = 0.3; },
                // A book that stands still for longer than the window, one small print a step:
                // every scale stays, and only the window changes.
                260: (o) => { o.drift = 0; o.thin = true; },
                262: (o) => { o.noBook = true; },
                480: (o) => { o.windowMs = 30000; },
            };
            const o = {now: 1.7e12, windowMs: 60000, live: true, bigSize: 0, width: 300,
                       sizeScale: 1, bigTrade: 0, quiet: false, drift: 0.02, thin: false,
                       noBook: false};
            let mid = 20;
            const mismatched = [];
            for (let step = 0; step < 500; step++) {
                o.bigTrade = 0;
                (happenings[step] || (() => {}))(o);
                o.now += 100 + Math.floor(rand() * 400);
                mid = Math.max(1, mid + (rand() - 0.5) * o.drift);
                const best = Math.floor(mid * 100) / 100;
                if (!o.noBook) {
                    book.push(o.now, levels(best, -0.01, 100 * o.sizeScale),
                              levels(best + 0.01, 0.01, 100 * o.sizeScale), {vwap: mid});
                }
                if (o.thin) {
                    trades.push(o.now, best, 100, 1);
                }
                for (let n = o.quiet || o.thin ? 0 : Math.floor(rand() * 4); n > 0; n--) {
                    trades.push(o.now - Math.floor(rand() * 1500),
                                rand() < 0.5 ? best : best + 0.01,
                                100 * (1 + Math.floor(rand() * 30)), rand() < 0.5 ? 1 : -1);
                }
                if (o.bigTrade) {
                    trades.push(o.now, best, o.bigTrade, 1);
                }
                const options = {width: o.width, height: 120, dpr: 1, live: o.live,
                                 bigSize: o.bigSize};
                kept.draw(o.now, o.windowMs, options);
                const whole = new OstraneChart.ChartView(canvas(o.width), book, trades);
                whole.draw(o.now, o.windowMs, options);
                // The plot's own pixels: lines and labels are stroked over them afresh each time.
                const a = kept.pixels;
                const b = whole.pixels;
                let differ = a.length !== b.length ? -1 : 0;
                for (let i = 0; i < a.length && !differ; i++) {
                    differ = a[i] !== b[i] ? i : 0;
                }
                if (differ) {
                    mismatched.push({step, at: differ});
                }
                whole.canvas.remove();
            }
            return mismatched;
        });
        assert.deepEqual(mismatches, []);
        assert.deepEqual(view.consoleErrors, []);
        await view.close();
    });

    test('hidden, it records but does not draw', async () => {
        const view = await openPage(browser);
        const {page} = view;
        await view.emit('connection-status', CONNECTED);
        await view.emit('depth-update', book());
        await drawnColumns(page);
        assert.deepEqual(
            await page.evaluate(() => [chartBook.length, chartView.image === null]), [1, true]);
        await page.click('#view-btn');
        await page.check('#chart-checkbox');
        assert.equal(await drawnColumns(page), 1);
        await view.close();
    });
});

describe('record button', () => {
    test('without the recording commands the error shows in the status bar and nothing breaks',
         async () => {
             const view = await openPage(browser, {
                 errors: {start_recording: 'Unknown command: start_recording'},
             });
             const {page} = view;
             await page.click('#record-btn');
             await page.waitForFunction(
                 () => document.getElementById('record-status').textContent !== '');
             assert.equal(
                 await text(page, 'record-status'),
                 'Recording error: Unknown command: start_recording');
             assert.deepEqual(await classes(page, 'record-btn'), []);
             assert.equal(await page.isDisabled('#record-btn'), false);
             assert.deepEqual(
                 await view.calls('start_recording'), [{cmd: 'start_recording', args: {}}]);
             // The page goes on drawing the market.
             await view.emit('depth-update', book());
             assert.equal(await text(page, 'tob-bid'), '20.00');
             assert.deepEqual(view.consoleErrors, []);
             await view.close();
         });

    test('starting and stopping follow the replies and the status events', async () => {
        const view = await openPage(browser, {
            hold: ['start_recording', 'stop_recording'],
        });
        const {page} = view;
        await page.click('#record-btn');
        assert.equal(await page.isDisabled('#record-btn'), true);
        await page.evaluate(
            () => window.__fake.settle('start_recording', true, {path: '/r/a.rec'}));
        await page.waitForFunction(() => !document.getElementById('record-btn').disabled);
        assert.deepEqual(await classes(page, 'record-btn'), ['recording']);
        assert.equal(await page.getAttribute('#record-btn', 'title'), 'Recording to /r/a.rec');

        await view.emit(
            'recording-status', {active: true, path: '/r/a.rec', records: 1200, dropped: 3});
        assert.equal(
            await page.getAttribute('#record-btn', 'title'),
            'Recording to /r/a.rec (1200 records, 3 dropped)');

        await page.click('#record-btn');
        await page.evaluate(
            () => window.__fake.settle(
                'stop_recording', true, {path: '/r/a.rec', records: 1500, dropped: 3}));
        await page.waitForFunction(() => !document.getElementById('record-btn').disabled);
        assert.deepEqual(await classes(page, 'record-btn'), []);
        assert.equal(await text(page, 'record-status'), 'Recorded 1500 (3 dropped) to /r/a.rec');
        assert.deepEqual(await view.calls('stop_recording'), [{cmd: 'stop_recording', args: {}}]);

        // A recording the backend ended or started on its own is followed too.
        await view.emit(
            'recording-status', {active: true, path: '/r/b.rec', records: 0, dropped: 0});
        assert.deepEqual(await classes(page, 'record-btn'), ['recording']);
        await view.emit('recording-status', {active: false, path: null, records: 9, dropped: 0});
        assert.deepEqual(await classes(page, 'record-btn'), []);
        assert.equal(await page.getAttribute('#record-btn', 'title'), 'Record the feed');
        for (const bad of [null, 'on', 7]) {
            await view.emit('recording-status', bad);
        }
        assert.deepEqual(await classes(page, 'record-btn'), []);
        assert.deepEqual(view.consoleErrors, []);
        await view.close();
    });
});
