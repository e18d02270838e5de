// The ladder, the best bid/ask line, the footer and the statistics as a "depth-update" draws them.
// Every update redraws all of these, so one page serves the whole file.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {classes, depthPayload, ladder, launchBrowser, level, openPage, text,} from './harness.mjs';

let browser;
let view;

before(async () => {
    browser = await launchBrowser();
    view = await openPage(browser);
});
after(() => browser.close());

describe('ladder rows', () => {
    test(
        'a level takes as many rows as its longer exchange list; prices only on the first',
        async () => {
            await view.emit('depth-update', depthPayload({
                                bids: [level(12.3, [['NSDQ', 300], ['ARCA', 200], ['BATS', 100]])],
                                asks: [level(12.31, [['EDGX', 400]])],
                            }));
            assert.deepEqual((await ladder(view.page)).map((r) => r.cells), [
                ['300', 'NSDQ', '12.30', '│', '12.31', 'EDGX', '400'],
                ['200', 'ARCA', '', '│', '', '', ''],
                ['100', 'BATS', '', '│', '', '', ''],
            ]);
        });

    test('cells carry the side classes; exchange and separator cells none', async () => {
        await view.emit('depth-update', depthPayload({
                            bids: [level(5, [['A', 1]])],
                            asks: [level(6, [['B', 2]])],
                        }));
        const [row] = await ladder(view.page);
        assert.deepEqual(
            row.cellClasses, ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size']);
    });

    test('an exchange with an empty name shows as L1', async () => {
        await view.emit('depth-update', depthPayload({
                            bids: [level(10, [['', 500], ['IEX', 5]])],
                            asks: [level(10.01, [['', 700]])],
                        }));
        const rows = (await ladder(view.page)).map((r) => r.cells);
        assert.deepEqual(rows[0], ['500', 'L1', '10.00', '│', '10.01', 'L1', '700']);
        assert.deepEqual(rows[1], ['5', 'IEX', '', '│', '', '', '']);
    });

    test('a level without exchange pairs still takes one row with its price', async () => {
        await view.emit('depth-update', depthPayload({
                            bids: [level(10, [])],
                            asks: [],
                        }));
        assert.deepEqual(
            (await ladder(view.page)).map((r) => r.cells), [['', '', '10.00', '│', '', '', '']]);
    });

    test('one side longer than the other leaves the short side empty below', async () => {
        await view.emit('depth-update', depthPayload({
                            bids: [level(10, [['A', 1]]), level(9.99, [['B', 2]])],
                            asks: [level(10.01, [['C', 3]])],
                        }));
        assert.deepEqual((await ladder(view.page)).map((r) => r.cells), [
            ['1', 'A', '10.00', '│', '10.01', 'C', '3'],
            ['2', 'B', '9.99', '│', '', '', ''],
        ]);
    });

    test('level colours repeat every six levels and are shared by all sub-rows', async () => {
        const bids = [];
        for (let i = 0; i < 8; i++) {
            bids.push(level(100 - i, [['X', 1], ['Y', 2]]));
        }
        await view.emit('depth-update', depthPayload({bids}));
        const rows = await ladder(view.page);
        assert.equal(rows.length, 16);
        assert.deepEqual(
            rows.map((r) => r.cls),
            [0, 1, 2, 3, 4, 5, 0, 1].flatMap((c) => ['price-color-' + c, 'price-color-' + c]));
    });

    test('each update replaces the whole ladder', async () => {
        const many = [];
        for (let i = 0; i < 30; i++) {
            many.push(level(50 - i * 0.01, [['A', i + 1]]));
        }
        await view.emit('depth-update', depthPayload({bids: many, asks: many}));
        assert.equal((await ladder(view.page)).length, 30);
        await view.emit('depth-update', depthPayload({bids: many.slice(0, 2)}));
        assert.equal((await ladder(view.page)).length, 2);
        await view.emit('depth-update', depthPayload());
        assert.equal((await ladder(view.page)).length, 0);
    });

    test('rows drawn by earlier updates leave nothing behind', async () => {
        const full = [];
        for (let i = 0; i < 6; i++) {
            full.push(level(20 - i, [['A', 1], ['B', 2]]));
        }
        for (let n = 0; n < 3; n++) {
            await view.emit('depth-update', depthPayload({bids: full, asks: full}));
        }
        await view.emit('depth-update', depthPayload({bids: [level(7, [])]}));
        await view.emit('depth-update', depthPayload({bids: [level(7, [])]}));
        const rows = await ladder(view.page);
        assert.deepEqual(rows.map((r) => r.cells), [['', '', '7.00', '│', '', '', '']]);
        assert.deepEqual(rows.map((r) => r.cls), ['price-color-0']);
        assert.deepEqual(
            rows[0].cellClasses, ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size']);
    });

    test('the ladder is drawn as it came, not cut to the slider', async () => {
        const many = [];
        for (let i = 0; i < 25; i++) {
            many.push(level(50 - i * 0.01, [['A', 1]]));
        }
        await view.emit('depth-update', depthPayload({bids: many}));
        assert.equal(await view.page.inputValue('#depth-slider'), '10');
        assert.equal((await ladder(view.page)).length, 25);
    });
});

describe('formatting', () => {
    const prices = [
        [0.5, '0.5000'],
        [12.3, '12.30'],
        [1, '1.00'],
        [0.99999, '1.0000'],
        [0.01, '0.0100'],
        [0.12346, '0.1235'],
        [1234.567, '1234.57'],
        [0, '0.0000'],
    ];
    test('fmtPrice', async () => {
        for (const [p, want] of prices) {
            assert.equal(await view.page.evaluate((x) => fmtPrice(x), p), want, `price ${p}`);
        }
    });

    const volumes = [
        [1234567, '1.2M'],
        [1000000, '1.0M'],
        [45600, '46K'],
        [999999, '1000K'],
        [1000, '1K'],
        [999, '999'],
        [0, '0'],
    ];
    test('fmtVolume', async () => {
        for (const [v, want] of volumes) {
            assert.equal(await view.page.evaluate((x) => fmtVolume(x), v), want, `volume ${v}`);
        }
    });
});

describe('best bid/ask line and footer', () => {
    test('prices, spread and update count', async () => {
        await view.emit('depth-update', depthPayload({
                            best_bid: 12.3,
                            best_ask: 12.31,
                            spread: 0.01,
                            update_count: 4321,
                        }));
        assert.equal(await text(view.page, 'tob-bid'), '12.30');
        assert.equal(await text(view.page, 'tob-ask'), '12.31');
        assert.equal(await text(view.page, 'tob-spread'), '0.0100');
        assert.equal(await text(view.page, 'spread-display'), 'Spread: $0.0100');
        assert.equal(await text(view.page, 'update-count'), 'Updates: 4321');
    });

    test('a spread of 1 or more uses two decimals in the footer, four in the line', async () => {
        await view.emit('depth-update', depthPayload({best_bid: 10, best_ask: 11.5, spread: 1.5}));
        assert.equal(await text(view.page, 'tob-spread'), '1.5000');
        assert.equal(await text(view.page, 'spread-display'), 'Spread: $1.50');
    });

    test('missing sides show dashes', async () => {
        await view.emit(
            'depth-update', depthPayload({best_bid: 0.5, best_ask: 0.51, spread: 0.01}));
        await view.emit('depth-update', depthPayload({best_bid: 0.5}));
        assert.equal(await text(view.page, 'tob-bid'), '0.5000');
        assert.equal(await text(view.page, 'tob-ask'), '--');
        assert.equal(await text(view.page, 'tob-spread'), '--');
        assert.equal(await text(view.page, 'spread-display'), 'Spread: --');
    });
});

describe('statistics', () => {
    // [field values, element, text, expected extra class or null]
    const cases = [
        [{pressure: 1.05}, 'stat-pressure', '1.05', null],
        [{pressure: 1.0501}, 'stat-pressure', '1.05', 'stat-bull'],
        [{pressure: 0.95}, 'stat-pressure', '0.95', null],
        [{pressure: 0.9499}, 'stat-pressure', '0.95', 'stat-bear'],
        [{pressure: 3}, 'stat-pressure', '3.00', 'stat-bull'],
        [{pressure_z: 0}, 'stat-zscore', '+0.00', null],
        [{pressure_z: 1}, 'stat-zscore', '+1.00', null],
        [{pressure_z: 1.01}, 'stat-zscore', '+1.01', 'stat-bull'],
        [{pressure_z: -1}, 'stat-zscore', '-1.00', null],
        [{pressure_z: -2.5}, 'stat-zscore', '-2.50', 'stat-bear'],
        [{pressure_z: null}, 'stat-zscore', '--', null],
        [{cum100: 0.5}, 'stat-cum100', '+0.5', null],
        [{cum100: 0.51}, 'stat-cum100', '+0.5', 'stat-bull'],
        [{cum20: -0.5}, 'stat-cum20', '-0.5', null],
        [{cum20: -0.51}, 'stat-cum20', '-0.5', 'stat-bear'],
        [{cum5: 0}, 'stat-cum5', '+0.0', null],
        [{cum5: 2.25}, 'stat-cum5', '+2.3', 'stat-bull'],
        [{upticks: 8, downticks: 6}, 'stat-ticks', '↑8 ↓6', null],
        [{upticks: 8, downticks: 5}, 'stat-ticks', '↑8 ↓5', 'stat-bull'],
        [{upticks: 5, downticks: 8}, 'stat-ticks', '↑5 ↓8', 'stat-bear'],
        [{upticks: 6, downticks: 8}, 'stat-ticks', '↑6 ↓8', null],
        [{total_volume: 1234567}, 'stat-vol', '1.2M', null],
        [{vwap: 12.3456}, 'stat-vwap', '12.35', null],
        [{vwap: 0.5}, 'stat-vwap', '0.5000', null],
    ];
    for (const [fields, id, want, extra] of cases) {
        test(`${id} for ${JSON.stringify(fields)}`, async () => {
            await view.emit('depth-update', depthPayload(fields));
            assert.equal(await text(view.page, id), want);
            assert.deepEqual(
                await classes(view.page, id),
                extra ? ['stat-value', extra].sort() : ['stat-value']);
        });
    }

    test('a class from an earlier update is dropped when the value turns neutral', async () => {
        await view.emit('depth-update', depthPayload({pressure: 2, cum5: -3}));
        await view.emit('depth-update', depthPayload({pressure: 1, cum5: 0}));
        assert.deepEqual(await classes(view.page, 'stat-pressure'), ['stat-value']);
        assert.deepEqual(await classes(view.page, 'stat-cum5'), ['stat-value']);
    });

    test('volume and VWAP keep their last value when a later update carries zero', async () => {
        await view.emit('depth-update', depthPayload({total_volume: 45600, vwap: 12.3}));
        await view.emit('depth-update', depthPayload({total_volume: 0, vwap: 0}));
        assert.equal(await text(view.page, 'stat-vol'), '46K');
        assert.equal(await text(view.page, 'stat-vwap'), '12.30');
    });

    test('connecting resets all eight statistics to dashes', async () => {
        const view = await openPage(browser);
        await view.emit('depth-update', depthPayload({
                            pressure: 2,
                            pressure_z: 3,
                            cum100: 1,
                            cum20: 1,
                            cum5: 1,
                            upticks: 9,
                            total_volume: 5000,
                            vwap: 10,
                        }));
        await view.page.fill('#symbol-input', 'abc');
        await view.page.press('#symbol-input', 'Enter');
        for (const id
                 of ['stat-pressure', 'stat-zscore', 'stat-cum100', 'stat-cum20', 'stat-cum5',
                     'stat-ticks', 'stat-vol', 'stat-vwap']) {
            assert.equal(await text(view.page, id), '--', id);
            assert.deepEqual(await classes(view.page, id), ['stat-value'], id);
        }
        await view.close();
    });
});
