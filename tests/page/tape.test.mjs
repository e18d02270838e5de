// The time-and-sales tape: colours against the previous trade, newest on top, 200 rows at most.
import assert from 'node:assert/strict';
import {after, afterEach, before, beforeEach, test} from 'node:test';

import {launchBrowser, openPage, tape} from './harness.mjs';

let browser;
let view;

before(async () => {
    browser = await launchBrowser();
});
after(() => browser.close());
beforeEach(async () => {
    view = await openPage(browser);
});
afterEach(() => view.close());

function trade(price, overrides = {}) {
    return {time: '09:30:01.250', price, size: 100, exchange: 'NSDQ', ...overrides};
}

test('each trade is coloured against the one before; the first is flat', async () => {
    const prices = [10, 10, 10.01, 10.005, 10.005, 0.5];
    for (const p of prices) {
        await view.emit('trade-update', trade(p));
    }
    const rows = (await tape(view.page)).reverse();
    assert.deepEqual(
        rows.map((r) => r.cls),
        ['tas-flat', 'tas-flat', 'tas-up', 'tas-down', 'tas-flat', 'tas-down']);
    for (const r of rows) {
        assert.deepEqual(r.cellClasses, ['', r.cls, r.cls, '']);
    }
});

test('the newest trade is on top with time, price, size and exchange', async () => {
    await view.emit('trade-update', trade(12.3, {time: '09:30:00', size: 5, exchange: 'ARCA'}));
    await view.emit('trade-update', trade(0.5, {time: '09:30:01', size: 7, exchange: ''}));
    assert.deepEqual((await tape(view.page)).map((r) => r.cells), [
        ['09:30:01', '0.5000', '7', ''],
        ['09:30:00', '12.30', '5', 'ARCA'],
    ]);
});

test('the 201st trade pushes the oldest out', async () => {
    await view.page.evaluate(() => {
        for (let i = 1; i <= 201; i++) {
            window.__fake.emit('trade-update', {time: 't' + i, price: 10, size: i, exchange: 'X'});
        }
    });
    const rows = await tape(view.page);
    assert.equal(rows.length, 200);
    assert.equal(rows[0].cells[0], 't201');
    assert.equal(rows[199].cells[0], 't2');
});

test('connecting empties the tape and the next trade is flat again', async () => {
    await view.emit('trade-update', trade(10));
    await view.emit('trade-update', trade(11));
    await view.page.fill('#symbol-input', 'ABAT');
    await view.page.press('#symbol-input', 'Enter');
    assert.equal((await tape(view.page)).length, 0);
    await view.emit('trade-update', trade(12));
    assert.deepEqual((await tape(view.page)).map((r) => r.cls), ['tas-flat']);
});

test('a disconnection leaves the tape as it was', async () => {
    await view.emit('trade-update', trade(10));
    await view.emit('trade-update', trade(9));
    await view.emit(
        'connection-status', {connected: false, symbol: 'ABAT', ibkr_rows: 10, protocol: null});
    assert.deepEqual((await tape(view.page)).map((r) => r.cls), ['tas-down', 'tas-flat']);
});

test('up and down rows are tinted and their price and size in light shades of the side colours', async () => {
    for (const p of [10, 11, 10]) {
        await view.emit('trade-update', trade(p));
    }
    const styles =
        await view.page.evaluate(() => [...document.querySelectorAll('#tas-body tr')].map((tr) => {
            const price = getComputedStyle(tr.cells[1]);
            return [tr.className, price.color, price.backgroundColor];
        }));
    assert.deepEqual(styles, [
        ['tas-down', 'rgb(255, 168, 168)', 'rgba(220, 50, 50, 0.4)'],
        ['tas-up', 'rgb(154, 245, 191)', 'rgba(0, 200, 80, 0.4)'],
        ['tas-flat', 'rgb(236, 236, 236)', 'rgba(0, 0, 0, 0)'],
    ]);
});
