// The connection settings dialog: filled from get_settings, saved with save_settings.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {display, launchBrowser, openPage} from './harness.mjs';

let browser;

before(async () => {
    browser = await launchBrowser();
});
after(() => browser.close());

const SAVED = {
    remote: 'wss://relay.example.net/api/ws/l2',
    api_key: ' k3y with spaces ',
    protocol: 'quic-tunnel',
    quic_url: 'quic://relay.example.net:4433',
    tunnel_quic_url: 'quic://tunnel.example.net:4433',
    tunnel_ibkr_host: '10.1.2.3:4001',
};

const isOpen = (page) => page.isVisible('#settings-overlay');

async function fields(page) {
    return page.evaluate(() => Object.fromEntries([
        'settings-remote', 'settings-apikey', 'settings-protocol', 'settings-quic-url',
        'settings-tunnel-quic-url', 'settings-tunnel-host'
    ].map((id) => [id, document.getElementById(id).value])));
}

test('opening fills every field and focuses the key', async () => {
    const view = await openPage(browser, {results: {get_settings: SAVED}});
    const {page} = view;
    await page.click('#settings-btn');
    assert.equal(await isOpen(page), true);
    assert.deepEqual(await view.calls('get_settings'), [{cmd: 'get_settings', args: undefined}]);
    assert.deepEqual(await fields(page), {
        'settings-remote': SAVED.remote,
        'settings-apikey': SAVED.api_key,
        'settings-protocol': 'quic-tunnel',
        'settings-quic-url': SAVED.quic_url,
        'settings-tunnel-quic-url': SAVED.tunnel_quic_url,
        'settings-tunnel-host': SAVED.tunnel_ibkr_host,
    });
    assert.equal(await display(page, 'tunnel-fields'), 'block');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-apikey');
    assert.equal(await page.getAttribute('#settings-apikey', 'type'), 'password');
    await view.close();
});

test('save sends trimmed URLs and host, the key as typed, then closes', async () => {
    const view = await openPage(browser, {results: {get_settings: SAVED}});
    const {page} = view;
    await page.keyboard.press('Control+,');
    await page.fill('#settings-remote', '  wss://other.example.net/api/ws/l2  ');
    await page.fill('#settings-apikey', '  secret  ');
    await page.fill('#settings-quic-url', ' quic://q.example.net:4433');
    await page.fill('#settings-tunnel-quic-url', 'quic://t.example.net:4433 ');
    await page.fill('#settings-tunnel-host', ' 127.0.0.1:4002 ');
    await page.selectOption('#settings-protocol', 'ws');
    await page.click('#settings-save');
    assert.deepEqual((await view.calls('save_settings')).map((c) => c.args), [{
                         remote: 'wss://other.example.net/api/ws/l2',
                         apiKey: '  secret  ',
                         protocol: 'ws',
                         quicUrl: 'quic://q.example.net:4433',
                         tunnelQuicUrl: 'quic://t.example.net:4433',
                         tunnelIbkrHost: '127.0.0.1:4002',
                     }]);
    assert.equal(await isOpen(page), false);
    assert.equal(await page.isDisabled('#settings-save'), false);
    await view.close();
});

test('Save is disabled while the call runs', async () => {
    const view = await openPage(browser, {hold: ['save_settings']});
    const {page} = view;
    await page.click('#settings-btn');
    await page.click('#settings-save');
    assert.equal(await page.isDisabled('#settings-save'), true);
    await page.evaluate(() => window.__fake.settle('save_settings', true, null));
    assert.equal(await page.isDisabled('#settings-save'), false);
    assert.equal(await isOpen(page), false);
    await view.close();
});

test('a failed save alerts with the error and keeps the dialog open', async () => {
    const view = await openPage(browser, {errors: {save_settings: 'Permission denied'}});
    const {page} = view;
    const alerts = [];
    page.on('dialog', async (dialog) => {
        alerts.push([dialog.type(), dialog.message()]);
        await dialog.accept();
    });
    await page.click('#settings-btn');
    await page.fill('#settings-remote', 'wss://x.example.net');
    await page.click('#settings-save');
    await page.waitForFunction(() => !document.getElementById('settings-save').disabled);
    assert.deepEqual(alerts, [['alert', 'Failed to save settings: Permission denied']]);
    assert.equal(await isOpen(page), true);
    assert.equal(await page.inputValue('#settings-remote'), 'wss://x.example.net');
    await view.close();
});

test('an empty protocol selects QUIC; an unknown one selects nothing and saves empty', async () => {
    const view = await openPage(browser, {
        results: {get_settings: {...SAVED, protocol: ''}},
    });
    const {page} = view;
    await page.click('#settings-btn');
    assert.equal(await page.inputValue('#settings-protocol'), 'quic');
    assert.equal(await display(page, 'tunnel-fields'), 'none');
    await page.keyboard.press('Escape');

    await page.evaluate(() => {
        window.__fake.results.get_settings.protocol = 'direct';
    });
    await page.click('#settings-btn');
    assert.equal(
        await page.evaluate(() => document.getElementById('settings-protocol').selectedIndex), -1);
    await page.click('#settings-save');
    assert.equal((await view.calls('save_settings'))[0].args.protocol, '');
    await view.close();
});

test('choosing the tunnel protocol shows the tunnel fields, another hides them', async () => {
    const view = await openPage(browser);
    const {page} = view;
    await page.click('#settings-btn');
    assert.equal(await page.isVisible('#tunnel-fields'), false);
    await page.selectOption('#settings-protocol', 'quic-tunnel');
    assert.equal(await display(page, 'tunnel-fields'), 'block');
    assert.equal(await page.isVisible('#settings-tunnel-host'), true);
    await page.selectOption('#settings-protocol', 'ws');
    assert.equal(await display(page, 'tunnel-fields'), 'none');
    await view.close();
});

test('the eye button shows and hides the key', async () => {
    const view = await openPage(browser);
    const {page} = view;
    await page.click('#settings-btn');
    assert.equal(await page.getAttribute('#apikey-toggle', 'title'), 'Show/hide key');
    await page.click('#apikey-toggle');
    assert.equal(await page.getAttribute('#settings-apikey', 'type'), 'text');
    assert.equal(await page.getAttribute('#apikey-toggle', 'title'), 'Hide key');
    await page.click('#apikey-toggle');
    assert.equal(await page.getAttribute('#settings-apikey', 'type'), 'password');
    assert.equal(await page.getAttribute('#apikey-toggle', 'title'), 'Show key');
    await view.close();
});

test('Cancel, Escape and a click outside close; a click inside does not', async () => {
    const view = await openPage(browser);
    const {page} = view;
    const closers = [
        () => page.click('#settings-cancel'),
        () => page.keyboard.press('Escape'),
        () => page.mouse.click(5, 200),
    ];
    for (const close of closers) {
        await page.click('#settings-btn');
        await page.click('.modal-header');
        await page.click('.modal-body', {position: {x: 3, y: 3}});
        assert.equal(await isOpen(page), true);
        await close();
        assert.equal(await isOpen(page), false);
    }
    assert.deepEqual(await view.calls('save_settings'), []);
    await view.close();
});

test('a drag that ends outside the dialog does not close it', async () => {
    const view = await openPage(browser);
    const {page} = view;
    await page.click('#settings-btn');
    const box = await page.locator('#settings-remote').boundingBox();
    await page.mouse.move(box.x + 10, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(5, 200);
    await page.mouse.up();
    assert.equal(await isOpen(page), true);
    await view.close();
});

test('a failed get_settings is logged and the dialog opens anyway', async () => {
    const view = await openPage(browser, {errors: {get_settings: 'no settings'}});
    const {page} = view;
    await page.click('#settings-btn');
    assert.equal(await isOpen(page), true);
    assert.ok(view.consoleMessages.some(
        (m) => m.text.includes('get_settings failed:') && m.text.includes('no settings')));
    await view.close();
});

test('a key the keyring would not give out is shown as stored, not as no key', async () => {
    // [api_key, api_key_locked (undefined: not sent), placeholder shown]
    const cases = [
        ['', true, 'Stored key is locked in the keyring'],
        ['', false, ''],
        ['', undefined, ''],
        ['k3y', true, ''],
    ];
    for (const [key, locked, placeholder] of cases) {
        const settings = {...SAVED, api_key: key};
        if (locked !== undefined) {
            settings.api_key_locked = locked;
        }
        const view = await openPage(browser, {results: {get_settings: settings}});
        const {page} = view;
        await page.click('#settings-btn');
        assert.equal(await page.getAttribute('#settings-apikey', 'placeholder'), placeholder, String(locked));
        assert.equal(await page.inputValue('#settings-apikey'), key);
        await view.close();
    }
});
