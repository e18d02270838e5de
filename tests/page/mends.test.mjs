// Faults a trader met in use: stale data under a new symbol, a redraw stopped by one bad
// number, depth keys typed into text fields, unreadable colours, and the small ones.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {classes, defaultState, depthPayload, ladder, launchBrowser, level, openPage, tape, text} from './harness.mjs';

let browser;

before(async () => {
    browser = await launchBrowser();
});
after(() => browser.close());

const CONNECTED = {connected: true, symbol: 'AAPL', ibkr_rows: 10, protocol: 'quic'};

function aaplBook() {
    return depthPayload({
        bids: [level(248.5, [['NSDQ', 300]])],
        asks: [level(248.51, [['ARCA', 200]])],
        best_bid: 248.5,
        best_ask: 248.51,
        spread: 0.01,
        update_count: 77,
        pressure: 2,
    });
}

describe('a symbol switch', () => {
    test('shows nothing of the old symbol once the new session is connected', async () => {
        const view = await openPage(browser, {
            state: defaultState({symbol: 'AAPL', connected: true}),
            hold: ['connect'],
        });
        const {page} = view;
        await view.emit('depth-update', aaplBook());
        await view.emit('trade-update', {time: 't1', price: 248.5, size: 100, exchange: 'A'});
        await view.emit('depth-status', 'AAPL depth delayed');

        await page.click('#symbol-input');
        await page.keyboard.type('tsla');
        await page.keyboard.press('Enter');
        // The old session's last events, after the click and before the new session.
        await view.emit('depth-update', aaplBook());
        await view.emit('trade-update', {time: 't2', price: 250, size: 100, exchange: 'A'});
        await view.emit('depth-status', 'AAPL depth delayed');
        assert.deepEqual(await tape(page), []);

        await view.emit('connection-status', {...CONNECTED, symbol: 'TSLA'});
        assert.deepEqual(await ladder(page), []);
        assert.deepEqual(
            await Promise.all(['tob-bid', 'tob-ask', 'tob-spread', 'stat-pressure'].map(
                (id) => text(page, id))),
            ['--', '--', '--', '--']);
        assert.equal(await text(page, 'spread-display'), 'Spread: --');
        assert.equal(await page.isVisible('#depth-status-bar'), false);

        // The first print of the new symbol is flat, whatever the old symbol last traded at.
        await view.emit('trade-update', {time: 't3', price: 180, size: 100, exchange: 'A'});
        assert.deepEqual((await tape(page)).map((r) => [r.cells[0], r.cls]), [['t3', 'tas-flat']]);
        await page.evaluate(() => window.__fake.settle('connect', true, null));
        await view.close();
    });

    test('a failed connect lets the running feed draw again', async () => {
        const view = await openPage(browser, {errors: {connect: 'refused'}});
        await view.page.fill('#symbol-input', 'x');
        await view.page.press('#symbol-input', 'Enter');
        await view.emit('depth-update', aaplBook());
        assert.equal((await ladder(view.page)).length, 1);
        await view.close();
    });
});

test('a number that was not finite shows as dashes and the rest is drawn', async () => {
    const view = await openPage(browser);
    const {page} = view;
    await view.emit('depth-update', depthPayload({
                        bids: [level(null, [['A', 5]]), level(9.99, [['B', 7]])],
                        asks: [level(10.01, [['C', 3]])],
                        best_bid: null,
                        best_ask: 10.01,
                        spread: null,
                        update_count: 9,
                        pressure: null,
                        pressure_z: null,
                        cum100: null,
                        cum20: 0.7,
                        cum5: null,
                        vwap: null,
                    }));
    assert.deepEqual((await ladder(page)).map((r) => r.cells), [
        ['5', 'A', '--', '│', '10.01', 'C', '3'],
        ['7', 'B', '9.99', '│', '', '', ''],
    ]);
    assert.equal(await text(page, 'tob-bid'), '--');
    assert.equal(await text(page, 'tob-ask'), '10.01');
    assert.equal(await text(page, 'update-count'), 'Updates: 9');
    assert.equal(await text(page, 'stat-pressure'), '--');
    assert.equal(await text(page, 'stat-cum100'), '--');
    assert.equal(await text(page, 'stat-cum20'), '+0.7');
    await view.emit('luld-update', {symbol: 'X', limit_up: null, limit_down: 9.5, indicator: null});
    assert.equal(await text(page, 'luld-up'), '--');
    await view.emit('trade-update', {time: 't', price: null, size: 1, exchange: 'A'});
    assert.deepEqual((await tape(page)).map((r) => r.cells[1]), ['--']);
    assert.deepEqual(view.consoleErrors, []);
    await view.close();
});

describe('keys typed into text fields', () => {
    // [how the field is reached, field selector]
    const fields = [
        ['settings', '#settings-remote'],
        ['settings', '#settings-apikey'],
        ['settings', '#settings-quic-url'],
        ['view', '#pref-big-size'],
    ];
    for (const [where, selector] of fields) {
        test(`stay in ${selector}`, async () => {
            const view = await openPage(browser, {clock: true});
            const {page} = view;
            await page.click(where === 'settings' ? '#settings-btn' : '#view-btn');
            await page.focus(selector);
            const typed = selector === '#pref-big-size' ? '5-' : 'wss://a-b/?api_key=abc+=-';
            await page.keyboard.type(typed);
            await page.clock.runFor(1000);
            assert.equal(await text(page, 'depth-value'), '10');
            assert.deepEqual(await view.calls('set_depth'), []);
            if (selector !== '#pref-big-size') {
                assert.equal(await page.inputValue(selector), typed);
            }
            await view.close();
        });
    }
});

// WCAG 2 contrast of every text the ladder and the tape draw, from the computed styles: the
// background is the first opaque one up the tree with the translucent ones above it blended in.
function contrastOf(selector) {
    const parse = (c) => {
        const m = c.match(/rgba?\(([^)]+)\)/);
        const [r, g, b, a] = m[1].split(',').map(Number);
        return [r, g, b, a === undefined ? 1 : a];
    };
    const blend = (top, under) => top.slice(0, 3).map((c, i) => c * top[3] + under[i] * (1 - top[3]));
    const background = (el) => {
        const layers = [];
        for (let e = el; e; e = e.parentElement) {
            const style = getComputedStyle(e);
            const bg = parse(style.backgroundColor);
            const image = style.backgroundImage;
            const bar = image.startsWith('linear-gradient') ? parse(image) : null;
            if (bar) {
                layers.push(bar);
            }
            if (bg[3] > 0) {
                layers.push(bg);
            }
            if (bg[3] === 1) {
                break;
            }
        }
        let colour = [0, 0, 0];
        for (const layer of layers.reverse()) {
            colour = blend(layer, colour);
        }
        return colour;
    };
    const luminance = (rgb) => {
        const lin = rgb.map((c) => {
            c /= 255;
            return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
    };
    return [...document.querySelectorAll(selector)].filter((el) => el.textContent.trim()).map((el) => {
        const bg = background(el);
        const fg = blend(parse(getComputedStyle(el).color), bg);
        const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
        return {
            text: el.textContent,
            where: (el.closest('tr') || el).className + ' ' + el.className,
            ratio: Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100,
        };
    });
}

describe('contrast', () => {
    const prefsCases = [
        ['the default look', {}],
        ['size bars and highlights', {sizeBars: true, bigSize: 400, levelTotals: true}],
        ['aggressor colours', {tapeColour: 'aggressor', tapeLargeSize: 200}],
    ];
    for (const [name, prefs] of prefsCases) {
        test(`every ladder and tape text reaches 4.5:1 with ${name}`, async () => {
            const view = await openPage(browser);
            const {page} = view;
            await page.evaluate((p) => {
                localStorage.setItem('ostrane.display', JSON.stringify(p));
            }, prefs);
            await page.reload();
            await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'get_version'));
            await view.emit('connection-status', CONNECTED);
            const bids = [];
            const asks = [];
            for (let i = 0; i < 6; i++) {
                bids.push(level(20 - i * 0.01, [['NSDQ', 100 * (i + 1)], ['', 500]]));
                asks.push(level(20.01 + i * 0.01, [['ARCA', 50 * (i + 1)]]));
            }
            await view.emit('depth-update', depthPayload({
                                bids, asks, best_bid: 20, best_ask: 20.01, spread: 0.01,
                                pressure: 0.5, pressure_z: -2, cum100: 1, cum20: -1, upticks: 9,
                            }));
            for (const p of [20, 20.01, 19.99, 19.99, 20.02, 20.005]) {
                await view.emit('trade-update', {time: '09:30:00', price: p, size: 300, exchange: 'NSDQ'});
            }
            const all = await page.evaluate(contrastOf,
                '#book-body td:not(:nth-child(4)), #tas-body td, #tob-area span, .stat-value, ' +
                '.stat-label, #footer span, #status-text, #company-info, .view-row');
            const low = all.filter((c) => c.ratio < 4.5);
            assert.deepEqual(low, []);
            assert.ok(all.length > 60, String(all.length));
            await view.close();
        });
    }
});

describe('small ones', () => {
    test('a click into the symbol box selects it, so typing replaces the symbol', async () => {
        const view = await openPage(browser, {state: defaultState({symbol: 'AAPL', connected: true})});
        await view.page.click('#symbol-input', {position: {x: 30, y: 10}});
        await view.page.keyboard.type('tsla');
        assert.equal(await view.page.inputValue('#symbol-input'), 'tsla');
        await view.close();
    });

    test('after Enter the focus leaves the box and + steps the depth', async () => {
        const view = await openPage(browser, {hold: ['connect']});
        await view.page.fill('#symbol-input', 'abat');
        await view.page.press('#symbol-input', 'Enter');
        await view.page.keyboard.press('+');
        assert.equal(await text(view.page, 'depth-value'), '11');
        assert.equal(await view.page.inputValue('#symbol-input'), 'ABAT');
        await view.close();
    });

    test('the key field is hidden again at every opening of the dialog', async () => {
        const view = await openPage(browser);
        const {page} = view;
        await page.click('#settings-btn');
        await page.click('#apikey-toggle');
        assert.equal(await page.getAttribute('#settings-apikey', 'type'), 'text');
        await page.keyboard.press('Escape');
        await page.click('#settings-btn');
        assert.equal(await page.getAttribute('#settings-apikey', 'type'), 'password');
        await view.close();
    });

    test('the icons are drawn, not emoji', async () => {
        const view = await openPage(browser);
        const icons = await view.page.evaluate(() => ['apikey-toggle', 'view-btn'].map((id) => {
            const el = document.getElementById(id);
            return [el.textContent.trim(), el.querySelectorAll('svg').length];
        }));
        assert.deepEqual(icons, [['', 1], ['', 1]]);
        await view.close();
    });

    // [viewport, toolbar rows, statistics rows]
    const sizes = [[{width: 760, height: 450}, 1, 1], [{width: 500, height: 300}, 2, 3]];
    for (const [viewport, toolbarRows, statsRows] of sizes) {
        test(`at ${viewport.width} x ${viewport.height} nothing is cut and the bars keep their rows`,
             async () => {
                 const view = await openPage(browser, {viewport});
                 const bids = [];
                 for (let i = 0; i < 5; i++) {
                     bids.push(level(248.5 - i, [['NSDQ', 12300], ['EDGX', 45000]]));
                 }
                 await view.emit('depth-update', depthPayload({
                                     bids, asks: bids, best_bid: 248.5, best_ask: 248.51,
                                     spread: 0.01, pressure: 1.23, pressure_z: -1.5, cum100: 2.2,
                                     cum20: -0.7, cum5: 0.1, upticks: 18, downticks: 13,
                                     total_volume: 1234567, vwap: 248.35,
                                 }));
                 const m = await view.page.evaluate(() => {
                     // Items on one row overlap vertically; a row starts below the last one.
                     const rows = (id) => {
                         const boxes = [...document.getElementById(id).children]
                                           .map((c) => c.getBoundingClientRect())
                                           .filter((b) => b.height > 0)
                                           .sort((a, b) => a.top - b.top);
                         let count = 0;
                         let bottom = -Infinity;
                         for (const b of boxes) {
                             if (b.top >= bottom - 1) {
                                 count++;
                                 bottom = b.bottom;
                             } else {
                                 bottom = Math.max(bottom, b.bottom);
                             }
                         }
                         return count;
                     };
                     const cut = [...document.querySelectorAll(
                                      '#book-body td, .stat-value, #tob-area span, #toolbar > *')]
                                     .filter((c) => c.scrollWidth > c.clientWidth)
                                     .map((c) => c.id || c.textContent);
                     const outside = [...document.querySelectorAll('#toolbar > *')].filter(
                         (c) => c.getBoundingClientRect().right > window.innerWidth);
                     return {toolbar: rows('toolbar'), stats: rows('stats-bar'), cut, outside: outside.length};
                 });
                 assert.deepEqual(m, {toolbar: toolbarRows, stats: statsRows, cut: [], outside: 0});
                 await view.close();
             });
    }
});
