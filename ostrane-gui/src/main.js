// The viewer page: draws what the backend sends and forwards what the user does.
//
// The window shell injects the bridge `window.__OSTRANE__` before this script runs:
//   invoke(cmd, args)      -> Promise of the command's JSON result; rejected with its error text
//   listen(event, handler) -> handler({ payload }) for every backend event of that name
//
// The backend is the source of truth: the page asks it for the state once, at load, and
// otherwise only reacts to events. Between events the DOM itself is the state.
'use strict';

const bridge = window.__OSTRANE__;
const invoke = (cmd, args) => bridge.invoke(cmd, args);
const listen = (event, handler) => bridge.listen(event, handler);

let connected = false;
let lastTradePrice = null;
let lastBids = [];
let lastAsks = [];
let depthDebounceTimer = null;

const MAX_TAS_ROWS = 200;
const NUM_PRICE_COLORS = 6;
const DEPTH_DEBOUNCE_MS = 300;

const byId = (id) => document.getElementById(id);

const symbolInput = byId('symbol-input');
const connectBtn = byId('connect-btn');
const statusDot = byId('status-dot');
const statusText = byId('status-text');
const depthSlider = byId('depth-slider');
const depthValue = byId('depth-value');
const statsCheckbox = byId('stats-checkbox');
const aotCheckbox = byId('aot-checkbox');
const luldCheckbox = byId('luld-checkbox');
const luldDot = byId('luld-dot');
const settingsBtn = byId('settings-btn');

const settingsOverlay = byId('settings-overlay');
const settingsRemote = byId('settings-remote');
const settingsApiKey = byId('settings-apikey');
const apiKeyToggle = byId('apikey-toggle');
const settingsProtocol = byId('settings-protocol');
const settingsQuicUrl = byId('settings-quic-url');
const tunnelFields = byId('tunnel-fields');
const settingsTunnelQuicUrl = byId('settings-tunnel-quic-url');
const settingsTunnelHost = byId('settings-tunnel-host');
const settingsSave = byId('settings-save');
const settingsCancel = byId('settings-cancel');

const depthStatusBar = byId('depth-status-bar');
const companyInfo = byId('company-info');
const statsBar = byId('stats-bar');
const volumeBar = byId('volume-bar');
const statPressure = byId('stat-pressure');
const statZscore = byId('stat-zscore');
const statCum100 = byId('stat-cum100');
const statCum20 = byId('stat-cum20');
const statCum5 = byId('stat-cum5');
const statTicks = byId('stat-ticks');
const statVol = byId('stat-vol');
const statVwap = byId('stat-vwap');

const tobBid = byId('tob-bid');
const tobSpread = byId('tob-spread');
const tobAsk = byId('tob-ask');
const luldBar = byId('luld-bar');
const luldUp = byId('luld-up');
const luldDown = byId('luld-down');
const bookBody = byId('book-body');
const tasBody = byId('tas-body');

const spreadDisplay = byId('spread-display');
const updateCount = byId('update-count');
const versionBadge = byId('version-badge');

// Calls whose outcome the page does not show; without a handler a rejection would surface as
// an uncaught error in the console.
function fire(cmd, args) { invoke(cmd, args).catch(() => {}); }

// ---- Formatting ----

function fmtPrice(p) { return p >= 1 ? p.toFixed(2) : p.toFixed(4); }

function fmtVolume(v) {
    if (v >= 1000000) {
        return (v / 1000000).toFixed(1) + 'M';
    }
    if (v >= 1000) {
        return (v / 1000).toFixed(0) + 'K';
    }
    return v.toFixed(0);
}

function signed(v, digits) { return (v >= 0 ? '+' : '') + v.toFixed(digits); }

function td(row, text, cls) {
    const cell = document.createElement('td');
    cell.textContent = text;
    if (cls) {
        cell.className = cls;
    }
    row.appendChild(cell);
}

// ---- Ladder ----

function exchangeName(pair) { return pair ? pair[0] || 'L1' : ''; }

function exchangeSize(pair) { return pair ? String(pair[1]) : ''; }

// The ladder's rows come from two sets that take turns: while one set is on screen, the next
// update is written into the other, off-screen, and swapped in with one replacement, so the
// page re-lays out once per update however many rows there are. Reusing the rows instead of
// creating some 1,600 elements per update halves the cost of a draw and leaves no garbage.
const rowSets = [[], []];
let nextRowSet = 0;
const LADDER_CELL_CLASSES = ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'];

function newLadderRow() {
    const row = document.createElement('tr');
    for (const cls of LADDER_CELL_CLASSES) {
        td(row, '', cls);
        row.lastChild.appendChild(document.createTextNode(''));
    }
    row.cells[3].firstChild.data = '│';
    return row;
}

function renderBook(bids, asks) {
    bids = bids || [];
    asks = asks || [];
    const set = rowSets[nextRowSet];
    nextRowSet ^= 1;
    const rows = document.createDocumentFragment();
    let used = 0;
    const levels = Math.max(bids.length, asks.length);
    for (let i = 0; i < levels; i++) {
        const bid = bids[i];
        const ask = asks[i];
        const bidPairs = (bid && bid.exchanges) || [];
        const askPairs = (ask && ask.exchanges) || [];
        const subRows = Math.max(bidPairs.length, askPairs.length, 1);
        const colorClass = 'price-color-' + (i % NUM_PRICE_COLORS);
        for (let s = 0; s < subRows; s++) {
            if (used === set.length) {
                set.push(newLadderRow());
            }
            const row = set[used++];
            row.className = colorClass;
            const cells = row.cells;
            cells[0].firstChild.data = exchangeSize(bidPairs[s]);
            cells[1].firstChild.data = exchangeName(bidPairs[s]);
            cells[2].firstChild.data = bid && s === 0 ? fmtPrice(bid.price) : '';
            cells[4].firstChild.data = ask && s === 0 ? fmtPrice(ask.price) : '';
            cells[5].firstChild.data = exchangeName(askPairs[s]);
            cells[6].firstChild.data = exchangeSize(askPairs[s]);
            rows.appendChild(row);
        }
    }
    bookBody.replaceChildren(rows);
}

// ---- Statistics ----

function setStat(el, text, bull, bear) {
    el.textContent = text;
    el.className = bull ? 'stat-value stat-bull' : bear ? 'stat-value stat-bear' : 'stat-value';
}

function setCum(el, v) { setStat(el, signed(v, 1), v > 0.5, v < -0.5); }

function updateStats(d) {
    setStat(statPressure, d.pressure.toFixed(2), d.pressure > 1.05, d.pressure < 0.95);
    const z = d.pressure_z;
    if (z === null || z === undefined) {
        setStat(statZscore, '--', false, false);
    } else {
        setStat(statZscore, signed(z, 2), z > 1, z < -1);
    }
    setCum(statCum100, d.cum100);
    setCum(statCum20, d.cum20);
    setCum(statCum5, d.cum5);
    const up = d.upticks;
    const down = d.downticks;
    setStat(statTicks, '↑' + up + ' ↓' + down, up > down + 2, down > up + 2);
    if (d.total_volume > 0) {
        statVol.textContent = fmtVolume(d.total_volume);
    }
    if (d.vwap > 0) {
        statVwap.textContent = fmtPrice(d.vwap);
    }
}

function resetStats() {
    const all = [statPressure, statZscore, statCum100, statCum20, statCum5, statTicks];
    for (const el of all.concat([statVol, statVwap])) {
        setStat(el, '--', false, false);
    }
}

function setStatsVisible(visible) {
    const display = visible ? 'flex' : 'none';
    statsBar.style.display = display;
    volumeBar.style.display = display;
}

// ---- Time and sales ----

function renderTrade(trade) {
    let cls = 'tas-flat';
    if (lastTradePrice !== null && trade.price !== lastTradePrice) {
        cls = trade.price > lastTradePrice ? 'tas-up' : 'tas-down';
    }
    lastTradePrice = trade.price;

    const row = document.createElement('tr');
    row.className = cls;
    td(row, trade.time, '');
    td(row, fmtPrice(trade.price), cls);
    td(row, String(trade.size), cls);
    td(row, trade.exchange || '', '');
    tasBody.insertBefore(row, tasBody.firstChild);
    while (tasBody.childElementCount > MAX_TAS_ROWS) {
        tasBody.lastElementChild.remove();
    }
}

// ---- Toolbar ----

function showCompanyInfo(info) {
    let text = info.long_name || '';
    if (info.industry || info.category) {
        text += ' | ' + (info.industry || '') + ' / ' + (info.category || '');
    }
    companyInfo.textContent = text;
}

function protocolLabel(protocol) {
    if (protocol === 'quic') {
        return 'QUIC';
    }
    if (protocol === 'quic-tunnel') {
        return 'Tunnel';
    }
    return 'WebSocket';
}

function showConnected(symbolOrLabel) {
    connected = true;
    statusDot.className = 'connected';
    statusText.textContent = symbolOrLabel;
    connectBtn.textContent = 'Disconnect';
    connectBtn.className = 'connected';
}

function showDisconnected() {
    connected = false;
    statusDot.className = 'disconnected';
    statusText.textContent = 'Disconnected';
    connectBtn.textContent = 'Connect';
    connectBtn.className = '';
}

function connect() {
    const symbol = symbolInput.value.trim().toUpperCase();
    if (!symbol) {
        return;
    }
    symbolInput.value = symbol;
    statusText.textContent = 'Connecting…';
    connectBtn.disabled = true;
    lastTradePrice = null;
    tasBody.replaceChildren();
    resetStats();
    invoke('connect', {symbol, depth: parseInt(depthSlider.value, 10)}).catch((err) => {
        statusText.textContent = 'Error: ' + err;
        connectBtn.disabled = false;
    });
}

async function disconnect() {
    connectBtn.disabled = true;
    try {
        await invoke('disconnect');
    } catch (err) {
        statusText.textContent = 'Error: ' + err;
    }
    connectBtn.disabled = false;
}

function hideLuld() {
    luldBar.style.display = 'none';
    luldUp.textContent = '--';
    luldDown.textContent = '--';
}

// ---- Depth ----

// Redraws at the new depth at once; the backend hears of it only once the user pauses.
function applyDepth(depth) {
    depthValue.textContent = String(depth);
    renderBook(lastBids.slice(0, depth), lastAsks.slice(0, depth));
    clearTimeout(depthDebounceTimer);
    depthDebounceTimer = setTimeout(() => {
        depthDebounceTimer = null;
        fire('set_depth', {depth});
    }, DEPTH_DEBOUNCE_MS);
}

function stepDepth(delta) {
    const current = parseInt(depthSlider.value, 10);
    const min = parseInt(depthSlider.min, 10);
    const max = parseInt(depthSlider.max, 10);
    const next = Math.min(max, Math.max(min, current + delta));
    if (next === current) {
        return;
    }
    depthSlider.value = String(next);
    applyDepth(next);
}

// ---- Settings dialog ----

function settingsOpen() { return !settingsOverlay.classList.contains('hidden'); }

function showTunnelFields(protocol) {
    tunnelFields.style.display = protocol === 'quic-tunnel' ? 'block' : 'none';
}

async function openSettings() {
    try {
        const s = await invoke('get_settings');
        settingsRemote.value = s.remote || '';
        settingsApiKey.value = s.api_key || '';
        settingsProtocol.value = s.protocol || 'quic';
        settingsQuicUrl.value = s.quic_url || '';
        settingsTunnelQuicUrl.value = s.tunnel_quic_url || '';
        settingsTunnelHost.value = s.tunnel_ibkr_host || '';
        showTunnelFields(s.protocol || 'quic');
    } catch (err) {
        console.error('get_settings failed:', err);
    }
    settingsOverlay.classList.remove('hidden');
    settingsApiKey.focus();
}

function closeSettings() { settingsOverlay.classList.add('hidden'); }

async function saveSettings() {
    settingsSave.disabled = true;
    try {
        await invoke('save_settings', {
            remote: settingsRemote.value.trim(),
            apiKey: settingsApiKey.value,
            protocol: settingsProtocol.value,
            quicUrl: settingsQuicUrl.value.trim(),
            tunnelQuicUrl: settingsTunnelQuicUrl.value.trim(),
            tunnelIbkrHost: settingsTunnelHost.value.trim(),
        });
        closeSettings();
    } catch (err) {
        alert('Failed to save settings: ' + err);
    }
    settingsSave.disabled = false;
}

// ---- Wiring ----

connectBtn.addEventListener('click', () => {
    if (connected) {
        disconnect();
    } else {
        connect();
    }
});

function isCloseKey(e) { return e.ctrlKey && (e.key === 'w' || e.key === 'W'); }

symbolInput.addEventListener('keydown', (e) => {
    if (isCloseKey(e)) {
        e.preventDefault();
        fire('close_window');
    } else if (e.key === 'Enter') {
        connect();
    }
});

document.addEventListener('keydown', (e) => {
    if (e.ctrlKey && e.key === ',') {
        e.preventDefault();
        openSettings();
    } else if (e.key === 'Escape') {
        if (settingsOpen()) {
            closeSettings();
        } else {
            openSettings();
        }
    } else if (document.activeElement === symbolInput) {
        // Typed characters belong to the symbol; its own handler covers Enter and Ctrl+W.
    } else if (e.key === '+' || e.key === '=') {
        stepDepth(1);
    } else if (e.key === '-') {
        stepDepth(-1);
    } else if (isCloseKey(e)) {
        e.preventDefault();
        fire('close_window');
    }
});

depthSlider.addEventListener('input', () => applyDepth(parseInt(depthSlider.value, 10)));

statsCheckbox.addEventListener('change', () => {
    setStatsVisible(statsCheckbox.checked);
    fire('set_stats_visible', {visible: statsCheckbox.checked});
});

aotCheckbox.addEventListener('change', () => {
    fire('set_always_on_top', {enabled: aotCheckbox.checked});
});

luldCheckbox.addEventListener('change', () => {
    fire('set_luld_enabled', {enabled: luldCheckbox.checked});
    if (!luldCheckbox.checked) {
        hideLuld();
    }
});

settingsBtn.addEventListener('click', () => openSettings());
settingsCancel.addEventListener('click', closeSettings);
settingsSave.addEventListener('click', saveSettings);
settingsProtocol.addEventListener('change', () => showTunnelFields(settingsProtocol.value));

apiKeyToggle.addEventListener('click', () => {
    const reveal = settingsApiKey.type === 'password';
    settingsApiKey.type = reveal ? 'text' : 'password';
    apiKeyToggle.title = reveal ? 'Hide key' : 'Show key';
});

// Only a click that also began on the dimmed area closes the dialog: a text selection dragged
// out of a field and released outside must not throw away what was typed.
let overlayPressed = false;
settingsOverlay.addEventListener('mousedown', (e) => {
    overlayPressed = e.target === settingsOverlay;
});
settingsOverlay.addEventListener('click', (e) => {
    if (e.target === settingsOverlay && overlayPressed) {
        closeSettings();
    }
    overlayPressed = false;
});

listen('depth-update', ({payload: d}) => {
    lastBids = d.bids || [];
    lastAsks = d.asks || [];
    renderBook(lastBids, lastAsks);
    tobBid.textContent = d.best_bid != null ? fmtPrice(d.best_bid) : '--';
    tobAsk.textContent = d.best_ask != null ? fmtPrice(d.best_ask) : '--';
    tobSpread.textContent = d.spread != null ? d.spread.toFixed(4) : '--';
    updateCount.textContent = 'Updates: ' + d.update_count;
    spreadDisplay.textContent = d.spread != null ? 'Spread: $' + fmtPrice(d.spread) : 'Spread: --';
    updateStats(d);
});

listen('connection-status', ({payload}) => {
    if (payload.connected) {
        showConnected(protocolLabel(payload.protocol));
    } else {
        showDisconnected();
    }
    connectBtn.disabled = false;
});

listen('company-info', ({payload}) => showCompanyInfo(payload));

listen('trade-update', ({payload}) => renderTrade(payload));

listen('luld-connection-status', ({payload}) => {
    luldDot.className = 'luld-dot ' + (payload.connected ? 'connected' : 'disconnected');
    if (!payload.connected) {
        hideLuld();
    }
});

listen('luld-update', ({payload}) => {
    luldUp.textContent = fmtPrice(payload.limit_up);
    luldDown.textContent = fmtPrice(payload.limit_down);
    luldBar.style.display = 'flex';
});

listen('depth-status', ({payload}) => {
    if (payload) {
        depthStatusBar.textContent = payload;
        depthStatusBar.classList.remove('hidden');
    } else {
        depthStatusBar.classList.add('hidden');
        depthStatusBar.textContent = '';
    }
});

// ---- Start ----

async function init() {
    try {
        const state = await invoke('get_state');
        if (state.symbol) {
            symbolInput.value = state.symbol;
        }
        // The slider holds itself within 10-50; the number beside it tells the backend's value.
        depthSlider.value = String(state.depth);
        depthValue.textContent = String(state.depth);
        if (state.connected) {
            showConnected(state.symbol || 'Connected');
        }
        if (state.company_info) {
            showCompanyInfo(state.company_info);
        }
        statsCheckbox.checked = state.stats_visible;
        setStatsVisible(state.stats_visible);
        aotCheckbox.checked = state.always_on_top;
    } catch (err) {
        console.error('init failed:', err);
    }
    if (!connected) {
        symbolInput.focus();
    }
}

init();

// The version badge is filled here rather than by an inline script, so that the page's
// policy needs no script hash.
invoke('get_version').then((version) => {
    versionBadge.textContent = 'v' + version;
}, () => {});
