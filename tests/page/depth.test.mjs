// The depth slider and keys with their debounced command, and the keyboard table.
import assert from 'node:assert/strict';
import {after, afterEach, before, beforeEach, describe, test} from 'node:test';

import {depthPayload, ladder, launchBrowser, level, openPage, text} from './harness.mjs';

let browser;

before(async () => {
    browser = await launchBrowser();
});
after(() => browser.close());

const blur = (page) => page.evaluate(() => document.activeElement.blur());

describe('depth', () => {
    let view;
    beforeEach(async () => {
        view = await openPage(browser, {clock: true});
        const levels = [];
        for (let i = 0; i < 40; i++) {
            levels.push(level(100 - i, [['A', 1]]));
        }
        await view.emit('depth-update', depthPayload({bids: levels, asks: levels}));
    });
    afterEach(() => view.close());

    test('the slider redraws at once and calls set_depth once per 300 ms pause', async () => {
        const {page} = view;
        await page.focus('#depth-slider');
        for (let i = 0; i < 5; i++) {
            await page.keyboard.press('ArrowRight');
            await page.clock.runFor(100);
        }
        assert.equal(await text(page, 'depth-value'), '15');
        assert.equal((await ladder(page)).length, 15);
        await page.clock.runFor(199);
        assert.deepEqual(await view.calls('set_depth'), []);
        await page.clock.runFor(1);
        assert.deepEqual(await view.calls('set_depth'), [{cmd: 'set_depth', args: {depth: 15}}]);

        await page.keyboard.press('ArrowLeft');
        await page.clock.runFor(1000);
        assert.deepEqual((await view.calls('set_depth')).map((c) => c.args.depth), [15, 14]);
    });

    test('depth keys step by one within 10-50, with the same debounce', async () => {
        const {page} = view;
        await blur(page);
        // [key, depth shown after it]
        const steps = [['-', '10'], ['+', '11'], ['=', '12'], ['Control+=', '13'], ['-', '12']];
        for (const [key, want] of steps) {
            await page.keyboard.press(key);
            assert.equal(await text(page, 'depth-value'), want, key);
        }
        assert.equal(await page.inputValue('#depth-slider'), '12');
        assert.equal((await ladder(page)).length, 12);
        await page.clock.runFor(300);
        assert.deepEqual(await view.calls('set_depth'), [{cmd: 'set_depth', args: {depth: 12}}]);
    });

    test('a key at the limit changes nothing and sends nothing', async () => {
        const {page} = view;
        await blur(page);
        await page.keyboard.press('-');
        await page.clock.runFor(1000);
        assert.deepEqual(await view.calls('set_depth'), []);
        await page.evaluate(() => {
            document.getElementById('depth-slider').value = '50';
        });
        await page.keyboard.press('+');
        await page.clock.runFor(1000);
        assert.deepEqual(await view.calls('set_depth'), []);
    });

    test('in the symbol box + and - are typed, not steps', async () => {
        const {page} = view;
        await page.focus('#symbol-input');
        await page.keyboard.type('A+=-');
        await page.clock.runFor(1000);
        assert.equal(await page.inputValue('#symbol-input'), 'A+=-');
        assert.equal(await text(page, 'depth-value'), '10');
        assert.deepEqual(await view.calls('set_depth'), []);
    });

    test('connect sends the depth the slider shows', async () => {
        const {page} = view;
        await blur(page);
        for (let i = 0; i < 3; i++) {
            await page.keyboard.press('+');
        }
        await page.fill('#symbol-input', 'abat');
        await page.press('#symbol-input', 'Enter');
        assert.deepEqual((await view.calls('connect'))[0].args, {symbol: 'ABAT', depth: 13});
    });
});

describe('keyboard', () => {
    let view;
    beforeEach(async () => {
        view = await openPage(browser);
    });
    afterEach(() => view.close());

    const dialogOpen = (page) => page.isVisible('#settings-overlay');

    test(
        'Escape opens the settings dialog and closes it again, also from the symbol box',
        async () => {
            const {page} = view;
            assert.equal(await page.evaluate(() => document.activeElement.id), 'symbol-input');
            await page.keyboard.press('Escape');
            assert.equal(await dialogOpen(page), true);
            await page.keyboard.press('Escape');
            assert.equal(await dialogOpen(page), false);
            await blur(page);
            await page.keyboard.press('Escape');
            assert.equal(await dialogOpen(page), true);
            assert.equal((await view.calls('get_settings')).length, 2);
        });

    test('Ctrl+, opens the dialog from anywhere and keeps it open', async () => {
        const {page} = view;
        await page.keyboard.press('Control+,');
        assert.equal(await dialogOpen(page), true);
        await page.keyboard.press('Control+,');
        assert.equal(await dialogOpen(page), true);
    });

    test('Ctrl+W closes the window once, from the symbol box or elsewhere', async () => {
        const {page} = view;
        await page.keyboard.press('Control+w');
        assert.deepEqual(
            await view.calls('close_window'), [{cmd: 'close_window', args: undefined}]);
        await blur(page);
        await page.keyboard.press('Control+w');
        assert.equal((await view.calls('close_window')).length, 2);
    });

});
