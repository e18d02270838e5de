// Loading the page: what it asks the backend, how it shows the answer, and that it stays
// within its content security policy and its own files.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {classes, defaultState, depthPayload, display, launchBrowser, level, openPage, settle, text, VERSION} from './harness.mjs';

let browser;

before(async () => {
    browser = await launchBrowser();
});
after(() => browser.close());

describe('a plain start', () => {
    let view;
    before(async () => {
        view = await openPage(browser);
    });
    after(() => view.close());

    test('loads with no policy violation, console error or outside request', async () => {
        assert.deepEqual(view.consoleErrors, []);
        assert.deepEqual(await view.page.evaluate(() => window.__fake.violations), []);
        assert.deepEqual(view.outsideRequests, []);
    });

    test('asks for the state without arguments, then the version, then says the chart is hidden and the refresh full',
         async () => {
             const calls = await view.calls();
             assert.deepEqual(
                 calls.map((c) => c.cmd), ['get_state', 'get_version', 'set_chart', 'set_refresh']);
             assert.equal(calls[0].args, undefined);
             assert.deepEqual(calls[2].args, {shown: false});
             assert.deepEqual(calls[3].args, {per_second: 10});
             assert.equal(await text(view.page, 'version-badge'), 'v' + VERSION);
         });

    test('every element the script addresses exists exactly once', async () => {
        const ids = [
            'toolbar',
            'symbol-input',
            'connect-btn',
            'status-dot',
            'status-text',
            'depth-slider',
            'depth-value',
            'stats-checkbox',
            'aot-checkbox',
            'luld-checkbox',
            'luld-dot',
            'settings-btn',
            'settings-overlay',
            'settings-remote',
            'settings-apikey',
            'apikey-toggle',
            'settings-protocol',
            'settings-quic-url',
            'tunnel-fields',
            'settings-tunnel-quic-url',
            'settings-tunnel-host',
            'settings-save',
            'settings-cancel',
            'depth-status-bar',
            'company-info',
            'main-content',
            'book-side',
            'stats-bar',
            'stat-pressure',
            'stat-zscore',
            'stat-cum100',
            'stat-cum20',
            'stat-cum5',
            'stat-ticks',
            'volume-bar',
            'stat-vol',
            'stat-vwap',
            'book-fixed',
            'book-fixed-table',
            'tob-area',
            'tob-bid',
            'tob-spread',
            'tob-ask',
            'luld-bar',
            'luld-up',
            'luld-down',
            'book-container',
            'book-table',
            'book-body',
            'chart-panel',
            'chart-windows',
            'chart-canvas',
            'chart-checkbox',
            'record-btn',
            'tas-panel',
            'tas-header',
            'tas-scroll',
            'tas-table',
            'tas-body',
            'footer',
            'spread-display',
            'update-count',
            'record-status',
            'version-badge',
        ];
        const counts = await view.page.evaluate(
            (list) => list.map((id) => document.querySelectorAll('[id="' + id + '"]').length), ids);
        assert.deepEqual(
            Object.fromEntries(ids.map((id, i) => [id, counts[i]])),
            Object.fromEntries(ids.map((id) => [id, 1])));
    });

    test('the initial texts and classes', async () => {
        const page = view.page;
        assert.equal(await page.title(), 'Ostrane');
        assert.equal(await text(page, 'connect-btn'), 'Connect');
        assert.equal(await text(page, 'status-text'), 'Disconnected');
        assert.deepEqual(await classes(page, 'status-dot'), ['disconnected']);
        assert.deepEqual(await classes(page, 'luld-dot'), ['disconnected', 'luld-dot']);
        assert.equal(await text(page, 'depth-value'), '10');
        assert.equal(await text(page, 'spread-display'), 'Spread: --');
        assert.equal(await text(page, 'update-count'), 'Updates: 0');
        assert.deepEqual(await classes(page, 'settings-overlay'), ['hidden', 'modal-overlay']);
        assert.deepEqual(await classes(page, 'depth-status-bar'), ['hidden']);
        assert.equal(await page.isVisible('#luld-bar'), false);
        assert.equal(await page.isVisible('#tunnel-fields'), false);
        assert.equal(await page.isChecked('#luld-checkbox'), false);
    });

    test('a disconnected start puts the focus in the symbol box', async () => {
        assert.equal(await view.page.evaluate(() => document.activeElement.id), 'symbol-input');
    });
});

describe('a start with a connected backend', () => {
    let view;
    before(async () => {
        view = await openPage(browser, {
            state: defaultState({
                symbol: 'ABAT',
                connected: true,
                depth: 80,
                company_info: {long_name: 'American Battery', industry: 'Materials', category: ''},
                stats_visible: false,
                always_on_top: true,
            }),
            fixedTime: true,
        });
    });
    after(() => view.close());

    test('shows the symbol and the connection', async () => {
        const page = view.page;
        assert.equal(await page.inputValue('#symbol-input'), 'ABAT');
        assert.equal(await text(page, 'status-text'), 'ABAT');
        assert.deepEqual(await classes(page, 'status-dot'), ['connected']);
        assert.equal(await text(page, 'connect-btn'), 'Disconnect');
        assert.deepEqual(await classes(page, 'connect-btn'), ['connected']);
        assert.notEqual(await page.evaluate(() => document.activeElement.id), 'symbol-input');
    });

    test('a depth beyond the slider puts it at its limit and shows the real number', async () => {
        assert.equal(await view.page.inputValue('#depth-slider'), '50');
        assert.equal(await text(view.page, 'depth-value'), '80');
    });

    test('company line, statistics bars and check boxes', async () => {
        const page = view.page;
        assert.equal(await text(page, 'company-info'), 'American Battery | Materials / ');
        assert.equal(await display(page, 'stats-bar'), 'none');
        assert.equal(await display(page, 'volume-bar'), 'none');
        assert.equal(await page.isChecked('#stats-checkbox'), false);
        assert.equal(await page.isChecked('#aot-checkbox'), true);
        assert.equal(await page.isChecked('#luld-checkbox'), false);
    });
});

test('connected with no symbol says "Connected"', async () => {
    const view = await openPage(
        browser, {state: defaultState({connected: true, depth: 5}), fixedTime: true});
    assert.equal(await text(view.page, 'status-text'), 'Connected');
    assert.equal(await view.page.inputValue('#depth-slider'), '10');
    assert.equal(await text(view.page, 'depth-value'), '5');
    await view.close();
});

// The backend copies its state for get_state and answers once the copy is made; an event sent
// in between reaches the page before that answer, and is newer than it. Whatever the order,
// the page ends up showing what the backend holds now.
describe('events that come while get_state is on its way', () => {
    const APPLE = {long_name: 'Apple Inc.', industry: 'Technology', category: 'Computers'};
    const MICROSOFT = {long_name: 'Microsoft Corporation', industry: 'Technology', category: 'Software'};
    const cases = [
        {
            name: 'a disconnect after a connected copy',
            state: {symbol: 'AAPL', connected: true, company_info: APPLE},
            events: [['connection-status', {connected: false, symbol: 'AAPL', ibkr_rows: 10, protocol: null}]],
            want: {status: 'Disconnected', dot: 'disconnected', button: 'Connect', company: 'Apple Inc. | Technology / Computers', symbol: 'AAPL'},
        },
        {
            name: 'a new session after a copy of the one before',
            state: {symbol: 'AAPL', connected: true, company_info: APPLE},
            events: [
                ['connection-status', {connected: true, symbol: 'MSFT', ibkr_rows: 10, protocol: 'direct'}],
                ['company-info', MICROSOFT],
            ],
            want: {status: 'IBKR', dot: 'connected', button: 'Disconnect', company: 'Microsoft Corporation | Technology / Software', symbol: 'MSFT'},
        },
        {
            name: 'a new session whose company line has not come yet',
            state: {symbol: 'AAPL', connected: true, company_info: APPLE},
            events: [['connection-status', {connected: true, symbol: 'MSFT', ibkr_rows: 10, protocol: 'direct'}]],
            want: {status: 'IBKR', dot: 'connected', button: 'Disconnect', company: '', symbol: 'MSFT'},
        },
        {
            name: 'the first session after a copy made before it started',
            state: {symbol: 'AAPL', connected: false, company_info: null},
            events: [
                ['connection-status', {connected: true, symbol: 'AAPL', ibkr_rows: 10, protocol: 'direct'}],
                ['company-info', APPLE],
            ],
            want: {status: 'IBKR', dot: 'connected', button: 'Disconnect', company: 'Apple Inc. | Technology / Computers', symbol: 'AAPL'},
        },
        {
            // The window hands the page everything that queued up in one go: here the answer
            // first, then the event sent after it.
            name: 'a disconnect right behind the answer, in the same delivery',
            state: {symbol: 'AAPL', connected: true, company_info: APPLE},
            behind: [['connection-status', {connected: false, symbol: 'AAPL', ibkr_rows: 10, protocol: null}]],
            want: {status: 'Disconnected', dot: 'disconnected', button: 'Connect', company: 'Apple Inc. | Technology / Computers', symbol: 'AAPL'},
        },
        {
            name: 'a company line after a copy without one',
            state: {symbol: 'AAPL', connected: true, company_info: null},
            events: [['company-info', APPLE]],
            want: {status: 'AAPL', dot: 'connected', button: 'Disconnect', company: 'Apple Inc. | Technology / Computers', symbol: 'AAPL'},
        },
    ];
    for (const c of cases) {
        test(c.name, async () => {
            const view = await openPage(browser, {hold: ['get_state']});
            const page = view.page;
            for (const [event, payload] of c.events || []) {
                await view.emit(event, payload);
            }
            await page.evaluate(([s, behind]) => {
                window.__fake.settle('get_state', true, s);
                for (const [event, payload] of behind) {
                    window.__fake.emit(event, payload);
                }
            }, [defaultState(c.state), c.behind || []]);
            await settle(page);
            assert.deepEqual({
                status: await text(page, 'status-text'),
                dot: (await classes(page, 'status-dot')).join(' '),
                button: await text(page, 'connect-btn'),
                company: await text(page, 'company-info'),
                symbol: await page.inputValue('#symbol-input'),
            }, c.want);
            assert.deepEqual(view.consoleErrors, []);
            await view.close();
        });
    }
});

// A recording started with the program (--record) announced itself before the page existed;
// the page learns of it from the state, unless a "recording-status" overtook the answer.
describe('the recording at start', () => {
    const RUNNING = {active: true, path: '/r/AAPL.ostrec', records: 40, dropped: 2};
    const IDLE = {active: false, path: null, records: 0, dropped: 0};
    const cases = [
        {
            name: 'a running recording shows on the record button',
            recording: RUNNING,
            want: {classes: 'recording', pressed: 'true', title: 'Recording to /r/AAPL.ostrec (40 records, 2 dropped)'},
        },
        {
            name: 'no recording leaves the button idle',
            recording: IDLE,
            want: {classes: '', pressed: 'false', title: 'Record the feed'},
        },
        {
            name: 'a backend without the key leaves the button idle',
            recording: undefined,
            want: {classes: '', pressed: 'false', title: 'Record the feed'},
        },
        {
            name: 'a stop after a copy of the running recording',
            recording: RUNNING,
            events: [['recording-status', {active: false, path: '/r/AAPL.ostrec', records: 41, dropped: 2}]],
            want: {classes: '', pressed: 'false', title: 'Record the feed'},
        },
        {
            name: 'a start after a copy made while idle',
            recording: IDLE,
            events: [['recording-status', {active: true, path: '/r/MSFT.ostrec', records: 0, dropped: 0}]],
            want: {classes: 'recording', pressed: 'true', title: 'Recording to /r/MSFT.ostrec (0 records, 0 dropped)'},
        },
    ];
    for (const c of cases) {
        test(c.name, async () => {
            const view = await openPage(browser, {hold: ['get_state']});
            const page = view.page;
            for (const [event, payload] of c.events || []) {
                await view.emit(event, payload);
            }
            const state = defaultState({recording: c.recording});
            if (c.recording === undefined) {
                delete state.recording;
            }
            await page.evaluate((s) => window.__fake.settle('get_state', true, s), state);
            await settle(page);
            assert.deepEqual({
                classes: (await classes(page, 'record-btn')).join(' '),
                pressed: await page.getAttribute('#record-btn', 'aria-pressed'),
                title: await page.getAttribute('#record-btn', 'title'),
            }, c.want);
            assert.deepEqual(view.consoleErrors, []);
            await view.close();
        });
    }

    test('the button of a recording found at start stops it', async () => {
        const view = await openPage(browser, {
            state: defaultState({recording: RUNNING}),
            results: {stop_recording: {path: '/r/AAPL.ostrec', records: 90, dropped: 2}},
        });
        const page = view.page;
        await page.click('#record-btn');
        await page.waitForFunction(() => !document.getElementById('record-btn').classList.contains('recording'));
        assert.deepEqual(await view.calls('stop_recording'), [{cmd: 'stop_recording', args: {}}]);
        assert.deepEqual(await view.calls('start_recording'), []);
        assert.equal(await text(page, 'record-status'), 'Recorded 90 (2 dropped) to /r/AAPL.ostrec');
        await view.close();
    });
});

test('a failed get_state is logged and the page still starts', async () => {
    const view = await openPage(browser, {errors: {get_state: 'backend gone'}});
    assert.ok(
        view.consoleMessages.some(
            (m) => m.text.includes('init failed:') && m.text.includes('backend gone')),
        JSON.stringify(view.consoleMessages));
    assert.equal(await view.page.evaluate(() => document.activeElement.id), 'symbol-input');
    assert.equal(await text(view.page, 'version-badge'), 'v' + VERSION);
    assert.equal(await text(view.page, 'status-text'), 'Disconnected');
    await view.close();
});

describe('layout', () => {
    // The window's minimum size: the tape keeps its width and nothing scrolls sideways.
    test('at 500 x 300 the tape keeps 240px and no pane scrolls horizontally', async () => {
        const view = await openPage(browser, {viewport: {width: 500, height: 300}});
        const bids = [];
        for (let i = 0; i < 40; i++) {
            bids.push({
                price: 1234.56 - i,
                total_size: 123456789,
                exchanges: [['NASDAQ-LONG', 123456789]]
            });
        }
        await view.emit(
            'depth-update',
            depthPayload({bids, asks: bids, spread: 0.01, best_bid: 1, best_ask: 1, update_count: 1}));
        for (let i = 0; i < 50; i++) {
            await view.page.evaluate(
                () => window.__fake.emit(
                    'trade-update',
                    {time: '12:34:56.789', price: 1234.56, size: 123456, exchange: 'NASDAQ'}));
        }
        const m = await view.page.evaluate(() => {
            const box = (id) => document.getElementById(id);
            return {
                tas: box('tas-panel').getBoundingClientRect().width,
                book: [box('book-container').scrollWidth, box('book-container').clientWidth],
                tape: [box('tas-scroll').scrollWidth, box('tas-scroll').clientWidth],
                page: [document.documentElement.scrollWidth, window.innerWidth],
                ladderScrolls:
                    box('book-container').scrollHeight > box('book-container').clientHeight,
            };
        });
        assert.equal(m.tas, 240);
        assert.ok(m.book[0] <= m.book[1], JSON.stringify(m));
        assert.ok(m.tape[0] <= m.tape[1], JSON.stringify(m));
        assert.ok(m.page[0] <= m.page[1], JSON.stringify(m));
        assert.ok(m.ladderScrolls);
        await view.close();
    });

    test('the ladder header and best bid/ask line stay put while the ladder scrolls', async () => {
        const view = await openPage(browser);
        const bids = [];
        for (let i = 0; i < 50; i++) {
            bids.push({price: 100 - i, total_size: 1, exchanges: [['A', 1]]});
        }
        await view.emit('depth-update', {
            bids,
            asks: [],
            spread: null,
            best_bid: 100,
            best_ask: null,
            update_count: 1,
            pressure: 1,
            pressure_z: null,
            cum100: 0,
            cum20: 0,
            cum5: 0,
            upticks: 0,
            downticks: 0,
            total_volume: 0,
            vwap: 0,
        });
        const tops = () => view.page.evaluate(
            () =>
                [document.getElementById('book-fixed-table').getBoundingClientRect().top,
                 document.getElementById('tob-area').getBoundingClientRect().top,
                 document.querySelector('#book-body tr').getBoundingClientRect().top,
        ]);
        const before = await tops();
        await view.page.evaluate(() => {
            document.getElementById('book-container').scrollTop = 200;
        });
        const afterScroll = await tops();
        assert.equal(afterScroll[0], before[0]);
        assert.equal(afterScroll[1], before[1]);
        assert.equal(afterScroll[2], before[2] - 200);
        await view.close();
    });

    test('the tape header stays at the top of its pane while the tape scrolls', async () => {
        const view = await openPage(browser);
        for (let i = 0; i < 100; i++) {
            await view.page.evaluate(
                () => window.__fake.emit(
                    'trade-update', {time: '09:30:00', price: 10, size: 1, exchange: 'A'}));
        }
        const headerTop = () => view.page.evaluate(
            () => document.querySelector('#tas-table th').getBoundingClientRect().top);
        const before = await headerTop();
        await view.page.evaluate(() => {
            document.getElementById('tas-scroll').scrollTop = 300;
        });
        assert.equal(await headerTop(), before);
        await view.close();
    });

    // Rows are boxes sized alike rather than one table: their columns must still line up (the
    // tape's with its header too), and every row, drawn or far out of view, keeps the one
    // height, at the default width and in the narrow layout.
    for (const width of [760, 500]) {
        test(`ladder and tape rows keep their columns and height at ${width}px`, async () => {
            const view = await openPage(browser, {viewport: {width, height: 450}});
            const levels = [];
            for (let i = 0; i < 50; i++) {
                levels.push(level(100 - i, [['NSDQ', 100 + i]]));
            }
            await view.emit('depth-update', depthPayload({bids: levels, asks: levels}));
            await view.page.evaluate(() => {
                for (let i = 0; i < 200; i++) {
                    window.__fake.emit(
                        'trade-update', {time: '09:30:00', price: 10, size: i, exchange: 'A'});
                }
            });
            const m = await view.page.evaluate(() => {
                const edges = (cells) => [...cells].map(
                    (c) => [c.getBoundingClientRect().left, c.getBoundingClientRect().right]);
                const heights = (rows) =>
                    new Set([...rows].map((r) => r.getBoundingClientRect().height));
                const pane = (head, body) => {
                    const rows = document.querySelectorAll(body + ' tr');
                    return {
                        head: edges(document.querySelectorAll(head + ' th')),
                        first: edges(rows[0].cells),
                        last: edges(rows[rows.length - 1].cells),
                        heights: [...heights(rows)],
                    };
                };
                return [pane('#book-fixed-table', '#book-body'), pane('#tas-table', '#tas-body')];
            });
            const tas = m[1];
            assert.deepEqual(tas.first, tas.head);
            for (const p of m) {
                assert.deepEqual(p.last, p.first);
                assert.deepEqual(p.heights, [17]);
            }
            await view.close();
        });
    }

    test('long company and status texts are cut on one line', async () => {
        const view = await openPage(browser);
        const long = 'A very long company name that goes on and on '.repeat(10);
        await view.emit('company-info', {long_name: long, industry: 'X', category: 'Y'});
        await view.emit('depth-status', 'Depth feed delayed: '.repeat(20));
        const heights =
            await view.page.evaluate(() => ['company-info', 'depth-status-bar'].map((id) => {
                const el = document.getElementById(id);
                const style = getComputedStyle(el);
                return [
                    el.scrollHeight <= el.clientHeight + 1, style.textOverflow, style.whiteSpace
                ];
            }));
        assert.deepEqual(heights, [[true, 'ellipsis', 'nowrap'], [true, 'ellipsis', 'nowrap']]);
        await view.close();
    });
});

test('the policy is in force: an inline script is refused and reported', async () => {
    const view = await openPage(browser);
    const ran = await view.page.evaluate(() => {
        window.inlineRan = false;
        const s = document.createElement('script');
        s.textContent = 'window.inlineRan = true;';
        document.body.appendChild(s);
        return new Promise((resolve) => setTimeout(() => resolve(window.inlineRan), 100));
    });
    assert.equal(ran, false);
    assert.equal((await view.page.evaluate(() => window.__fake.violations)).length, 1);
    await view.close();
});

// Cases share a page between them to save a renderer process each; nothing of one case may
// reach the next, or a case would pass or fail by what ran before it.
test('a case starts as a fresh window: nothing stored, no pointer over it, its own answers',
     async () => {
         const first = await openPage(browser, {errors: {connect: 'refused'}});
         await first.page.evaluate(() => {
             localStorage.setItem('ostrane.display', '{"sizeBars":true}');
             sessionStorage.setItem('left', 'over');
         });
         await first.page.hover('#symbol-input');
         first.page.on('dialog', () => {});
         await first.close();

         const second =
             await openPage(browser, {state: defaultState({symbol: 'TSLA', connected: true})});
         const {page} = second;
         assert.deepEqual(
             await page.evaluate(() => [localStorage.length, sessionStorage.length]), [0, 0]);
         assert.equal(await page.evaluate(() => document.querySelectorAll(':hover').length), 0);
         assert.equal(page.listenerCount('dialog'), 0);
         assert.equal(await page.inputValue('#symbol-input'), 'TSLA');
         assert.deepEqual(await second.calls('connect'), []);
         assert.deepEqual(second.consoleErrors, []);
         await second.close();
     });
