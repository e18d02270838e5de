// The viewer page: draws what the backend sends and forwards what the user does.
//
// The window shell injects the bridge `window.__OSTRANE__` before this script runs:
//   invoke(cmd, args)      -> Promise of the command's JSON result; rejected with its error text
//   listen(event, handler) -> handler({ payload }) for every backend event of that name
//
// The backend is the source of truth for the market and the connection: the page asks it for
// the state once, at load, and otherwise only reacts to events. Display preferences that the
// backend does not know of (grouping, size bars, tape options) live in the page's own storage.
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
// A connected feed that has sent nothing for this long is shown as stale.
const STALE_AFTER_MS = 3000;

// Set from a connect click until the new session reports itself: trades, depth and status texts
// arriving in between still come from the session being replaced.
let awaitingSession = false;
// Best prices of the last book drawn, to tell which side a print took.
let bestBid = null;
let bestAsk = null;

const byId = (id) => document.getElementById(id);

const symbolInput = byId('symbol-input');
const connectBtn = byId('connect-btn');
const statusDot = byId('status-dot');
const statusText = byId('status-text');
const depthSlider = byId('depth-slider');
const depthValue = byId('depth-value');
const groupSelect = byId('group-select');
const statsCheckbox = byId('stats-checkbox');
const aotCheckbox = byId('aot-checkbox');
const luldCheckbox = byId('luld-checkbox');
const luldDot = byId('luld-dot');
const chartCheckbox = byId('chart-checkbox');
const prefLowRefresh = byId('pref-low-refresh');
const recordBtn = byId('record-btn');
const viewBtn = byId('view-btn');
const settingsBtn = byId('settings-btn');

const viewPanel = byId('view-panel');
const prefSizeBars = byId('pref-size-bars');
const prefBigSize = byId('pref-big-size');
const prefLevelTotals = byId('pref-level-totals');
const prefTapeMin = byId('pref-tape-min');
const prefTapeLarge = byId('pref-tape-large');
const prefTapeColour = byId('pref-tape-colour');
const prefTapeHover = byId('pref-tape-hover');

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
const bookSide = byId('book-side');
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
const bookTable = byId('book-table');
const bookBody = byId('book-body');
const tasScroll = byId('tas-scroll');
const tasBody = byId('tas-body');
const tasNew = byId('tas-new');

const chartPanel = byId('chart-panel');
const chartCanvas = byId('chart-canvas');
const chartWindowButtons = [...document.querySelectorAll('#chart-windows .chart-window')];

const spreadDisplay = byId('spread-display');
const updateCount = byId('update-count');
const recordStatus = byId('record-status');
const versionBadge = byId('version-badge');

// Calls whose outcome the page does not show; without a handler a rejection would surface as
// an uncaught error in the console.
function fire(cmd, args) { invoke(cmd, args).catch(() => {}); }

// ---- Display preferences ----

// Kept in the page's storage rather than the settings file: they change nothing the backend
// does, and the settings file's keys are shared with other tools.
const PREFS_KEY = 'ostrane.display';
const GROUPINGS = [0, 0.01, 0.05, 0.1, 0.25, 1];
const DEFAULT_PREFS = {
    grouping: 0,
    sizeBars: false,
    bigSize: 0,
    levelTotals: false,
    tapeMinSize: 0,
    tapeLargeSize: 0,
    tapeColour: 'tick',
    tapeHoverPause: true,
    chart: false,
    chartWindow: 60,
    // The window shows the page what changed 5 times a second instead of the book's 10.
    lowRefresh: false,
};

function cleanPrefs(raw) {
    const p = {...DEFAULT_PREFS};
    if (!raw || typeof raw !== 'object') {
        return p;
    }
    const count = (v) => (Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);
    if (GROUPINGS.includes(raw.grouping)) {
        p.grouping = raw.grouping;
    }
    for (const key of ['sizeBars', 'levelTotals', 'tapeHoverPause', 'chart', 'lowRefresh']) {
        if (typeof raw[key] === 'boolean') {
            p[key] = raw[key];
        }
    }
    p.bigSize = count(raw.bigSize);
    p.tapeMinSize = count(raw.tapeMinSize);
    p.tapeLargeSize = count(raw.tapeLargeSize);
    if (raw.tapeColour === 'aggressor') {
        p.tapeColour = 'aggressor';
    }
    if (OstraneChart.WINDOWS_S.includes(raw.chartWindow)) {
        p.chartWindow = raw.chartWindow;
    }
    return p;
}

// Storage may be refused (an opaque origin, a full disk); the page then works with defaults.
function loadPrefs() {
    try {
        return cleanPrefs(JSON.parse(window.localStorage.getItem(PREFS_KEY)));
    } catch {
        return cleanPrefs(null);
    }
}

function savePrefs() {
    try {
        window.localStorage.setItem(PREFS_KEY, JSON.stringify(prefs));
    } catch {
        // Kept for this run only.
    }
}

let prefs = loadPrefs();

// ---- Formatting ----

const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);

// Numbers that were not finite arrive as null; they show as dashes instead of stopping a draw.
function fmtPrice(p) {
    if (!isNumber(p)) {
        return '--';
    }
    return p >= 1 ? p.toFixed(2) : p.toFixed(4);
}

function fmtVolume(v) {
    if (!isNumber(v)) {
        return '--';
    }
    if (v >= 1000000) {
        return (v / 1000000).toFixed(1) + 'M';
    }
    if (v >= 1000) {
        return (v / 1000).toFixed(0) + 'K';
    }
    return v.toFixed(0);
}

function fmtFixed(v, digits) { return isNumber(v) ? v.toFixed(digits) : '--'; }

function signed(v, digits) {
    if (!isNumber(v)) {
        return '--';
    }
    return (v >= 0 ? '+' : '') + v.toFixed(digits);
}

function fmtSize(v) { return v === null || v === undefined ? '--' : String(v); }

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

function exchangeSize(pair) { return pair ? fmtSize(pair[1]) : ''; }

function levelTotal(level) {
    if (!level) {
        return 0;
    }
    if (isNumber(level.total_size)) {
        return level.total_size;
    }
    return (level.exchanges || []).reduce((a, pair) => a + (isNumber(pair[1]) ? pair[1] : 0), 0);
}

// Groups levels (best first) into buckets of `step`: bids round down and asks up, so a group's
// price is never better than any order in it. Sizes are summed per exchange within a group.
function groupLevels(levels, step, roundDown) {
    const unit = Math.round(step * 10000);
    const groups = [];
    let current = null;
    for (const level of levels) {
        if (!level) {
            continue;
        }
        let key = null;
        if (isNumber(level.price)) {
            const ticks = Math.round(level.price * 10000);
            key = (roundDown ? Math.floor(ticks / unit) : Math.ceil(ticks / unit)) * unit;
        }
        if (!current || key === null || current.key !== key) {
            current = {key, price: key === null ? null : key / 10000, total_size: 0, exchanges: []};
            current.byName = new Map();
            groups.push(current);
        }
        current.total_size += levelTotal(level);
        for (const [name, size] of level.exchanges || []) {
            const pair = current.byName.get(name);
            if (pair) {
                pair[1] += size;
            } else {
                const fresh = [name, size];
                current.byName.set(name, fresh);
                current.exchanges.push(fresh);
            }
        }
    }
    return groups;
}

// The ladder's rows stay in the document and are rewritten in place: a cell's text or a row's
// class is written only when it differs from what is shown, and rows are added or removed only
// at the end. A busy book then costs the texts that changed, not a rebuilt table.
const LADDER_CELL_CLASSES = ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'];
const ladderRows = [];

function newLadderRow() {
    const row = document.createElement('tr');
    for (const cls of LADDER_CELL_CLASSES) {
        td(row, '', cls);
        row.lastChild.appendChild(document.createTextNode(''));
    }
    row.cells[3].firstChild.data = '│';
    row.shown = {cls: '', text: ['', '', '', '│', '', '', ''], cellCls: [...LADDER_CELL_CLASSES]};
    row.bars = ['', ''];
    return row;
}

function setText(row, k, text) {
    if (row.shown.text[k] !== text) {
        row.shown.text[k] = text;
        row.cells[k].firstChild.data = text;
    }
}

function setCellClass(row, k, cls) {
    if (row.shown.cellCls[k] !== cls) {
        row.shown.cellCls[k] = cls;
        row.cells[k].className = cls;
    }
}

function setBar(row, side, size, maxSize) {
    const pct = maxSize > 0 && isNumber(size) && size > 0 ?
        Math.max(1, Math.round(size * 100 / maxSize)) + '% 100%' :
        '0% 100%';
    if (row.bars[side] !== pct) {
        row.bars[side] = pct;
        row.cells[side === 0 ? 0 : 6].style.backgroundSize = pct;
    }
}

function rowAt(index) {
    if (index === ladderRows.length) {
        const row = newLadderRow();
        ladderRows.push(row);
        bookBody.appendChild(row);
    }
    return ladderRows[index];
}

function writeLadderRow(row, cls, bidSize, bidName, bidPrice, askPrice, askName, askSize) {
    if (row.shown.cls !== cls) {
        row.shown.cls = cls;
        row.className = cls;
    }
    setText(row, 0, bidSize);
    setText(row, 1, bidName);
    setText(row, 2, bidPrice);
    setText(row, 4, askPrice);
    setText(row, 5, askName);
    setText(row, 6, askSize);
}

function markSizes(row, bidSize, askSize, maxSize) {
    const big = prefs.bigSize;
    setCellClass(row, 0, big > 0 && bidSize >= big ? 'bid-size size-big' : 'bid-size');
    setCellClass(row, 6, big > 0 && askSize >= big ? 'ask-size size-big' : 'ask-size');
    if (prefs.sizeBars) {
        setBar(row, 0, bidSize, maxSize);
        setBar(row, 1, askSize, maxSize);
    }
}

function largestSize(levels, totals) {
    let largest = 0;
    for (const level of levels) {
        if (totals) {
            largest = Math.max(largest, levelTotal(level));
        }
        for (const pair of (level && level.exchanges) || []) {
            if (isNumber(pair[1]) && pair[1] > largest) {
                largest = pair[1];
            }
        }
    }
    return largest;
}

function renderBook(bids, asks) {
    bids = Array.isArray(bids) ? bids : [];
    asks = Array.isArray(asks) ? asks : [];
    if (prefs.grouping) {
        bids = groupLevels(bids, prefs.grouping, true);
        asks = groupLevels(asks, prefs.grouping, false);
    }
    const totals = prefs.levelTotals;
    const maxSize = prefs.sizeBars || prefs.bigSize ?
        Math.max(largestSize(bids, totals), largestSize(asks, totals)) :
        0;
    let used = 0;
    const levels = Math.max(bids.length, asks.length);
    for (let i = 0; i < levels; i++) {
        const bid = bids[i];
        const ask = asks[i];
        const bidPairs = (bid && bid.exchanges) || [];
        const askPairs = (ask && ask.exchanges) || [];
        const subRows = Math.max(bidPairs.length, askPairs.length, 1);
        const colorClass = 'price-color-' + (i % NUM_PRICE_COLORS);
        if (totals) {
            const row = rowAt(used++);
            const bidTotal = bid ? levelTotal(bid) : null;
            const askTotal = ask ? levelTotal(ask) : null;
            writeLadderRow(
                row, colorClass + ' level-total', bid ? String(bidTotal) : '', bid ? 'Σ' : '', '',
                '', ask ? 'Σ' : '', ask ? String(askTotal) : '');
            markSizes(row, bidTotal, askTotal, maxSize);
        }
        for (let s = 0; s < subRows; s++) {
            const row = rowAt(used++);
            const bidPair = bidPairs[s];
            const askPair = askPairs[s];
            writeLadderRow(
                row, colorClass, exchangeSize(bidPair), exchangeName(bidPair),
                bid && s === 0 ? fmtPrice(bid.price) : '', ask && s === 0 ? fmtPrice(ask.price) : '',
                exchangeName(askPair), exchangeSize(askPair));
            markSizes(row, bidPair ? bidPair[1] : null, askPair ? askPair[1] : null, maxSize);
        }
    }
    while (ladderRows.length > used) {
        ladderRows.pop().remove();
    }
}

// Drops the drawn rows and their remembered state, for a fresh draw under new preferences.
function redrawBook() {
    flushDepth();
    while (ladderRows.length) {
        ladderRows.pop().remove();
    }
    bookTable.classList.toggle('size-bars', prefs.sizeBars);
    const depth = parseInt(depthSlider.value, 10);
    renderBook(lastBids.slice(0, depth), lastAsks.slice(0, depth));
}

// Best prices of the newest book, as soon as it arrives: prints are judged against it whether
// or not it has been drawn yet.
function noteBestPrices(d) {
    bestBid = isNumber(d.best_bid) ? d.best_bid : null;
    bestAsk = isNumber(d.best_ask) ? d.best_ask : null;
}

// A text written only when it differs: an unchanged value then costs no style or layout.
function setTextOf(el, text) {
    if (el.textContent !== text) {
        el.textContent = text;
    }
}

function showTopOfBook(d) {
    setTextOf(tobBid, fmtPrice(d.best_bid));
    setTextOf(tobAsk, fmtPrice(d.best_ask));
    setTextOf(tobSpread, fmtFixed(d.spread, 4));
    setTextOf(updateCount, 'Updates: ' + (d.update_count ?? 0));
    setTextOf(spreadDisplay, isNumber(d.spread) ? 'Spread: $' + fmtPrice(d.spread) : 'Spread: --');
}

// ---- Drawing once per frame ----

// A "depth-update" is drawn in the next animation frame, and of several that arrive before it
// only the newest: a burst costs one ladder write, made right before the frame's own style and
// layout. What the rest of the page works from (the book a depth change redraws, the best
// prices a print is judged against, the chart's history) is taken when the update arrives.
let pendingDepth = null;
let depthFrame = 0;

function queueDepth(d) {
    const older = pendingDepth;
    // Volume and VWAP are shown only when positive and otherwise left as they are, so a
    // positive value in an update that is skipped must still reach the screen.
    if (older &&
        ((!(d.total_volume > 0) && older.total_volume > 0) || (!(d.vwap > 0) && older.vwap > 0))) {
        d = {
            ...d,
            total_volume: d.total_volume > 0 ? d.total_volume : older.total_volume,
            vwap: d.vwap > 0 ? d.vwap : older.vwap,
        };
    }
    pendingDepth = d;
    if (!depthFrame) {
        depthFrame = requestAnimationFrame(drawPendingDepth);
    }
}

function drawPendingDepth() {
    depthFrame = 0;
    const d = pendingDepth;
    pendingDepth = null;
    if (d) {
        drawParts(DEPTH_DRAW_PARTS, d);
    }
}

// Draws a waiting update at once, before something else writes the same elements: the order
// in which things reach the screen stays the order in which they arrived.
function flushDepth() {
    if (pendingDepth) {
        drawPendingDepth();
    }
}

// Forgets a waiting update whose elements are about to be cleared anyway.
function dropDepth() { pendingDepth = null; }

// ---- Statistics ----

function setStat(el, text, bull, bear) {
    if (el.textContent !== text) {
        el.textContent = text;
    }
    const cls = bull ? 'stat-value stat-bull' : bear ? 'stat-value stat-bear' : 'stat-value';
    if (el.className !== cls) {
        el.className = cls;
    }
}

function setCum(el, v) { setStat(el, signed(v, 1), v > 0.5, v < -0.5); }

function updateStats(d) {
    const p = d.pressure;
    setStat(statPressure, fmtFixed(p, 2), p > 1.05, p < 0.95);
    const z = d.pressure_z;
    setStat(statZscore, signed(z, 2), isNumber(z) && z > 1, isNumber(z) && z < -1);
    setCum(statCum100, d.cum100);
    setCum(statCum20, d.cum20);
    setCum(statCum5, d.cum5);
    const up = d.upticks;
    const down = d.downticks;
    setStat(statTicks, '↑' + fmtSize(up) + ' ↓' + fmtSize(down), up > down + 2, down > up + 2);
    if (d.total_volume > 0) {
        setTextOf(statVol, fmtVolume(d.total_volume));
    }
    if (d.vwap > 0) {
        setTextOf(statVwap, fmtPrice(d.vwap));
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

// Trades that arrived while the tape was held, newest last; only the newest screenful is kept.
const heldTrades = [];
let heldCount = 0;
let hoverHeld = false;
// Kept from the scroll events: reading scrollTop for every print would force a layout each time.
let tapeScrolled = false;

function tapeHeld() { return hoverHeld || tapeScrolled; }

function tickClass(price) {
    if (!isNumber(price)) {
        return 'tas-flat';
    }
    let cls = 'tas-flat';
    if (lastTradePrice !== null && price !== lastTradePrice) {
        cls = price > lastTradePrice ? 'tas-up' : 'tas-down';
    }
    lastTradePrice = price;
    return cls;
}

// Which side the print took, judged against the book shown when it arrived.
function aggressorClass(price) {
    const side = OstraneChart.aggressorSide(price, bestBid, bestAsk);
    return side === OstraneChart.BUY ? ' tas-buy' : side === OstraneChart.SELL ? ' tas-sell' : '';
}

function drawTrade(t) {
    // A full tape reuses its oldest row for the newest trade.
    let row;
    if (tasBody.childElementCount >= MAX_TAS_ROWS) {
        row = tasBody.lastElementChild;
        row.cells[0].firstChild.data = t.time;
        row.cells[1].firstChild.data = t.price;
        row.cells[2].firstChild.data = t.size;
        row.cells[3].firstChild.data = t.exchange;
        row.cells[1].className = t.tick;
        row.cells[2].className = t.tick;
    } else {
        row = document.createElement('tr');
        td(row, t.time, '');
        td(row, t.price, t.tick);
        td(row, t.size, t.tick);
        td(row, t.exchange, '');
        // Every cell keeps a text node, so a reused row can be rewritten in place.
        for (const cell of row.cells) {
            if (!cell.firstChild) {
                cell.appendChild(document.createTextNode(''));
            }
        }
    }
    row.className = t.rowClass;
    tasBody.insertBefore(row, tasBody.firstChild);
    while (tasBody.childElementCount > MAX_TAS_ROWS) {
        tasBody.lastElementChild.remove();
    }
}

function renderTrade(trade) {
    const tick = tickClass(trade.price);
    const size = trade.size;
    if (prefs.tapeMinSize > 0 && !(size >= prefs.tapeMinSize)) {
        return;
    }
    let rowClass = tick;
    if (prefs.tapeColour === 'aggressor') {
        rowClass += aggressorClass(trade.price);
    }
    if (prefs.tapeLargeSize > 0 && size >= prefs.tapeLargeSize) {
        rowClass += ' tas-large';
    }
    const t = {
        time: String(trade.time ?? ''),
        price: fmtPrice(trade.price),
        size: fmtSize(size),
        exchange: String(trade.exchange || ''),
        tick,
        rowClass,
    };
    if (tapeHeld()) {
        heldTrades.push(t);
        if (heldTrades.length > MAX_TAS_ROWS) {
            heldTrades.shift();
        }
        heldCount++;
        tasNew.textContent = heldCount + ' new';
        tasNew.classList.remove('hidden');
        return;
    }
    drawTrade(t);
}

function releaseTape() {
    for (const t of heldTrades) {
        drawTrade(t);
    }
    heldTrades.length = 0;
    heldCount = 0;
    tasNew.classList.add('hidden');
}

function clearTape() {
    heldTrades.length = 0;
    heldCount = 0;
    tasNew.classList.add('hidden');
    tasBody.replaceChildren();
}

function applyTapeColouring() {
    tasBody.classList.toggle('by-aggressor', prefs.tapeColour === 'aggressor');
}

// ---- Chart ----

// The chart keeps collecting while hidden, so that showing it shows the minutes before; it
// draws only while shown, at most once per animation frame, and once a second besides so that
// the window moves on while the market is quiet.
const chartBook = new OstraneChart.BookHistory();
const chartTrades = new OstraneChart.TradeHistory();
const chartView = new OstraneChart.ChartView(chartCanvas, chartBook, chartTrades);
let chartShown = false;
let chartFrame = 0;
let chartClock = null;
// The LULD band last received, while LULD is on and connected.
let luldBand = null;

function drawChart() {
    chartFrame = 0;
    const width = chartCanvas.clientWidth;
    const height = chartCanvas.clientHeight;
    if (!chartShown || !width || !height) {
        return;
    }
    chartView.draw(Date.now(), prefs.chartWindow * 1000, {
        width,
        height,
        dpr: window.devicePixelRatio || 1,
        live: connected,
        bigSize: prefs.bigSize,
    });
}

function requestChartDraw() {
    if (chartShown && !chartFrame) {
        chartFrame = requestAnimationFrame(drawChart);
    }
}

// While the backend knows the chart is shown, it adds the book deeper than the ladder for the
// heatmap; a backend that does not, or a hidden chart, leaves the ladder's levels.
function heatmapLevels(d) {
    const deep = d.heatmap;
    return deep && Array.isArray(deep.bids) && Array.isArray(deep.asks) ? deep : d;
}

function recordBook(d) {
    const {bids, asks} = heatmapLevels(d);
    chartBook.push(Date.now(), bids, asks, {
        vwap: d.vwap,
        luldUp: luldBand ? luldBand.up : NaN,
        luldDown: luldBand ? luldBand.down : NaN,
    });
    requestChartDraw();
}

function recordTrade(trade) {
    const side = OstraneChart.aggressorSide(trade.price, bestBid, bestAsk);
    if (chartTrades.push(Date.now(), trade.price, trade.size, side)) {
        requestChartDraw();
    }
}

function clearChart() {
    chartBook.clear();
    chartTrades.clear();
    requestChartDraw();
}

function showChartWindow() {
    for (const button of chartWindowButtons) {
        const chosen = Number(button.dataset.seconds) === prefs.chartWindow;
        button.classList.toggle('active', chosen);
        button.setAttribute('aria-pressed', String(chosen));
    }
}

function showChart(shown) {
    chartShown = shown;
    chartCheckbox.checked = shown;
    chartPanel.classList.toggle('hidden', !shown);
    clearInterval(chartClock);
    chartClock = null;
    if (shown) {
        chartClock = setInterval(requestChartDraw, 1000);
        requestChartDraw();
    } else if (chartFrame) {
        cancelAnimationFrame(chartFrame);
        chartFrame = 0;
    }
}

// ---- Recording ----

// The backend writes the feed to a file while recording; "recording-status" events say so,
// and the button shows a red dot with the file as its tooltip.
let recording = false;

function showRecording(status) {
    recording = status.active === true;
    const path = typeof status.path === 'string' ? status.path : '';
    recordBtn.classList.toggle('recording', recording);
    recordBtn.setAttribute('aria-pressed', String(recording));
    if (!recording) {
        recordBtn.title = 'Record the feed';
    } else if (isNumber(status.records)) {
        recordBtn.title = `Recording to ${path} (${status.records} records, ` +
            `${isNumber(status.dropped) ? status.dropped : 0} dropped)`;
    } else {
        recordBtn.title = 'Recording to ' + path;
    }
}

function showRecordStatus(message) {
    recordStatus.textContent = message;
    recordStatus.title = message;
}

async function toggleRecording() {
    recordBtn.disabled = true;
    try {
        if (recording) {
            const r = (await invoke('stop_recording', {})) || {};
            showRecording({active: false});
            showRecordStatus(`Recorded ${fmtSize(r.records)} (${fmtSize(r.dropped)} dropped)` +
                (typeof r.path === 'string' ? ' to ' + r.path : ''));
        } else {
            const r = (await invoke('start_recording', {})) || {};
            showRecording({active: true, path: r.path});
            showRecordStatus('');
        }
    } catch (err) {
        showRecordStatus('Recording error: ' + err);
    }
    recordBtn.disabled = false;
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
    // A session straight to TWS or IB Gateway (--direct).
    if (protocol === 'direct') {
        return 'IBKR';
    }
    return 'WebSocket';
}

// ---- Data age ----

// A connected feed that stops sending looks exactly like a quiet market; after a few seconds
// without data the dot turns amber and says for how long.
let statusLabel = '';
let lastDataAt = 0;
let ageTimer = null;
let stale = false;

function noteData() {
    lastDataAt = Date.now();
    if (stale) {
        stale = false;
        statusDot.classList.remove('stale');
        statusText.textContent = statusLabel;
    }
}

function checkDataAge() {
    const age = Date.now() - lastDataAt;
    if (!connected || age < STALE_AFTER_MS) {
        return;
    }
    stale = true;
    statusDot.classList.add('stale');
    statusText.textContent = 'no data ' + Math.floor(age / 1000) + 's';
}

function watchDataAge(on) {
    clearInterval(ageTimer);
    ageTimer = null;
    stale = false;
    statusDot.classList.remove('stale');
    if (on) {
        lastDataAt = Date.now();
        ageTimer = setInterval(checkDataAge, 1000);
    }
}

function showConnected(symbolOrLabel) {
    connected = true;
    statusDot.className = 'connected';
    statusLabel = symbolOrLabel;
    statusText.textContent = symbolOrLabel;
    connectBtn.textContent = 'Disconnect';
    connectBtn.className = 'connected';
    bookSide.classList.remove('dimmed');
    watchDataAge(true);
}

function showDisconnected() {
    connected = false;
    watchDataAge(false);
    statusDot.className = 'disconnected';
    statusText.textContent = 'Disconnected';
    connectBtn.textContent = 'Connect';
    connectBtn.className = '';
    // What stays on screen is the last book seen, not a live one.
    bookSide.classList.add('dimmed');
}

function showDepthStatus(message) {
    if (message) {
        depthStatusBar.textContent = message;
        depthStatusBar.classList.remove('hidden');
    } else {
        depthStatusBar.classList.add('hidden');
        depthStatusBar.textContent = '';
    }
}

// A new session starts with an empty book: nothing the previous one drew may stay.
function clearMarket() {
    dropDepth();
    lastBids = [];
    lastAsks = [];
    bestBid = null;
    bestAsk = null;
    lastTradePrice = null;
    renderBook([], []);
    showTopOfBook({});
    clearTape();
    resetStats();
    showDepthStatus('');
    companyInfo.textContent = '';
    clearChart();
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
    flushDepth();
    clearTape();
    resetStats();
    awaitingSession = true;
    invoke('connect', {symbol, depth: parseInt(depthSlider.value, 10)}).then(() => {
        awaitingSession = false;
    }, (err) => {
        awaitingSession = false;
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
    luldBand = null;
    luldBar.style.display = 'none';
    luldUp.textContent = '--';
    luldDown.textContent = '--';
}

// ---- Depth ----

// Redraws at the new depth at once; the backend hears of it only once the user pauses.
function applyDepth(depth) {
    flushDepth();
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

// ---- Display options ----

function viewPanelOpen() { return !viewPanel.classList.contains('hidden'); }

function showPrefs() {
    groupSelect.value = String(prefs.grouping);
    prefSizeBars.checked = prefs.sizeBars;
    prefBigSize.value = prefs.bigSize ? String(prefs.bigSize) : '';
    prefLevelTotals.checked = prefs.levelTotals;
    prefTapeMin.value = prefs.tapeMinSize ? String(prefs.tapeMinSize) : '';
    prefTapeLarge.value = prefs.tapeLargeSize ? String(prefs.tapeLargeSize) : '';
    prefTapeColour.value = prefs.tapeColour;
    prefTapeHover.checked = prefs.tapeHoverPause;
    prefLowRefresh.checked = prefs.lowRefresh;
}

function readPrefs() {
    prefs = cleanPrefs({
        ...prefs,
        grouping: Number(groupSelect.value),
        sizeBars: prefSizeBars.checked,
        bigSize: Number(prefBigSize.value),
        levelTotals: prefLevelTotals.checked,
        tapeMinSize: Number(prefTapeMin.value),
        tapeLargeSize: Number(prefTapeLarge.value),
        tapeColour: prefTapeColour.value,
        tapeHoverPause: prefTapeHover.checked,
    });
    if (!prefs.tapeHoverPause && hoverHeld) {
        hoverHeld = false;
        resumeTapeIfFree();
    }
    savePrefs();
    applyTapeColouring();
    redrawBook();
    requestChartDraw();
}

function toggleViewPanel(open) {
    viewPanel.classList.toggle('hidden', !open);
    viewBtn.setAttribute('aria-expanded', String(open));
}

// ---- Settings dialog ----

function settingsOpen() { return !settingsOverlay.classList.contains('hidden'); }

function showTunnelFields(protocol) {
    tunnelFields.style.display = protocol === 'quic-tunnel' ? 'block' : 'none';
}

const KEY_PLACEHOLDER_LOCKED = 'Stored key is locked in the keyring';

async function openSettings() {
    // The key is hidden again at every opening, whatever state the dialog was left in.
    settingsApiKey.type = 'password';
    apiKeyToggle.title = 'Show/hide key';
    settingsApiKey.placeholder = '';
    try {
        const s = await invoke('get_settings');
        settingsRemote.value = s.remote || '';
        settingsApiKey.value = s.api_key || '';
        // A key the keyring would not give out is still there: say so rather than show an
        // empty field that reads as "no key".
        if (s.api_key_locked === true && !s.api_key) {
            settingsApiKey.placeholder = KEY_PLACEHOLDER_LOCKED;
        }
        settingsProtocol.value = s.protocol || 'quic';
        settingsQuicUrl.value = s.quic_url || '';
        settingsTunnelQuicUrl.value = s.tunnel_quic_url || '';
        settingsTunnelHost.value = s.tunnel_ibkr_host || '';
        showTunnelFields(s.protocol || 'quic');
    } catch (err) {
        console.error('get_settings failed:', err);
    }
    toggleViewPanel(false);
    settingsOverlay.classList.remove('hidden');
    document.body.classList.add('modal-open');
    settingsApiKey.focus();
}

function closeSettings() {
    settingsOverlay.classList.add('hidden');
    document.body.classList.remove('modal-open');
}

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

// Fields that take typed characters: keys meant for the page must leave them alone.
const NON_TEXT_INPUTS = ['checkbox', 'radio', 'range', 'button', 'submit', 'reset', 'color'];

function isTextField(el) {
    if (!el) {
        return false;
    }
    if (el.isContentEditable || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') {
        return true;
    }
    return el.tagName === 'INPUT' && !NON_TEXT_INPUTS.includes(el.type);
}

function focusSymbol() {
    symbolInput.focus();
    symbolInput.select();
}

// A click into the box selects what is there, so typing replaces the symbol instead of
// landing in the middle of it.
symbolInput.addEventListener('mousedown', (e) => {
    if (document.activeElement !== symbolInput) {
        e.preventDefault();
        focusSymbol();
    }
});

symbolInput.addEventListener('keydown', (e) => {
    if (isCloseKey(e)) {
        e.preventDefault();
        fire('close_window');
    } else if (e.key === 'Enter') {
        if (symbolInput.value.trim()) {
            // The depth keys work again as soon as the symbol is sent.
            symbolInput.blur();
        }
        connect();
    }
});

function pageKey(e) {
    const overlaid = settingsOpen() || viewPanelOpen();
    if (e.key === '+' || e.key === '=') {
        stepDepth(1);
    } else if (e.key === '-') {
        stepDepth(-1);
    } else if (overlaid || e.ctrlKey || e.altKey || e.metaKey) {
        return;
    } else if (e.key === '/') {
        e.preventDefault();
        focusSymbol();
    } else if (/^[a-zA-Z]$/.test(e.key)) {
        // A letter typed anywhere starts a new symbol.
        e.preventDefault();
        symbolInput.value = e.key.toUpperCase();
        symbolInput.focus();
        symbolInput.setSelectionRange(1, 1);
    }
}

document.addEventListener('keydown', (e) => {
    if (e.ctrlKey && e.key === ',') {
        e.preventDefault();
        openSettings();
    } else if (e.key === 'Escape') {
        if (viewPanelOpen()) {
            toggleViewPanel(false);
        } else if (settingsOpen()) {
            closeSettings();
        } else {
            openSettings();
        }
    } else if (document.activeElement === symbolInput) {
        // Typed characters belong to the symbol; its own handler covers Enter and Ctrl+W.
    } else if (isCloseKey(e)) {
        e.preventDefault();
        fire('close_window');
    } else if (!isTextField(document.activeElement)) {
        pageKey(e);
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

chartCheckbox.addEventListener('change', () => {
    showChart(chartCheckbox.checked);
    fire('set_chart', {shown: chartShown});
    prefs.chart = chartCheckbox.checked;
    savePrefs();
});

// The window hears of the choice at start, whatever it is (a page loaded again may find the
// window at the other refresh), and on each change.
function sendRefresh() { fire('set_refresh', {per_second: prefs.lowRefresh ? 5 : 10}); }

prefLowRefresh.addEventListener('change', () => {
    prefs.lowRefresh = prefLowRefresh.checked;
    savePrefs();
    sendRefresh();
});

for (const button of chartWindowButtons) {
    button.addEventListener('click', () => {
        prefs.chartWindow = Number(button.dataset.seconds);
        savePrefs();
        showChartWindow();
        requestChartDraw();
    });
}
window.addEventListener('resize', requestChartDraw);

recordBtn.addEventListener('click', toggleRecording);

luldCheckbox.addEventListener('change', () => {
    fire('set_luld_enabled', {enabled: luldCheckbox.checked});
    if (!luldCheckbox.checked) {
        hideLuld();
    }
});

groupSelect.addEventListener('change', readPrefs);
for (const el of [prefSizeBars, prefLevelTotals, prefTapeColour, prefTapeHover]) {
    el.addEventListener('change', readPrefs);
}
for (const el of [prefBigSize, prefTapeMin, prefTapeLarge]) {
    el.addEventListener('input', readPrefs);
}
viewBtn.addEventListener('click', () => toggleViewPanel(!viewPanelOpen()));
document.addEventListener('mousedown', (e) => {
    if (viewPanelOpen() && !viewPanel.contains(e.target) && !viewBtn.contains(e.target)) {
        toggleViewPanel(false);
    }
});

// The tape holds still while it is read: while the pointer moves over it (when enabled) or
// while it is scrolled down. New prints wait behind the "N new" marker.
function resumeTapeIfFree() {
    if (!tapeHeld()) {
        releaseTape();
    }
}
tasScroll.addEventListener('mousemove', (e) => {
    // Only a pointer that moves counts: one left resting where the tape is drawn does not.
    if (prefs.tapeHoverPause && (e.movementX || e.movementY)) {
        hoverHeld = true;
    }
});
tasScroll.addEventListener('mouseleave', () => {
    hoverHeld = false;
    resumeTapeIfFree();
});
tasScroll.addEventListener('scroll', () => {
    tapeScrolled = tasScroll.scrollTop > 0;
    resumeTapeIfFree();
}, {passive: true});
tasNew.addEventListener('click', () => {
    hoverHeld = false;
    tasScroll.scrollTop = 0;
    tapeScrolled = false;
    releaseTape();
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

// Each part of a depth update is drawn on its own, so that a fault in one never leaves the
// others stale.
function drawParts(parts, d) {
    for (const part of parts) {
        try {
            part(d);
        } catch (err) {
            console.error('draw failed:', err);
        }
    }
}

// What the session events said while the page waited for get_state; null once it answered.
// The backend copies its state and answers after the copy is made, so an event can overtake
// the answer: whatever an event said is newer than the copy, and the copy only fills in what
// no event has spoken of.
let heardBeforeState = {session: null, company: false, recording: false};

const DEPTH_PARTS = [
    (d) => {
        lastBids = Array.isArray(d.bids) ? d.bids : [];
        lastAsks = Array.isArray(d.asks) ? d.asks : [];
    },
    noteBestPrices,
    recordBook,
    queueDepth,
];

const DEPTH_DRAW_PARTS = [
    (d) => renderBook(d.bids, d.asks),
    showTopOfBook,
    updateStats,
];

listen('depth-update', ({payload: d}) => {
    if (awaitingSession || !d) {
        return;
    }
    noteData();
    drawParts(DEPTH_PARTS, d);
});

listen('connection-status', ({payload}) => {
    if (heardBeforeState) {
        heardBeforeState.session = payload;
    }
    if (payload.connected) {
        // Emitted once a new session is set up, before any of its data: whatever is on
        // screen belongs to the session before.
        awaitingSession = false;
        clearMarket();
        showConnected(protocolLabel(payload.protocol));
    } else {
        showDisconnected();
    }
    connectBtn.disabled = false;
});

listen('company-info', ({payload}) => {
    if (heardBeforeState) {
        heardBeforeState.company = true;
    }
    if (!awaitingSession) {
        showCompanyInfo(payload);
    }
});

// Like the parts of a depth update: a fault in the chart never costs the tape its print.
const TRADE_PARTS = [recordTrade, renderTrade];

listen('trade-update', ({payload}) => {
    if (awaitingSession || !payload) {
        return;
    }
    noteData();
    drawParts(TRADE_PARTS, payload);
});

listen('luld-connection-status', ({payload}) => {
    luldDot.className = 'luld-dot ' + (payload.connected ? 'connected' : 'disconnected');
    if (!payload.connected) {
        hideLuld();
    }
});

listen('luld-update', ({payload}) => {
    luldBand = isNumber(payload.limit_up) && isNumber(payload.limit_down) ?
        {up: payload.limit_up, down: payload.limit_down} :
        null;
    setTextOf(luldUp, fmtPrice(payload.limit_up));
    setTextOf(luldDown, fmtPrice(payload.limit_down));
    if (luldBar.style.display !== 'flex') {
        luldBar.style.display = 'flex';
    }
});

listen('recording-status', ({payload}) => {
    if (payload && typeof payload === 'object') {
        if (heardBeforeState) {
            heardBeforeState.recording = true;
        }
        showRecording(payload);
    }
});

listen('depth-status', ({payload}) => {
    if (!awaitingSession) {
        showDepthStatus(payload);
    }
});

// ---- Start ----

// Draws the answer of get_state, leaving out what later events have already drawn.
function showInitialState(state, heard) {
    // A session event names the session the page now shows.
    const symbol = heard.session ? heard.session.symbol : state.symbol;
    if (symbol) {
        symbolInput.value = symbol;
    }
    // The slider holds itself within 10-50; the number beside it tells the backend's value.
    depthSlider.value = String(state.depth);
    depthValue.textContent = String(state.depth);
    if (state.connected && !heard.session) {
        showConnected(state.symbol || 'Connected');
    }
    // A new session clears the company line and sends its own.
    const companyHeard = heard.company || (heard.session && heard.session.connected);
    if (state.company_info && !companyHeard) {
        showCompanyInfo(state.company_info);
    }
    statsCheckbox.checked = state.stats_visible;
    setStatsVisible(state.stats_visible);
    aotCheckbox.checked = state.always_on_top;
    // --chart shows the chart for this run; only the user's own choice is remembered.
    if (state.chart === true) {
        showChart(true);
    }
    // A recording started with the program (--record) began before the page could hear of it.
    if (state.recording && typeof state.recording === 'object' && !heard.recording) {
        showRecording(state.recording);
    }
}

async function init() {
    showPrefs();
    showChartWindow();
    showChart(prefs.chart);
    applyTapeColouring();
    bookTable.classList.toggle('size-bars', prefs.sizeBars);
    let heard = null;
    try {
        const state = await invoke('get_state').finally(() => {
            heard = heardBeforeState;
            heardBeforeState = null;
        });
        showInitialState(state, heard);
    } catch (err) {
        console.error('init failed:', err);
    }
    // Only now is it known whether --chart shows the chart; the backend starts out assuming
    // it is hidden.
    fire('set_chart', {shown: chartShown});
    sendRefresh();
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
