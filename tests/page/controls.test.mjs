// The toolbar: connecting, the check boxes, and the status events that drive the toolbar and
// the bars.
import assert from 'node:assert/strict';
import {after, afterEach, before, beforeEach, describe, test} from 'node:test';

import {classes, defaultState, depthPayload, display, ladder, launchBrowser, level, openPage, text} from './harness.mjs';

let browser;

before(async () => {
    browser = await launchBrowser();
});
after(() => browser.close());

const blur = (page) => page.evaluate(() => document.activeElement.blur());

describe('connecting and disconnecting', () => {
    let view;
    beforeEach(async () => {
        view = await openPage(browser, {hold: ['connect', 'disconnect']});
    });
    afterEach(() => view.close());

    test('Enter sends the trimmed upper-case symbol and the slider depth', async () => {
        const {page} = view;
        await page.fill('#symbol-input', '  abat ');
        await page.press('#symbol-input', 'Enter');
        assert.deepEqual(
            await view.calls('connect'), [{cmd: 'connect', args: {symbol: 'ABAT', depth: 10}}]);
        assert.equal(await page.inputValue('#symbol-input'), 'ABAT');
        assert.equal(await text(page, 'status-text'), 'Connecting…');
        assert.equal(await page.isDisabled('#connect-btn'), true);
    });

    test('a blank symbol does nothing', async () => {
        await view.page.fill('#symbol-input', '   ');
        await view.page.press('#symbol-input', 'Enter');
        await view.page.click('#connect-btn');
        assert.deepEqual(await view.calls('connect'), []);
        assert.equal(await text(view.page, 'status-text'), 'Disconnected');
    });

    test('a failed connect shows the error and frees the button', async () => {
        const {page} = view;
        await page.fill('#symbol-input', 'abat');
        await page.click('#connect-btn');
        await page.evaluate(() => window.__fake.settle('connect', false, 'relay refused'));
        assert.equal(await text(page, 'status-text'), 'Error: relay refused');
        assert.equal(await page.isDisabled('#connect-btn'), false);
        assert.equal(await text(page, 'connect-btn'), 'Connect');
    });

    test('the button connects, then disconnects once the backend says connected', async () => {
        const {page} = view;
        await page.fill('#symbol-input', 'msft');
        await page.click('#connect-btn');
        await page.evaluate(() => window.__fake.settle('connect', true, null));
        // The command's answer changes nothing; the event does.
        assert.equal(await text(page, 'status-text'), 'Connecting…');
        assert.equal(await page.isDisabled('#connect-btn'), true);
        await view.emit(
            'connection-status',
            {connected: true, symbol: 'MSFT', ibkr_rows: 10, protocol: 'quic'});
        assert.equal(await text(page, 'status-text'), 'QUIC');
        assert.equal(await text(page, 'connect-btn'), 'Disconnect');
        assert.deepEqual(await classes(page, 'connect-btn'), ['connected']);
        assert.deepEqual(await classes(page, 'status-dot'), ['connected']);
        assert.equal(await page.isDisabled('#connect-btn'), false);

        await page.click('#connect-btn');
        assert.deepEqual(await view.calls('disconnect'), [{cmd: 'disconnect', args: undefined}]);
        assert.equal(await page.isDisabled('#connect-btn'), true);
        await page.evaluate(() => window.__fake.settle('disconnect', true, null));
        assert.equal(await page.isDisabled('#connect-btn'), false);
        await view.emit(
            'connection-status', {connected: false, symbol: 'MSFT', ibkr_rows: 10, protocol: null});
        assert.equal(await text(page, 'status-text'), 'Disconnected');
        assert.equal(await text(page, 'connect-btn'), 'Connect');
        assert.deepEqual(await classes(page, 'connect-btn'), []);
        assert.deepEqual(await classes(page, 'status-dot'), ['disconnected']);
        assert.equal((await view.calls('connect')).length, 1);
    });

    test('a failed disconnect shows the error and frees the button', async () => {
        const {page} = view;
        await view.emit(
            'connection-status', {connected: true, symbol: 'X', ibkr_rows: 10, protocol: 'ws'});
        await page.click('#connect-btn');
        await page.evaluate(() => window.__fake.settle('disconnect', false, 'stuck'));
        assert.equal(await text(page, 'status-text'), 'Error: stuck');
        assert.equal(await page.isDisabled('#connect-btn'), false);
    });

    test('a lost connection leaves the ladder as drawn', async () => {
        await view.emit('depth-update', depthPayload({bids: [level(10, [['A', 1]])]}));
        await view.emit(
            'connection-status', {connected: false, symbol: 'X', ibkr_rows: 10, protocol: null});
        assert.equal((await ladder(view.page)).length, 1);
    });
});

test('the status text names the transport', async () => {
    const view = await openPage(browser);
    const cases = [
        ['quic', 'QUIC'], ['quic-tunnel', 'Tunnel'], ['ws', 'WebSocket'], ['direct', 'IBKR'], ['other', 'WebSocket'],
        [null, 'WebSocket']
    ];
    for (const [protocol, want] of cases) {
        await view.emit(
            'connection-status', {connected: true, symbol: 'X', ibkr_rows: 10, protocol});
        assert.equal(await text(view.page, 'status-text'), want, String(protocol));
    }
    await view.close();
});

describe('check boxes', () => {
    let view;
    beforeEach(async () => {
        view = await openPage(browser);
    });
    afterEach(() => view.close());

    test('Stats hides and shows both bars and tells the backend', async () => {
        const {page} = view;
        await page.uncheck('#stats-checkbox');
        assert.equal(await display(page, 'stats-bar'), 'none');
        assert.equal(await display(page, 'volume-bar'), 'none');
        assert.equal(await page.isVisible('#stats-bar'), false);
        await page.check('#stats-checkbox');
        assert.equal(await display(page, 'stats-bar'), 'flex');
        assert.equal(await display(page, 'volume-bar'), 'flex');
        assert.deepEqual(
            (await view.calls('set_stats_visible')).map((c) => c.args),
            [{visible: false}, {visible: true}]);
    });

    test('AOT tells the backend', async () => {
        await view.page.check('#aot-checkbox');
        await view.page.uncheck('#aot-checkbox');
        assert.deepEqual(
            (await view.calls('set_always_on_top')).map((c) => c.args),
            [{enabled: true}, {enabled: false}]);
    });

    test('LULD tells the backend; unchecking hides the band', async () => {
        const {page} = view;
        await page.check('#luld-checkbox');
        await view.emit(
            'luld-update', {symbol: 'X', limit_up: 11.5, limit_down: 0.75, indicator: null});
        assert.equal(await display(page, 'luld-bar'), 'flex');
        assert.equal(await text(page, 'luld-up'), '11.50');
        assert.equal(await text(page, 'luld-down'), '0.7500');
        await page.uncheck('#luld-checkbox');
        assert.equal(await display(page, 'luld-bar'), 'none');
        assert.equal(await text(page, 'luld-up'), '--');
        assert.equal(await text(page, 'luld-down'), '--');
        assert.deepEqual(
            (await view.calls('set_luld_enabled')).map((c) => c.args),
            [{enabled: true}, {enabled: false}]);
    });

    test('calls whose answer is ignored leave no console error when they fail', async () => {
        const ignored = [
            'set_stats_visible', 'set_always_on_top', 'set_luld_enabled', 'set_depth',
            'close_window', 'set_chart', 'set_refresh'
        ];
        const failing =
            await openPage(browser, {errors: Object.fromEntries(ignored.map((c) => [c, 'x']))});
        const {page} = failing;
        await page.uncheck('#stats-checkbox');
        await page.check('#aot-checkbox');
        await page.check('#luld-checkbox');
        await blur(page);
        await page.keyboard.press('+');
        await page.keyboard.press('Control+w');
        // The depth call comes after the 300 ms pause on the real clock; only wait for it.
        await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'set_depth'));
        await page.evaluate(() => true);
        assert.deepEqual(
            (await failing.calls()).map((c) => c.cmd).slice(2).sort(), [...ignored].sort());
        assert.deepEqual(failing.consoleErrors, []);
        await failing.close();
    });
});

describe('status events', () => {
    let view;
    beforeEach(async () => {
        view = await openPage(browser);
    });
    afterEach(() => view.close());

    test('the LULD feed state drives the dot; its end hides the band', async () => {
        const {page} = view;
        await view.emit('luld-connection-status', {connected: true});
        assert.deepEqual(await classes(page, 'luld-dot'), ['connected', 'luld-dot']);
        await view.emit('luld-update', {symbol: 'X', limit_up: 2, limit_down: 1, indicator: null});
        assert.equal(await page.isVisible('#luld-bar'), true);
        await view.emit('luld-connection-status', {connected: false});
        assert.deepEqual(await classes(page, 'luld-dot'), ['disconnected', 'luld-dot']);
        assert.equal(await page.isVisible('#luld-bar'), false);
        assert.equal(await text(page, 'luld-up'), '--');
        assert.equal(await text(page, 'luld-down'), '--');
    });

    test('depth-status shows a text and hides again on an empty or missing one', async () => {
        const {page} = view;
        // [payload, visible, text]
        const steps = [
            ['Depth delayed', true, 'Depth delayed'],
            ['', false, ''],
            ['Gap detected', true, 'Gap detected'],
            [null, false, ''],
        ];
        for (const [payload, visible, want] of steps) {
            await view.emit('depth-status', payload);
            assert.equal(await page.isVisible('#depth-status-bar'), visible, String(payload));
            assert.deepEqual(await classes(page, 'depth-status-bar'), visible ? [] : ['hidden']);
            assert.equal(await text(page, 'depth-status-bar'), want);
        }
    });

    test('company-info joins name, industry and category', async () => {
        const cases = [
            [{long_name: 'Acme Corp', industry: '', category: ''}, 'Acme Corp'],
            [{long_name: 'Acme Corp', industry: 'Tech', category: ''}, 'Acme Corp | Tech / '],
            [
                {long_name: 'Acme Corp', industry: '', category: 'Software'},
                'Acme Corp |  / Software'
            ],
            [
                {long_name: 'Acme Corp', industry: 'Tech', category: 'Software'},
                'Acme Corp | Tech / Software'
            ],
        ];
        for (const [payload, want] of cases) {
            await view.emit('company-info', payload);
            assert.equal(await text(view.page, 'company-info'), want);
        }
    });
});

test('a connected start shows the symbol until the first status event', async () => {
    const view = await openPage(
        browser, {state: defaultState({symbol: 'ABAT', connected: true}), fixedTime: true});
    assert.equal(await text(view.page, 'status-text'), 'ABAT');
    await view.emit(
        'connection-status',
        {connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'quic-tunnel'});
    assert.equal(await text(view.page, 'status-text'), 'Tunnel');
    await view.close();
});
