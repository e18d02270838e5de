// What a trader expects beyond the plain ladder: the age of the data, size at a glance, price
// grouping, a tape that holds still to be read, keys to reach the symbol, and preferences that
// are remembered.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {classes, defaultState, depthPayload, ladder, launchBrowser, level, openPage, tape, text} from './harness.mjs';

let browser;

before(async () => {
    browser = await launchBrowser();
});
after(() => browser.close());

const CONNECTED = {connected: true, symbol: 'AAPL', ibkr_rows: 10, protocol: 'quic'};

// Opens the page with display preferences already stored, as after an earlier run.
async function openWith(prefs, options = {}) {
    const view = await openPage(browser, options);
    await view.page.evaluate((p) => localStorage.setItem('ostrane.display', JSON.stringify(p)), prefs);
    await view.page.reload();
    await view.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'get_version'));
    return view;
}

describe('data age', () => {
    test('a connected feed silent for 3 s turns the dot amber and counts; data clears it', async () => {
        const view = await openPage(browser, {clock: true});
        const {page} = view;
        await view.emit('connection-status', CONNECTED);
        await page.clock.runFor(2000);
        assert.deepEqual(await classes(page, 'status-dot'), ['connected']);
        assert.equal(await text(page, 'status-text'), 'QUIC');
        await page.clock.runFor(1000);
        assert.deepEqual(await classes(page, 'status-dot'), ['connected', 'stale']);
        assert.equal(await text(page, 'status-text'), 'no data 3s');
        await page.clock.runFor(4000);
        assert.equal(await text(page, 'status-text'), 'no data 7s');
        await view.emit('trade-update', {time: 't', price: 1, size: 1, exchange: 'A'});
        assert.deepEqual(await classes(page, 'status-dot'), ['connected']);
        assert.equal(await text(page, 'status-text'), 'QUIC');
        await view.close();
    });

    test('after a disconnect the ladder dims and the dot is not amber', async () => {
        const view = await openPage(browser, {clock: true});
        const {page} = view;
        await view.emit('connection-status', CONNECTED);
        await view.emit('depth-update', depthPayload({bids: [level(10, [['A', 1]])]}));
        await view.emit('connection-status', {...CONNECTED, connected: false, protocol: null});
        await page.clock.runFor(10000);
        assert.deepEqual(await classes(page, 'status-dot'), ['disconnected']);
        assert.equal(await text(page, 'status-text'), 'Disconnected');
        const opacity = () => page.evaluate(
            () => getComputedStyle(document.getElementById('book-container')).opacity);
        assert.equal(await opacity(), '0.45');
        await view.emit('connection-status', CONNECTED);
        assert.equal(await opacity(), '1');
        await view.close();
    });
});

describe('size at a glance', () => {
    const book = depthPayload({
        bids: [level(10, [['A', 100], ['B', 400]]), level(9.99, [['C', 200]])],
        asks: [level(10.01, [['D', 50]])],
    });

    test('off by default: the rows are the plain ones', async () => {
        const view = await openPage(browser);
        await view.emit('depth-update', book);
        const rows = await ladder(view.page);
        assert.equal(rows.length, 3);
        assert.deepEqual(rows[0].cellClasses, ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size']);
        assert.deepEqual(await classes(view.page, 'book-table'), []);
        await view.close();
    });

    test('bars are proportional to the largest size shown', async () => {
        const view = await openWith({sizeBars: true});
        await view.emit('depth-update', book);
        const bars = await view.page.evaluate(() => [...document.querySelectorAll('#book-body tr')].map(
            (tr) => [tr.cells[0].style.backgroundSize, tr.cells[6].style.backgroundSize]));
        assert.deepEqual(bars, [['25% 100%', '13% 100%'], ['100% 100%', '0% 100%'], ['50% 100%', '0% 100%']]);
        await view.close();
    });

    test('sizes at or above the threshold are highlighted on their side', async () => {
        const view = await openWith({bigSize: 200});
        await view.emit('depth-update', book);
        assert.deepEqual((await ladder(view.page)).map((r) => [r.cellClasses[0], r.cellClasses[6]]), [
            ['bid-size', 'ask-size'],
            ['bid-size size-big', 'ask-size'],
            ['bid-size size-big', 'ask-size'],
        ]);
        await view.close();
    });

    test('level totals add a row per level above its exchanges', async () => {
        const view = await openWith({levelTotals: true});
        await view.emit('depth-update', book);
        const rows = await ladder(view.page);
        assert.deepEqual(rows.map((r) => [r.cls, r.cells]), [
            ['price-color-0 level-total', ['500', 'Σ', '', '│', '', 'Σ', '50']],
            ['price-color-0', ['100', 'A', '10.00', '│', '10.01', 'D', '50']],
            ['price-color-0', ['400', 'B', '', '│', '', '', '']],
            ['price-color-1 level-total', ['200', 'Σ', '', '│', '', '', '']],
            ['price-color-1', ['200', 'C', '9.99', '│', '', '', '']],
        ]);
        await view.close();
    });
});

describe('price grouping', () => {
    const book = depthPayload({
        bids: [
            level(10.07, [['A', 100]]), level(10.05, [['B', 200], ['A', 50]]), level(10.04, [['A', 300]]),
            level(9.99, [['C', 10]])
        ],
        asks: [level(10.08, [['D', 100]]), level(10.1, [['D', 5]]), level(10.11, [['E', 7]])],
    });
    // [step, bid price column top down, ask price column top down]
    const cases = [
        ['0', ['10.07', '10.05', '', '10.04', '9.99'], ['10.08', '10.10', '', '10.11', '']],
        ['0.05', ['10.05', '', '10.00', '9.95'], ['10.10', '', '10.15', '']],
        ['0.25', ['10.00', '', '9.75'], ['10.25', '', '']],
        ['1', ['10.00', '', '9.00'], ['11.00', '', '']],
    ];
    for (const [step, bids, asks] of cases) {
        test(`grouped by ${step}`, async () => {
            const view = await openPage(browser);
            await view.page.selectOption('#group-select', step);
            await view.emit('depth-update', book);
            const rows = await ladder(view.page);
            assert.deepEqual(rows.map((r) => r.cells[2]), bids);
            assert.deepEqual(rows.map((r) => r.cells[4]), asks);
            await view.close();
        });
    }

    test('sizes are summed per exchange within a group', async () => {
        const view = await openPage(browser);
        await view.page.selectOption('#group-select', '0.05');
        await view.emit('depth-update', book);
        assert.deepEqual((await ladder(view.page)).slice(0, 2).map((r) => r.cells.slice(0, 3)), [
            ['150', 'A', '10.05'],
            ['200', 'B', ''],
        ]);
        await view.close();
    });

    test('the choice redraws at once and is remembered across a restart', async () => {
        const view = await openPage(browser);
        await view.emit('depth-update', book);
        await view.page.selectOption('#group-select', '1');
        assert.equal((await ladder(view.page))[0].cells[2], '10.00');
        await view.page.reload();
        await view.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'get_version'));
        assert.equal(await view.page.inputValue('#group-select'), '1');
        await view.close();
    });
});

describe('tape', () => {
    const trade = (price, size = 100, time = 't') => ({time, price, size, exchange: 'X'});

    test('scrolled down it holds; the marker counts and resumes', async () => {
        const view = await openPage(browser);
        const {page} = view;
        for (let i = 0; i < 60; i++) {
            await page.evaluate((t) => window.__fake.emit('trade-update', t), trade(10, 1, 'old' + i));
        }
        // The page learns of a scroll from its scroll event, which fires with the next frame.
        await page.evaluate(() => new Promise((resolve) => {
            document.getElementById('tas-scroll').scrollTop = 100;
            requestAnimationFrame(() => requestAnimationFrame(resolve));
        }));
        await view.emit('trade-update', trade(10, 1, 'new1'));
        await view.emit('trade-update', trade(10, 1, 'new2'));
        assert.equal((await tape(page))[0].cells[0], 'old59');
        assert.equal(await text(page, 'tas-new'), '2 new');
        await page.click('#tas-new');
        assert.deepEqual((await tape(page)).slice(0, 2).map((r) => r.cells[0]), ['new2', 'new1']);
        assert.equal(await page.isVisible('#tas-new'), false);
        await view.close();
    });

    test('a pointer moving over it holds it until it leaves', async () => {
        const view = await openPage(browser);
        const {page} = view;
        const box = await page.locator('#tas-scroll').boundingBox();
        await page.mouse.move(box.x + 20, box.y + 40);
        await page.mouse.move(box.x + 30, box.y + 50);
        await view.emit('trade-update', trade(10, 1, 'held'));
        assert.deepEqual(await tape(page), []);
        assert.equal(await text(page, 'tas-new'), '1 new');
        await page.mouse.move(5, 5);
        assert.deepEqual((await tape(page)).map((r) => r.cells[0]), ['held']);
        await view.close();
    });

    test('prints below the minimum are left out but still set the tick', async () => {
        const view = await openWith({tapeMinSize: 100});
        await view.emit('trade-update', trade(10, 50, 'small'));
        await view.emit('trade-update', trade(10.01, 100, 'big'));
        assert.deepEqual((await tape(view.page)).map((r) => [r.cells[0], r.cls]), [['big', 'tas-up']]);
        await view.close();
    });

    test('large prints are highlighted', async () => {
        const view = await openWith({tapeLargeSize: 1000});
        await view.emit('trade-update', trade(10, 999, 'a'));
        await view.emit('trade-update', trade(10, 1000, 'b'));
        assert.deepEqual((await tape(view.page)).map((r) => r.cls), ['tas-flat tas-large', 'tas-flat']);
        await view.close();
    });

    test('aggressor colours judge each print against the book at that moment', async () => {
        const view = await openWith({tapeColour: 'aggressor'});
        await view.emit('depth-update', depthPayload({best_bid: 10, best_ask: 10.02, spread: 0.02}));
        // [price, row class]
        const prints = [[10.02, 'tas-flat tas-buy'], [10.03, 'tas-up tas-buy'], [10.01, 'tas-down'],
                        [10, 'tas-down tas-sell'], [9.99, 'tas-down tas-sell']];
        for (const [price] of prints) {
            await view.emit('trade-update', trade(price));
        }
        assert.deepEqual((await tape(view.page)).map((r) => r.cls).reverse(), prints.map((p) => p[1]));
        const tint = await view.page.evaluate(() => getComputedStyle(
            document.querySelector('#tas-body tr:last-child td')).backgroundColor);
        assert.equal(tint, 'rgba(0, 200, 80, 0.4)');
        await view.close();
    });
});

describe('keyboard', () => {
    test('/ puts the focus in the symbol box with its text selected', async () => {
        const view = await openPage(browser, {state: defaultState({symbol: 'AAPL', connected: true})});
        await view.page.keyboard.press('/');
        await view.page.keyboard.type('msft');
        assert.equal(await view.page.inputValue('#symbol-input'), 'msft');
        await view.close();
    });

    test('a letter typed with no field focused starts a new symbol', async () => {
        const view = await openPage(browser, {state: defaultState({symbol: 'AAPL', connected: true})});
        await view.page.keyboard.type('tsla');
        assert.equal(await view.page.inputValue('#symbol-input'), 'Tsla');
        await view.page.keyboard.press('Enter');
        assert.deepEqual((await view.calls('connect')).map((c) => c.args.symbol), ['TSLA']);
        await view.close();
    });

    test('with the display options open letters do not start a symbol; Escape closes them', async () => {
        const view = await openPage(browser, {state: defaultState({symbol: 'AAPL', connected: true})});
        await view.page.click('#view-btn');
        await view.page.focus('#pref-size-bars');
        await view.page.keyboard.press('t');
        assert.equal(await view.page.inputValue('#symbol-input'), 'AAPL');
        await view.page.keyboard.press('Escape');
        assert.equal(await view.page.isVisible('#view-panel'), false);
        assert.equal(await view.page.isVisible('#settings-overlay'), false);
        await view.close();
    });
});

test('the options panel stores each choice and shows it again after a restart', async () => {
    const view = await openPage(browser);
    const {page} = view;
    await page.click('#view-btn');
    await page.check('#pref-size-bars');
    await page.fill('#pref-big-size', '500');
    await page.check('#pref-level-totals');
    await page.fill('#pref-tape-min', '10');
    await page.fill('#pref-tape-large', '5000');
    await page.selectOption('#pref-tape-colour', 'aggressor');
    await page.uncheck('#pref-tape-hover');
    await page.reload();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'get_version'));
    const shown = await page.evaluate(() => ({
        bars: document.getElementById('pref-size-bars').checked,
        big: document.getElementById('pref-big-size').value,
        totals: document.getElementById('pref-level-totals').checked,
        min: document.getElementById('pref-tape-min').value,
        large: document.getElementById('pref-tape-large').value,
        colour: document.getElementById('pref-tape-colour').value,
        hover: document.getElementById('pref-tape-hover').checked,
    }));
    assert.deepEqual(shown, {
        bars: true, big: '500', totals: true, min: '10', large: '5000', colour: 'aggressor', hover: false,
    });
    // None of it reaches the backend's settings.
    assert.deepEqual((await view.calls()).filter((c) => !['get_state', 'get_version', 'set_chart', 'set_refresh'].includes(c.cmd)), []);
    await view.close();
});

test('stored preferences that make no sense fall back to the defaults', async () => {
    const view = await openWith({grouping: 0.3, bigSize: -5, tapeColour: 'rainbow', sizeBars: 'yes'});
    assert.equal(await view.page.inputValue('#group-select'), '0');
    assert.equal(await view.page.inputValue('#pref-big-size'), '');
    assert.equal(await view.page.inputValue('#pref-tape-colour'), 'tick');
    assert.equal(await view.page.isChecked('#pref-size-bars'), false);
    await view.close();
});

describe('refresh', () => {
    const refreshes = async (view) => (await view.calls('set_refresh')).map((c) => c.args.per_second);
    const startCases = [
        ['nothing stored: the full refresh', null, 10, false],
        ['the low refresh chosen earlier', {lowRefresh: true}, 5, true],
        ['a stored choice that makes no sense', {lowRefresh: 'yes'}, 10, false],
    ];
    for (const [name, stored, atStart, checked] of startCases) {
        test(`${name}: the window hears it at start and of each change`, async () => {
            const view = stored ? await openWith(stored) : await openPage(browser);
            const {page} = view;
            await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'set_refresh'));
            assert.deepEqual(await refreshes(view), [atStart]);
            await page.click('#view-btn');
            assert.equal(await page.isChecked('#pref-low-refresh'), checked);
            await page.setChecked('#pref-low-refresh', !checked);
            await page.setChecked('#pref-low-refresh', checked);
            assert.deepEqual(await refreshes(view), [atStart, checked ? 10 : 5, checked ? 5 : 10]);
            assert.deepEqual(view.consoleErrors, []);
            await view.close();
        });
    }

    test('the choice outlives a restart', async () => {
        const view = await openPage(browser);
        const {page} = view;
        await page.click('#view-btn');
        await page.check('#pref-low-refresh');
        await page.reload();
        await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'set_refresh'));
        assert.deepEqual(await refreshes(view), [5]);
        await view.close();
    });
});
