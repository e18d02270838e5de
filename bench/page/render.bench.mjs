// Render cost of the page in headless Chromium.
//
//   node bench/page/render.bench.mjs        (after `npm install` in tests/page)
//
// Times, inside the page, each "depth-update" drawn at depth 50 with 4 exchanges per price
// level: the event handler alone (script), the handler with the style and layout it causes
// forced at once, and the whole frame (the handler run in an animation frame, up to the end of
// that frame's style, layout and paint), and each trade added to a full tape at 500 trades
// per second. Prints p50 / p99 / max; the goal is a whole frame of at most 8 ms at p99.
// Figures only: nothing here fails on timing. OSTRANE_PAGE_DIR measures another copy of the
// page (for a before-and-after comparison).
import {cpus, loadavg} from 'node:os';

import {launchBrowser, openPage} from '../../tests/page/harness.mjs';
import {rendererCpuMs} from './renderer_cpu.mjs';

const UPDATES = Number(process.env.OSTRANE_BENCH_UPDATES || 2000);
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

function runDepthBench({warmup, withLayout}) {
    const payloads = window.benchPayloads;
    const times = [];
    for (let n = 0; n < payloads.length; n++) {
        const d = payloads[n];
        const t0 = performance.now();
        window.__fake.emit('depth-update', d);
        if (withLayout) {
            // Forces the style and layout work the swap causes, as the next frame would.
            void document.getElementById('book-body').offsetHeight;
        }
        const t1 = performance.now();
        if (n >= warmup) {
            times.push(t1 - t0);
        }
    }
    return {times, rows: document.querySelectorAll('#book-body tr').length};
}

// Runs in the page: one update per animation frame, timed from the start of the frame's
// callback to a message posted from it, which runs once the frame's rendering is done.
async function runFrameBench({frames, warmup}) {
    const payloads = window.benchPayloads;
    const times = [];
    const channel = new MessageChannel();
    for (let n = 0; n < frames + warmup; n++) {
        const d = payloads[n % payloads.length];
        const took = await new Promise((resolve) => {
            requestAnimationFrame(() => {
                const t0 = performance.now();
                channel.port1.onmessage = () => resolve(performance.now() - t0);
                window.__fake.emit('depth-update', d);
                channel.port2.postMessage(0);
            });
        });
        if (n >= warmup) {
            times.push(took);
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

async function measure(page, fn, arg, count) {
    const cpu0 = rendererCpuMs();
    const result = await page.evaluate(fn, arg);
    result.cpuPerCall = (rendererCpuMs() - cpu0) / count;
    return result;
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
        'times are wall clock in the page; cpu is the renderer CPU per call (incl. warm-up)');

    await view.page.evaluate(makeDepthPayloads, UPDATES + WARMUP);
    const script = await measure(
        view.page, runDepthBench, {warmup: WARMUP, withLayout: false}, UPDATES + WARMUP);
    summary('depth-update 50x4: event handler (script)', script, `  (${script.rows} rows)`);
    const laid = await measure(
        view.page, runDepthBench, {warmup: WARMUP, withLayout: true}, UPDATES + WARMUP);
    summary('depth-update 50x4: script + style + layout', laid);
    const frame =
        await measure(view.page, runFrameBench, {frames: FRAMES, warmup: 60}, FRAMES + 60);
    const p99Frame = summary('depth-update 50x4: whole frame (+ paint)', frame);

    const tape =
        await measure(view.page, runTradeBench, {trades: TRADES, warmup: WARMUP}, TRADES + WARMUP);
    const mean = tape.times.reduce((a, b) => a + b, 0) / tape.times.length;
    summary(
        'trade-update: renderTrade on a full tape', tape,
        `  (${tape.rows} rows; ${(mean * 500 / 10).toFixed(2)}% of a core at 500/s)`);

    console.log(`goal: whole frame p99 <= 8 ms per depth update: ${p99Frame <= 8 ? 'met' : 'missed'}`);
    await view.close();
} finally {
    await browser.close();
}
