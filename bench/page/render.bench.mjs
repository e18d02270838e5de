// Render cost of the page in headless Chromium.
//
//   node bench/page/render.bench.mjs        (after `npm install` in tests/page)
//
// Times, inside the page, each "depth-update" drawn at depth 50 with 4 exchanges per price
// level: the script that draws it, the script with the style and layout it causes forced at
// once, and the whole frame (from the update's arrival at the start of a frame to the end of
// the style, layout and paint of the frame that draws it), with the main thread's time split
// into script, style, layout and the rest; and each trade added to a full tape at 500 trades
// per second, and the whole frame of one trade. Prints p50 / p99 / max; the goal is a whole frame
// of at most 8 ms at p99. Figures only: nothing here fails on timing. OSTRANE_PAGE_DIR measures
// another copy of the page (for a before-and-after comparison).
import {cpus, loadavg} from 'node:os';

import {launchBrowser, openPage} from '../../tests/page/harness.mjs';

import {rendererCpuMs} from './renderer_cpu.mjs';

const UPDATES = Number(process.env.OSTRANE_BENCH_UPDATES || 1000);
const FRAMES = Number(process.env.OSTRANE_BENCH_FRAMES || 600);
const TRADES = Number(process.env.OSTRANE_BENCH_TRADES || 2000);
const WARMUP = 200;

// Cross-origin isolation lifts Chromium's coarse clamp on performance.now() (100 us) to 5 us.
const ISOLATED = {
    'cross-origin-opener-policy': 'same-origin',
    'cross-origin-embedder-policy': 'require-corp',
};

// Runs in the page: builds the payloads ahead, so that only drawing is timed.
function makeDepthPayloads(count) {
    const exchanges = ['NSDQ', 'ARCA', 'BATS', 'EDGX', 'IEX', 'MEMX', 'NYSE', ''];
    let seed = 42;
    const rand = () => {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        return seed / 2147483648;
    };
    const side = (best, step) => {
        const levels = [];
        for (let i = 0; i < 50; i++) {
            const pairs = [];
            for (let k = 0; k < 4; k++) {
                pairs.push(
                    [exchanges[(i + k) % exchanges.length], 100 * (1 + Math.floor(rand() * 50))]);
            }
            levels.push({
                price: Math.round((best + step * i) * 100) / 100,
                total_size: pairs.reduce((a, p) => a + p[1], 0),
                exchanges: pairs,
            });
        }
        return levels;
    };
    const payloads = [];
    for (let n = 0; n < count; n++) {
        const mid = 25 + Math.sin(n / 50);
        const bids = side(mid - 0.01, -0.01);
        const asks = side(mid + 0.01, 0.01);
        payloads.push({
            bids,
            asks,
            spread: asks[0].price - bids[0].price,
            best_bid: bids[0].price,
            best_ask: asks[0].price,
            update_count: n * 37,
            pressure: 0.8 + rand() * 0.4,
            pressure_z: rand() * 4 - 2,
            cum100: rand() * 4 - 2,
            cum20: rand() * 2 - 1,
            cum5: rand() - 0.5,
            upticks: n % 11,
            downticks: n % 7,
            total_volume: 1000000 + n * 1000,
            vwap: 25.1234,
        });
    }
    window.benchPayloads = payloads;
}

// Runs in the page: the script an update costs, wherever the page runs it: in the event
// handler, or in an animation frame callback of its own. The frame's first callback is asked for
// before the update arrives and its last after it, so the page's own runs between the two.
// withLayout also forces the style and layout the draw causes, as the frame would next.
async function runDepthBench({count, warmup, withLayout}) {
    const payloads = window.benchPayloads;
    const times = [];
    for (let n = 0; n < count; n++) {
        const d = payloads[n];
        // Arrives in a task of its own after a frame's rendering, as an event from the backend
        // would, not in the frame callback that timed the update before.
        await new Promise((resolve) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = resolve;
            channel.port2.postMessage(0);
        });
        const took = await new Promise((resolve) => {
            let frameStart = 0;
            requestAnimationFrame(() => {
                frameStart = performance.now();
            });
            const t0 = performance.now();
            window.__fake.emit('depth-update', d);
            const handler = performance.now() - t0;
            requestAnimationFrame(() => {
                if (withLayout) {
                    void document.getElementById('book-body').offsetHeight;
                }
                resolve(handler + performance.now() - frameStart);
            });
        });
        if (n >= warmup) {
            times.push(took);
        }
    }
    return {times, rows: document.querySelectorAll('#book-body tr').length};
}

// Runs in the page: one update per two animation frames. The update arrives at the start of a
// frame's callbacks; a page that draws it at once does so in that frame, one that waits for an
// animation frame draws it in the next. Each frame is timed from the start of its callbacks to a
// message posted from there, which runs once the frame's rendering is done; an update's time is
// the two frames together, so both kinds of page are timed alike.
async function runFrameBench({frames, warmup}) {
    const payloads = window.benchPayloads;
    const times = [];
    const timeFrame = (work) => new Promise((resolve) => {
        const channel = new MessageChannel();
        requestAnimationFrame(() => {
            const t0 = performance.now();
            channel.port1.onmessage = () => resolve(performance.now() - t0);
            work();
            channel.port2.postMessage(0);
        });
    });
    for (let n = 0; n < frames + warmup; n++) {
        const d = payloads[n % payloads.length];
        let next;
        const first = await timeFrame(() => {
            // Asked for before the update arrives, so that it runs ahead of the page's own.
            next = timeFrame(() => {});
            window.__fake.emit('depth-update', d);
        });
        const second = await next;
        if (n >= warmup) {
            times.push(first + second);
        }
    }
    return {times};
}

// Runs in the page: trades arrive 50 every 100 ms (500 per second) onto a full tape.
async function runTradeBench({trades, warmup}) {
    let price = 25;
    const times = [];
    for (let n = 0; n < trades + warmup; n++) {
        price = Math.round((price + (n % 3 - 1) * 0.01) * 100) / 100;
        const trade = {time: '09:30:00.000', price, size: 100 + (n % 9) * 100, exchange: 'NSDQ'};
        const t0 = performance.now();
        renderTrade(trade);
        const t1 = performance.now();
        if (n >= warmup) {
            times.push(t1 - t0);
        }
        if (n % 50 === 0) {
            await new Promise((resolve) => setTimeout(resolve, 100));
        }
    }
    return {times, rows: document.querySelectorAll('#tas-body tr').length};
}

// The renderer's main-thread time by kind (Chromium's own counters, thread time in seconds).
const MAIN_THREAD = ['TaskDuration', 'ScriptDuration', 'RecalcStyleDuration', 'LayoutDuration'];

async function mainThread(cdp) {
    const {metrics} = await cdp.send('Performance.getMetrics');
    return Object.fromEntries(
        metrics.filter((m) => MAIN_THREAD.includes(m.name)).map((m) => [m.name, m.value]));
}

// Runs in the page: one trade per animation frame onto a full tape, timed like a depth update's
// frame: from the start of the frame's callbacks, where it arrives, to the end of its rendering.
async function runTradeFrameBench({frames, warmup}) {
    const times = [];
    for (let n = 0; n < frames + warmup; n++) {
        const trade =
            {time: '09:30:00.000', price: 25 + (n % 3) * 0.01, size: 100 + n, exchange: 'NSDQ'};
        const took = await new Promise((resolve) => {
            const channel = new MessageChannel();
            requestAnimationFrame(() => {
                const t0 = performance.now();
                channel.port1.onmessage = () => resolve(performance.now() - t0);
                window.__fake.emit('trade-update', trade);
                channel.port2.postMessage(0);
            });
        });
        if (n >= warmup) {
            times.push(took);
        }
    }
    return {times};
}

async function measure(page, fn, arg, count) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable', {timeDomain: 'threadTicks'});
    const main0 = await mainThread(cdp);
    const cpu0 = rendererCpuMs();
    const result = await page.evaluate(fn, arg);
    result.cpuPerCall = (rendererCpuMs() - cpu0) / count;
    const main1 = await mainThread(cdp);
    result.main =
        Object.fromEntries(MAIN_THREAD.map((k) => [k, (main1[k] - main0[k]) * 1000 / count]));
    await cdp.detach();
    return result;
}

// Where the main thread's time per call went: script, style, layout, and the rest of the
// frame (paint, pre-paint, the commit to the compositor).
function breakdown(name, main) {
    const ms = (v) => v.toFixed(3).padStart(7);
    const rest =
        main.TaskDuration - main.ScriptDuration - main.RecalcStyleDuration - main.LayoutDuration;
    const share = (v) => `${Math.round(100 * v / main.TaskDuration)}%`.padStart(4);
    console.log(
        `${name.padEnd(44)} main thread ${ms(main.TaskDuration)} ms/call: ` +
        `script ${ms(main.ScriptDuration)} ${share(main.ScriptDuration)}, ` +
        `style ${ms(main.RecalcStyleDuration)} ${share(main.RecalcStyleDuration)}, ` +
        `layout ${ms(main.LayoutDuration)} ${share(main.LayoutDuration)}, ` +
        `paint and rest ${ms(rest)} ${share(rest)}`);
}

function summary(name, result, extra) {
    const sorted = [...result.times].sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    const fmt = (ms) => ms.toFixed(3).padStart(7);
    console.log(
        `${name.padEnd(44)} n=${String(sorted.length).padEnd(5)} p50 ${fmt(at(0.5))} ms` +
        `  p99 ${fmt(at(0.99))} ms  max ${fmt(sorted[sorted.length - 1])} ms` +
        `  cpu ${fmt(result.cpuPerCall)} ms/call${extra || ''}`);
    return at(0.99);
}

const browser = await launchBrowser();
try {
    const view = await openPage(browser, {headers: ISOLATED});
    const isolated = await view.page.evaluate(() => self.crossOriginIsolated);
    console.log(
        `page render benchmark (headless Chromium ${browser.version()}, ` +
        `timer ${isolated ? '5 us' : '100 us'}, load average ${loadavg()[0].toFixed(1)} ` +
        `on ${cpus().length} cores)`);
    console.log(
        'times are wall clock in the page; cpu is the renderer CPU per call (incl. warm-up), ' +
        'main thread its main thread\'s time');

    await view.page.evaluate(makeDepthPayloads, Math.max(UPDATES, FRAMES) + WARMUP);
    const script = await measure(
        view.page, runDepthBench, {count: UPDATES + WARMUP, warmup: WARMUP, withLayout: false},
        UPDATES + WARMUP);
    summary('depth-update 50x4: script that draws it', script, `  (${script.rows} rows)`);
    const laid = await measure(
        view.page, runDepthBench, {count: UPDATES + WARMUP, warmup: WARMUP, withLayout: true},
        UPDATES + WARMUP);
    summary('depth-update 50x4: script + style + layout', laid);
    const frame =
        await measure(view.page, runFrameBench, {frames: FRAMES, warmup: 60}, FRAMES + 60);
    const p99Frame = summary('depth-update 50x4: whole frame (+ paint)', frame);
    breakdown('depth-update 50x4: whole frame, split', frame.main);

    const tape =
        await measure(view.page, runTradeBench, {trades: TRADES, warmup: WARMUP}, TRADES + WARMUP);
    const mean = tape.times.reduce((a, b) => a + b, 0) / tape.times.length;
    summary(
        'trade-update: renderTrade on a full tape', tape,
        `  (${tape.rows} rows; ${(mean * 500 / 10).toFixed(2)}% of a core at 500/s)`);

    const tapeFrame =
        await measure(view.page, runTradeFrameBench, {frames: FRAMES, warmup: 60}, FRAMES + 60);
    summary('trade-update: whole frame on a full tape', tapeFrame);
    breakdown('trade-update: whole frame, split', tapeFrame.main);

    console.log(
        `goal: whole frame p99 <= 8 ms per depth update: ${p99Frame <= 8 ? 'met' : 'missed'}`);
    await view.close();
} finally {
    await browser.close();
}
