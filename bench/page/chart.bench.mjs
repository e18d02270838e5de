// Redraw cost of the price chart in headless Chromium.
//
//   node bench/page/chart.bench.mjs        (after `npm install` in tests/page)
//
// Fills the 15-minute window as a full session would (one column per publication at 10 per
// second, 50 levels a side, a print every 100 ms on average), then times, inside the page:
// one redraw alone (the script and its pixel upload, the window moving on by one publication
// each time), the same redraw repainting every pixel column as after a change of scale, and
// the whole frame at 10 updates per second (a "depth-update" and a print emitted, the redraw in
// the next animation frame, up to the end of that frame's rendering). Both at the window's
// default size and at a large one. Prints p50 / p99 / max; the goal is a redraw of at most 4 ms
// at p99 at 10 updates/s. Beside the wall-clock times, the renderer's CPU per call (warm-up
// included), which a shared machine stretches less. Figures only: nothing here fails on timing.
import {loadavg, cpus} from 'node:os';

import {defaultState, launchBrowser, openPage} from '../../tests/page/harness.mjs';
import {rendererCpuMs} from './renderer_cpu.mjs';

const REDRAWS = Number(process.env.OSTRANE_BENCH_REDRAWS || 600);
const FRAMES = Number(process.env.OSTRANE_BENCH_FRAMES || 200);
const WARMUP = 30;

const ISOLATED = {
    'cross-origin-opener-policy': 'same-origin',
    'cross-origin-embedder-policy': 'require-corp',
};

// Runs in the page: a book and a tape like a busy symbol's, ending now; returns the bytes the
// chart's rings hold (fixed whatever they hold).
function fill() {
    let seed = 42;
    const rand = () => {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        return seed / 2147483648;
    };
    let mid = 25;
    const makeBook = () => {
        mid = Math.max(1, mid + (rand() - 0.5) * 0.02);
        const best = Math.floor(mid * 100) / 100;
        const side = (from, step) => {
            const levels = [];
            for (let i = 0; i < 50; i++) {
                const size = 100 * (1 + Math.floor(rand() * 60));
                levels.push({
                    price: Math.round((from + step * i) * 100) / 100,
                    total_size: size,
                    exchanges: [['NSDQ', size]],
                });
            }
            return levels;
        };
        const bids = side(best, -0.01);
        const asks = side(best + 0.01, 0.01);
        return {bids, asks, best_bid: bids[0].price, best_ask: asks[0].price, vwap: 25};
    };
    // Made ahead, so that what is timed is the chart's work alone.
    const books = [];
    for (let n = 0; n < 300; n++) {
        books.push(makeBook());
    }
    let next = 0;
    window.benchBook = () => books[next++ % books.length];
    window.benchTrade = (d) => {
        const buy = (next & 1) === 1;
        return {
            time: '09:30:00.000',
            price: buy ? d.best_ask : d.best_bid,
            size: 100 * (1 + (next % 20)),
            exchange: 'NSDQ',
        };
    };
    prefs.chartWindow = 900;
    showChartWindow();
    const now = Date.now();
    for (let t = now - 15 * 60 * 1000; t < now; t += OstraneChart.TICK_MS) {
        const d = window.benchBook();
        chartBook.push(t, d.bids, d.asks, {vwap: d.vwap, luldUp: 26, luldDown: 24});
        const trade = window.benchTrade(d);
        chartTrades.push(t, trade.price, trade.size, trade.price >= d.best_ask ? 1 : -1);
    }
    let bytes = 0;
    for (const ring of [chartBook, chartTrades]) {
        for (const v of Object.values(ring)) {
            bytes += ArrayBuffer.isView(v) ? v.byteLength : 0;
        }
    }
    return bytes;
}

// Runs in the page: one redraw per publication, the window moving on by 100 ms each time.
function runRedraws({redraws, warmup, whole}) {
    const width = chartCanvas.clientWidth;
    const height = chartCanvas.clientHeight;
    const times = [];
    let now = chartBook.lastTime();
    for (let n = 0; n < redraws + warmup; n++) {
        now += OstraneChart.TICK_MS;
        const d = window.benchBook();
        chartBook.push(now, d.bids, d.asks, {vwap: d.vwap});
        const trade = window.benchTrade(d);
        chartTrades.push(now, trade.price, trade.size, 1);
        if (whole) {
            // As after a change of scale: nothing drawn before is kept.
            chartView.drawn = null;
        }
        const t0 = performance.now();
        chartView.draw(now, 15 * 60 * 1000, {width, height, dpr: 1, live: true, bigSize: 3000});
        const t1 = performance.now();
        if (n >= warmup) {
            times.push(t1 - t0);
        }
    }
    return {times, size: `${width}x${height}`, columns: chartView.columnsDrawn};
}

// Runs in the page: an update and a print every 100 ms through the page's own handlers, each
// pair in an animation frame that also runs the redraw they asked for; the frame is timed from
// there to a message posted from it, which runs once the frame's rendering is done.
async function runFrames({frames, warmup}) {
    const times = [];
    const redraws = [];
    const draw = chartView.draw.bind(chartView);
    chartView.draw = (...args) => {
        const t0 = performance.now();
        draw(...args);
        redraws.push(performance.now() - t0);
    };
    const channel = new MessageChannel();
    for (let n = 0; n < frames + warmup; n++) {
        await new Promise((resolve) => setTimeout(resolve, 100));
        const took = await new Promise((resolve) => {
            requestAnimationFrame(() => {
                const t0 = performance.now();
                channel.port1.onmessage = () => resolve(performance.now() - t0);
                const d = window.benchBook();
                window.__fake.emit('depth-update', {
                    ...d,
                    spread: 0.01,
                    update_count: n,
                    pressure: 1,
                    pressure_z: null,
                    cum100: 0,
                    cum20: 0,
                    cum5: 0,
                    upticks: 0,
                    downticks: 0,
                    total_volume: 1000000,
                });
                window.__fake.emit('trade-update', window.benchTrade(d));
                // The redraw the events asked for, in this frame rather than the next.
                cancelAnimationFrame(chartFrame);
                drawChart();
                channel.port2.postMessage(0);
            });
        });
        if (n >= warmup) {
            times.push(took);
        }
    }
    chartView.draw = draw;
    return {times, redraws: redraws.slice(warmup)};
}

function summary(name, times, extra) {
    const sorted = [...times].sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    const fmt = (ms) => ms.toFixed(3).padStart(7);
    console.log(
        `${name.padEnd(46)} n=${String(sorted.length).padEnd(5)} p50 ${fmt(at(0.5))} ms` +
        `  p99 ${fmt(at(0.99))} ms  max ${fmt(sorted[sorted.length - 1])} ms${extra || ''}`);
    return at(0.99);
}

const browser = await launchBrowser();
try {
    console.log(
        `chart redraw benchmark (headless Chromium ${browser.version()}, load average ` +
        `${loadavg()[0].toFixed(1)} on ${cpus().length} cores), 15-minute window`);
    let goal = true;
    for (const viewport of [{width: 760, height: 450}, {width: 1280, height: 900}]) {
        const view = await openPage(browser, {
            state: defaultState({chart: true, connected: true, symbol: 'AAPL'}),
            headers: ISOLATED,
            viewport,
        });
        const bytes = await view.page.evaluate(fill);
        const label = `${viewport.width}x${viewport.height} window`;
        const cpu = (c0, calls) => `  cpu ${((rendererCpuMs() - c0) / calls).toFixed(3)} ms/call`;
        let c0 = rendererCpuMs();
        const alone = await view.page.evaluate(runRedraws, {redraws: REDRAWS, warmup: WARMUP});
        summary(
            `${label}: redraw alone`, alone.times,
            cpu(c0, REDRAWS + WARMUP) + `  (canvas ${alone.size}, ${alone.columns} columns ` +
                `drawn, rings ${(bytes / 1048576).toFixed(1)} MiB)`);
        c0 = rendererCpuMs();
        const whole =
            await view.page.evaluate(runRedraws, {redraws: REDRAWS, warmup: WARMUP, whole: true});
        summary(`${label}: whole redraw alone`, whole.times, cpu(c0, REDRAWS + WARMUP));
        c0 = rendererCpuMs();
        const frames = await view.page.evaluate(runFrames, {frames: FRAMES, warmup: WARMUP});
        const frameCpu = cpu(c0, FRAMES + WARMUP);
        const p99Live = summary(`${label}: redraw at 10 updates/s`, frames.redraws);
        summary(`${label}: whole frame at 10 updates/s`, frames.times, frameCpu);
        // The goal is the page's own case, a redraw per update at 10 updates/s; back-to-back
        // redraws in one task (the first row) never happen in the page, which draws at most
        // once per animation frame, and are shown as a figure only.
        goal = goal && p99Live <= 4;
        await view.close();
    }
    const verdict = goal ? 'met' : 'missed';
    console.log(`goal: redraw p99 <= 4 ms at 10 updates/s with a 15-minute window: ${verdict}`);
} finally {
    await browser.close();
}
