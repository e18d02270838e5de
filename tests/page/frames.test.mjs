// Depth updates are drawn once per animation frame, the newest only; everything else that
// arrives in between acts on the newest book at once and reaches the screen in arrival order.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {depthPayload, ladder, launchBrowser, level, openPage, tape, text} from './harness.mjs';

let browser;

before(async () => {
    browser = await launchBrowser();
});
after(() => browser.close());

// Delivers the events in one task of the page, so that no frame falls between them.
function burst(page, events) {
    return page.evaluate((list) => {
        for (const [event, payload] of list) {
            window.__fake.emit(event, payload);
        }
    }, events);
}

function book(price, size, fields = {}) {
    return depthPayload({
        bids: [level(price, [['A', size]])],
        asks: [level(price + 0.01, [['B', size]])],
        best_bid: price,
        best_ask: price + 0.01,
        spread: 0.01,
        ...fields,
    });
}

describe('one draw per frame', () => {
    test(
        'of several updates before a frame the newest is drawn, with every value it carries',
        async () => {
            const view = await openPage(browser);
            const {page} = view;
            await burst(page, [
                ['depth-update', book(10, 1, {update_count: 1, total_volume: 45600, vwap: 12.3})],
                ['depth-update', book(11, 2, {update_count: 2, pressure: 2})],
                ['depth-update', book(12, 3, {update_count: 3, total_volume: 0, vwap: 0})],
            ]);
            await view.nextFrame();
            assert.deepEqual((await ladder(page)).map((r) => r.cells), [
                ['3', 'A', '12.00', '│', '12.01', 'B', '3'],
            ]);
            assert.equal(await text(page, 'update-count'), 'Updates: 3');
            assert.equal(await text(page, 'tob-bid'), '12.00');
            assert.equal(await text(page, 'stat-pressure'), '1.00');
            // Shown only when positive: the skipped update's values are the newest there are.
            assert.equal(await text(page, 'stat-vol'), '46K');
            assert.equal(await text(page, 'stat-vwap'), '12.30');
            await view.close();
        });

    test(
        'a print before the frame is judged against the book that arrived, drawn or not',
        async () => {
            const view = await openPage(browser);
            const {page} = view;
            await page.evaluate(
                () => localStorage.setItem('ostrane.display', '{"tapeColour":"aggressor"}'));
            await page.reload();
            await page.waitForFunction(
                () => window.__fake.calls.some((c) => c.cmd === 'get_version'));
            await view.emit('depth-update', book(10, 1));
            await burst(page, [
                ['depth-update', book(20, 1)],
                ['trade-update', {time: 't', price: 20.01, size: 5, exchange: 'X'}],
            ]);
            const [row] = await tape(page);
            assert.equal(row.cls, 'tas-flat tas-buy');
            await view.close();
        });
});

describe('an update waiting for its frame', () => {
    const levels = [];
    for (let i = 0; i < 12; i++) {
        levels.push(level(50 - i, [['A', 1]]));
    }
    const shown = (n) => levels.slice(0, n).map((l) => l.price.toFixed(2));

    // Runs in the page: the update and what follows it in one task, before any frame.
    function arriveThen([payload, then]) {
        window.__fake.emit('depth-update', payload);
        if (then === 'depth key') {
            document.activeElement.blur();
            document.dispatchEvent(new KeyboardEvent('keydown', {key: '+'}));
        } else if (then === 'new session') {
            window.__fake.emit('connection-status', {connected: true, protocol: 'quic'});
        } else if (then === 'connect') {
            document.getElementById('symbol-input').value = 'MSFT';
            document.getElementById('connect-btn').click();
        }
    }

    // [what follows the update, prices on the ladder once the frames have passed]
    const cases = [
        // Drawn, then redrawn from the same book cut to the slider's new depth.
        ['depth key', shown(11)],
        // A new session: nothing of the one before may come back.
        ['new session', []],
        // The statistics are reset; the ladder keeps the last book until the session reports.
        ['connect', shown(12)],
    ];
    for (const [then, prices] of cases) {
        test(`${then}: drawn in arrival order`, async () => {
            const view = await openPage(browser, {hold: ['connect']});
            const {page} = view;
            await page.evaluate(
                arriveThen, [depthPayload({bids: levels, pressure: 2, total_volume: 5000}), then]);
            await view.nextFrame();
            await view.nextFrame();
            assert.deepEqual((await ladder(page)).map((r) => r.cells[2]), prices);
            const stats = [await text(page, 'stat-pressure'), await text(page, 'stat-vol')];
            assert.deepEqual(stats, then === 'depth key' ? ['2.00', '5K'] : ['--', '--']);
            await view.close();
        });
    }
});

// A value written again as it stands still replaces the text node and costs the window a
// repaint of the box: an update that repeats what is shown changes nothing in the document.
test('an update that repeats what is shown leaves the document untouched', async () => {
    const view = await openPage(browser);
    const {page} = view;
    const updates = [
        ['depth-update', book(10, 1, {update_count: 7, total_volume: 45600, vwap: 12.3})],
        ['luld-update', {symbol: 'X', limit_up: 11.5, limit_down: 8.5, indicator: null}],
    ];
    await burst(page, updates);
    await view.nextFrame();
    await page.evaluate(() => {
        window.__mutations = [];
        new MutationObserver((records) => {
            for (const r of records) {
                window.__mutations.push(`${r.type} ${r.target.id || r.target.parentNode?.id}`);
            }
        }).observe(document.body,
                   {subtree: true, childList: true, characterData: true, attributes: true});
    });
    await burst(page, updates);
    await view.nextFrame();
    await view.nextFrame();
    assert.deepEqual(await page.evaluate(() => window.__mutations), []);
    assert.equal(await text(page, 'stat-vwap'), '12.30');
    assert.equal(await text(page, 'luld-up'), '11.50');
    await view.close();
});
