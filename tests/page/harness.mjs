// Loads the real page files into headless Chromium behind a fake backend bridge.
//
// The files are served on a fake origin with the window's content security policy, so a
// violation shows up here exactly as it would in the desktop window. The fake bridge records
// every command call, answers from a per-page script of results and errors, can hold a call
// open until the test settles it, and emits events to the page's listeners.
import {readFile} from 'node:fs/promises';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
// OSTRANE_PAGE_DIR points the tests at another copy of the page, e.g. an older one.
export const PAGE_DIR = process.env.OSTRANE_PAGE_DIR || path.resolve(here, '../../ostrane-gui/src');
export const ORIGIN = 'https://ostrane.test';
export const CSP = `default-src 'self'; style-src 'self' 'unsafe-inline';`;
export const VERSION = '0.5.29 (44d3a978)';

const CONTENT_TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
};

export function launchBrowser() {
    return chromium.launch({
        executablePath: process.env.OSTRANE_CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: [
            '--no-sandbox',
            '--disable-gpu',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
        ],
    });
}

export function defaultState(overrides = {}) {
    return {
        symbol: null,
        connected: false,
        depth: 10,
        ibkr_rows: 10,
        company_info: null,
        stats_visible: true,
        always_on_top: false,
        recording: {active: false, path: null, records: 0, dropped: 0},
        ...overrides,
    };
}

// Runs in the page before any of its scripts.
function installFakeBridge(script) {
    const listeners = {};
    const calls = [];
    const held = {};
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
        violations.push(e.violatedDirective + ' ' + e.blockedURI);
    });
    window.__fake = {
        calls,
        violations,
        results: script.results,
        errors: script.errors,
        hold: new Set(script.hold),
        emit(event, payload) {
            for (const handler of listeners[event] || []) {
                handler({payload});
            }
        },
        // Settles the oldest held call of `cmd`.
        settle(cmd, ok, value) {
            const pending = held[cmd].shift();
            if (ok) {
                pending.resolve(value);
            } else {
                pending.reject(value);
            }
        },
    };
    window.__OSTRANE__ = {
        invoke(cmd, args) {
            // The real bridge carries arguments as JSON; copy them the same way.
            calls.push(
                {cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args))});
            const fake = window.__fake;
            if (fake.hold.has(cmd)) {
                return new Promise((resolve, reject) => {
                    (held[cmd] = held[cmd] || []).push({resolve, reject});
                });
            }
            if (Object.prototype.hasOwnProperty.call(fake.errors, cmd)) {
                return Promise.reject(fake.errors[cmd]);
            }
            const result =
                Object.prototype.hasOwnProperty.call(fake.results, cmd) ? fake.results[cmd] : null;
            return Promise.resolve(result);
        },
        listen(event, handler) { (listeners[event] = listeners[event] || []).push(handler); },
    };
}

// A fresh browser context costs a renderer process: about 0.6 s of the 1 s a case took to open,
// and most of the page tests' CPU. So a case borrows an idle page of its browser and returns it
// on close: its own init script, listeners and viewport come off again, and the page moves to an
// empty document of the origin where its storage is cleared before the next case loads. A case
// that installs a fake clock gets a context of its own, since a clock cannot be taken out of a
// page again.
const idlePages = new WeakMap();  // browser -> slots ready for the next case
// The empty document a returned page waits on.
const IDLE_PATH = '/__idle';

async function newSlot(browser, viewport) {
    const context = await browser.newContext({viewport});
    const slot = {context, page: null, current: null};
    await context.route('**/*', async (route) => {
        const url = new URL(route.request().url());
        const current = slot.current;
        if (url.origin !== ORIGIN) {
            current?.outsideRequests.push(url.href);
            return route.abort();
        }
        if (url.pathname === IDLE_PATH) {
            return route.fulfill({status: 200, headers: {'content-type': 'text/html'}, body: ''});
        }
        const name = path.basename(url.pathname);
        const type = CONTENT_TYPES[path.extname(name)];
        if (!type) {
            current?.outsideRequests.push(url.href);
            return route.fulfill({status: 404, body: ''});
        }
        const body = await readFile(path.join(PAGE_DIR, name));
        return route.fulfill({
            status: 200,
            headers: {'content-type': type, 'content-security-policy': CSP, ...current?.headers},
            body,
        });
    });
    // A loaded machine can be slow; nothing here waits on a deadline of its own.
    context.setDefaultTimeout(60000);
    slot.page = await context.newPage();
    return slot;
}

async function borrowSlot(browser, viewport, reusable) {
    const idle = reusable ? idlePages.get(browser)?.pop() : undefined;
    if (!idle) {
        return newSlot(browser, viewport);
    }
    const size = idle.page.viewportSize();
    if (size.width !== viewport.width || size.height !== viewport.height) {
        await idle.page.setViewportSize(viewport);
    }
    return idle;
}

// Puts a borrowed page back for the next case, or closes its context when it cannot be reused.
async function returnSlot(browser, slot, reusable, undo) {
    slot.current = null;
    if (!reusable) {
        return slot.context.close();
    }
    try {
        await undo();
        // Off the page, so no pointer hovers over what the next case loads.
        await slot.page.mouse.move(-1, -1);
        await slot.page.goto(ORIGIN + IDLE_PATH);
        await slot.page.evaluate(() => {
            localStorage.clear();
            sessionStorage.clear();
        });
    } catch {
        // A page that crashed or hung: start the next case on a fresh one.
        return slot.context.close().catch(() => {});
    }
    if (!idlePages.has(browser)) {
        idlePages.set(browser, []);
    }
    idlePages.get(browser).push(slot);
}

// Opens the page as a fresh start of the window. Options:
//   state     - the get_state result (defaultState() when absent)
//   results   - further command results by name
//   errors    - command name -> error text the call is rejected with
//   hold      - command names whose calls stay pending until settle()
//   clock     - install Playwright's fake clock before the page loads and stop it once loaded
//   fixedTime - the page's Date stands still while its timers run, so nothing it dates ages:
//               a connected start then never turns stale, however slowly a loaded machine
//               loads the page
//   viewport  - page size (the window's start size when absent)
//   headers   - further response headers for the page files
export async function openPage(browser, options = {}) {
    const reusable = !options.clock && !options.fixedTime;
    const slot = await borrowSlot(browser, options.viewport || {width: 760, height: 450}, reusable);
    const {page, context} = slot;
    const outsideRequests = [];
    const consoleErrors = [];
    const consoleMessages = [];
    slot.current = {outsideRequests, headers: options.headers};

    const script = {
        results: {
            get_state: options.state || defaultState(),
            get_version: VERSION,
            get_settings: {
                remote: '',
                api_key: '',
                protocol: 'quic',
                quic_url: '',
                tunnel_quic_url: '',
                tunnel_ibkr_host: '',
            },
            ...options.results,
        },
        errors: options.errors || {},
        hold: options.hold || [],
    };
    const bridge = await page.addInitScript(installFakeBridge, script);

    if (options.clock) {
        await page.clock.install();
    } else if (options.fixedTime) {
        await page.clock.setFixedTime(Date.now());
    }
    const onConsole = (msg) => {
        consoleMessages.push({type: msg.type(), text: msg.text()});
        if (msg.type() === 'error') {
            consoleErrors.push(msg.text());
        }
    };
    const onPageError = (err) => consoleErrors.push(String(err));
    page.on('console', onConsole);
    page.on('pageerror', onPageError);
    const undo = async () => {
        page.off('console', onConsole);
        page.off('pageerror', onPageError);
        // Handlers a case added of its own, such as one for dialogs.
        page.removeAllListeners('dialog');
        await bridge.dispose();
    };

    await page.goto(ORIGIN + '/index.html');
    // Start-up is a chain of promise continuations; wait until the version call has answered.
    await page.waitForFunction(
        () => window.__fake.calls.some((c) => c.cmd === 'get_version') &&
            document.readyState === 'complete');
    await settle(page);
    if (options.clock) {
        // From here on no timer fires unless the test moves the clock.
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    }

    // Under the fake clock animation frames come only as the clock moves (one per 16 ms).
    const nextFrame = options.clock ? () => page.clock.runFor(16) : () => frame(page);

    let closed = false;
    return {
        page,
        context,
        outsideRequests,
        consoleErrors,
        consoleMessages,
        calls: (cmd) =>
            page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd),
        // A "depth-update" is drawn in the page's next animation frame: emit waits for it.
        emit: async (event, payload) => {
            await page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
            await settle(page);
            if (event === 'depth-update') {
                await nextFrame();
            }
        },
        nextFrame,
        close: async () => {
            if (closed) {
                return;
            }
            closed = true;
            await returnSlot(browser, slot, reusable, undo);
        },
    };
}

// Lets the page run what it queued behind the last action. Fake command answers resolve as
// microtasks, which the page drains before it takes the next task: one more round trip will do.
// (Not a timer: under the paused fake clock a timer would never fire.)
export function settle(page) { return page.evaluate(() => true); }

// Waits until the page has drawn its next animation frame: a callback asked for now runs after
// those the page asked for before it, in the same frame.
export function frame(page) {
    return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
}

export const text = (page, id) => page.locator('#' + id).textContent();
export const classes = (page, id) =>
    page.evaluate((i) => [...document.getElementById(i).classList].sort(), id);
export const display = (page, id) =>
    page.evaluate((i) => document.getElementById(i).style.display, id);

// Reads the ladder as rows of cell texts, each row with its class.
export function ladder(page) {
    return page.evaluate(
        () => [...document.querySelectorAll('#book-body tr')].map(
            (tr) => ({
                cls: tr.className,
                cells: [...tr.cells].map((c) => c.textContent),
                cellClasses: [...tr.cells].map((c) => c.className),
            })));
}

export function tape(page) {
    return page.evaluate(
        () => [...document.querySelectorAll('#tas-body tr')].map(
            (tr) => ({
                cls: tr.className,
                cells: [...tr.cells].map((c) => c.textContent),
                cellClasses: [...tr.cells].map((c) => c.className),
            })));
}

export function level(price, exchanges) {
    return {price, total_size: exchanges.reduce((a, e) => a + e[1], 0), exchanges};
}

export function depthPayload(overrides = {}) {
    return {
        bids: [],
        asks: [],
        spread: null,
        best_bid: null,
        best_ask: null,
        update_count: 0,
        pressure: 1.0,
        pressure_z: null,
        cum100: 0,
        cum20: 0,
        cum5: 0,
        upticks: 0,
        downticks: 0,
        total_volume: 0,
        vwap: 0,
        ...overrides,
    };
}
