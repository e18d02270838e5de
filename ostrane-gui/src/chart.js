// The price chart under the ladder: a heatmap of resting size per price over time, the trade
// prints, the last price, VWAP and the LULD band.
//
// Everything the chart remembers sits in typed arrays allocated once: a ring of book columns
// (one per publication of the book, at most ten a second, enough for the longest window) and a
// ring of trades. The oldest entries are overwritten, so the page's memory stays the same
// however long it runs. The data model is plain classes without the DOM, so that node can load
// this file and test it; `ChartView` draws a model onto a canvas.
'use strict';

(function (root) {
    // The book is published at most once per 100 ms.
    const TICK_MS = 100;
    const WINDOWS_S = [60, 300, 900];
    const LONGEST_WINDOW_MS = WINDOWS_S[WINDOWS_S.length - 1] * 1000;
    const COLUMNS = LONGEST_WINDOW_MS / TICK_MS;
    // Fifty levels a side at the deepest display depth.
    const LEVELS_PER_SIDE = 50;
    const TRADES = 32768;

    const BUY = 1;
    const SELL = -1;
    const UNKNOWN = 0;

    const finite = (v) => typeof v === 'number' && Number.isFinite(v);

    // Which side took the print, judged against the book shown when it arrived: at or through
    // the ask a buyer, at or through the bid a seller, inside the spread unknown.
    function aggressorSide(price, bestBid, bestAsk) {
        if (!finite(price)) {
            return UNKNOWN;
        }
        if (finite(bestAsk) && price >= bestAsk) {
            return BUY;
        }
        if (finite(bestBid) && price <= bestBid) {
            return SELL;
        }
        return UNKNOWN;
    }

    function levelSize(level) {
        if (finite(level.total_size)) {
            return level.total_size;
        }
        let sum = 0;
        for (const pair of level.exchanges || []) {
            if (pair && finite(pair[1])) {
                sum += pair[1];
            }
        }
        return sum;
    }

    // The ring both histories share: entries oldest first, each with a time that never goes
    // back, over fixed typed arrays written once at the start so that their pages are
    // resident from then on rather than growing in as the first quarter of an hour fills them.
    class Ring {
        constructor(capacity) {
            this.capacity = capacity;
            this.times = new Float64Array(capacity);
            // Entries ever appended, clears included: entry k's id, pushed - length + k, names
            // one entry's content for good.
            this.pushed = 0;
        }

        resident(arrays) {
            for (const ring of [this.times, ...arrays]) {
                ring.fill(0);
            }
            this.clear();
        }

        clear() {
            this.start = 0;
            this.length = 0;
        }

        // The slot of the k-th oldest entry.
        slot(k) { return (this.start + k) % this.capacity; }

        time(k) { return this.times[this.slot(k)]; }

        id(k) { return this.pushed - this.length + k; }

        // The slot of a new newest entry, the oldest given up when full. A clock stepped back
        // must not break the time order the drawing relies on.
        append(time) {
            this.pushed++;
            let s;
            if (this.length === this.capacity) {
                s = this.start;
                this.start = (this.start + 1) % this.capacity;
            } else {
                s = this.slot(this.length);
                this.length++;
            }
            const previous = this.length > 1 ? this.time(this.length - 2) : -Infinity;
            this.times[s] = Math.max(time, previous);
            return s;
        }

        // The first entry at or after `time` (binary search; entries are in time order).
        firstAtOrAfter(time) {
            let lo = 0;
            let hi = this.length;
            while (lo < hi) {
                const mid = (lo + hi) >> 1;
                if (this.time(mid) < time) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            return lo;
        }
    }

    // A ring of book columns, oldest first. Column k's levels sit at [k * levels, k * levels +
    // count[k]), the bids before the asks.
    class BookHistory extends Ring {
        constructor(columns = COLUMNS, levelsPerSide = LEVELS_PER_SIDE) {
            super(columns);
            this.perSide = levelsPerSide;
            this.levels = 2 * levelsPerSide;
            this.vwaps = new Float64Array(columns);
            this.luldUp = new Float64Array(columns);
            this.luldDown = new Float64Array(columns);
            this.lows = new Float64Array(columns);
            this.highs = new Float64Array(columns);
            this.counts = new Uint8Array(columns);
            this.bidCounts = new Uint8Array(columns);
            this.prices = new Float64Array(columns * this.levels);
            this.sizes = new Float32Array(columns * this.levels);
            this.resident([this.prices, this.sizes]);
        }

        lastTime() { return this.length ? this.time(this.length - 1) : NaN; }

        // Adds one publication of the book; levels without a usable price or size are left out.
        // A level is a ladder level object or a [price, size] pair, as the deeper book for the
        // heatmap comes. `extras` carries the VWAP and the LULD band of the moment (NaN or 0
        // when unknown).
        push(time, bids, asks, extras = {}) {
            const s = this.append(time);
            this.vwaps[s] = finite(extras.vwap) && extras.vwap > 0 ? extras.vwap : NaN;
            this.luldUp[s] = finite(extras.luldUp) ? extras.luldUp : NaN;
            this.luldDown[s] = finite(extras.luldDown) ? extras.luldDown : NaN;
            const base = s * this.levels;
            let n = 0;
            let low = Infinity;
            let high = -Infinity;
            const take = (levels) => {
                let taken = 0;
                for (const level of Array.isArray(levels) ? levels : []) {
                    if (taken === this.perSide) {
                        break;
                    }
                    if (!level) {
                        continue;
                    }
                    const pair = Array.isArray(level);
                    const price = pair ? level[0] : level.price;
                    if (!finite(price)) {
                        continue;
                    }
                    const size = pair ? level[1] : levelSize(level);
                    if (!(size > 0)) {
                        continue;
                    }
                    this.prices[base + n] = price;
                    this.sizes[base + n] = size;
                    low = Math.min(low, price);
                    high = Math.max(high, price);
                    n++;
                    taken++;
                }
                return taken;
            };
            this.bidCounts[s] = take(bids);
            take(asks);
            this.counts[s] = n;
            this.lows[s] = low;
            this.highs[s] = high;
        }

        // Sums column k's sizes into price rows of `step` centred on low, low + step, ...: bid
        // sizes into `bidRows`, ask sizes into `askRows`, `rows` of each from `at` on (zeroed
        // first). Levels outside the rows are left out. Returns the largest row total.
        groupColumn(k, low, step, rows, bidRows, askRows, at = 0) {
            bidRows.fill(0, at, at + rows);
            askRows.fill(0, at, at + rows);
            const s = this.slot(k);
            const base = s * this.levels;
            const bids = this.bidCounts[s];
            const count = this.counts[s];
            for (let i = 0; i < count; i++) {
                const r = Math.round((this.prices[base + i] - low) / step);
                if (r < 0 || r >= rows) {
                    continue;
                }
                if (i < bids) {
                    bidRows[at + r] += this.sizes[base + i];
                } else {
                    askRows[at + r] += this.sizes[base + i];
                }
            }
            let largest = 0;
            for (let r = at; r < at + rows; r++) {
                largest = Math.max(largest, bidRows[r] + askRows[r]);
            }
            return largest;
        }
    }

    // A ring of trades, oldest first.
    class TradeHistory extends Ring {
        constructor(capacity = TRADES) {
            super(capacity);
            this.prices = new Float64Array(capacity);
            this.sizes = new Float64Array(capacity);
            this.sides = new Int8Array(capacity);
            this.resident([this.prices, this.sizes, this.sides]);
        }

        // A trade without a finite price or a positive size is not drawn and not kept.
        push(time, price, size, side) {
            if (!finite(price) || !finite(size) || size <= 0) {
                return false;
            }
            const s = this.append(time);
            this.prices[s] = price;
            this.sizes[s] = size;
            this.sides[s] = side;
            return true;
        }

        lastPrice() { return this.length ? this.prices[this.slot(this.length - 1)] : NaN; }
    }

    // The smallest of 1, 2, 2.5 and 5 times a power of ten that is at least `raw`.
    function niceStep(raw, minimum) {
        if (!(raw > minimum)) {
            return minimum;
        }
        const power = Math.pow(10, Math.floor(Math.log10(raw)));
        for (const m of [1, 2, 2.5, 5, 10]) {
            if (m * power >= raw - 1e-12) {
                return m * power;
            }
        }
        return 10 * power;
    }

    // The price rows for prices between lo and hi on `height` pixels, each row at least
    // `minRowPx` high and never finer than a cent (a hundredth of one below a dollar). Row r
    // is centred on low + r * step.
    function priceRows(lo, hi, height, minRowPx = 3) {
        const tick = lo >= 1 ? 0.01 : 0.0001;
        const most = Math.max(3, Math.floor(height / minRowPx));
        const step = niceStep((hi - lo) / (most - 2), tick);
        const low = (Math.floor(lo / step + 1e-9) - 1) * step;
        const rows = Math.min(most, Math.round((hi - low) / step) + 2);
        return {low, step, rows};
    }

    // ---- Drawing ----

    const BACKGROUND = [14, 14, 14];
    const BID = [0, 200, 80];
    const ASK = [220, 50, 50];
    const HIGHLIGHT = [224, 160, 48];
    const SHADES = 256;
    const AXIS_CSS_PX = 56;

    // Pixel values in the canvas's own byte order, whatever the machine's. Signed, because
    // opaque pixels then stay small integers to the script engine rather than boxed numbers.
    function pixel(rgb) {
        const bytes = new Uint8ClampedArray([rgb[0], rgb[1], rgb[2], 255]);
        return new Int32Array(bytes.buffer)[0];
    }

    function shades(rgb) {
        const out = new Int32Array(SHADES);
        for (let i = 0; i < SHADES; i++) {
            // The faintest resting size is still visible against the background.
            const a = 0.12 + 0.88 * (i / (SHADES - 1));
            out[i] = pixel(BACKGROUND.map((b, c) => Math.round(b + (rgb[c] - b) * a)));
        }
        return out;
    }

    // A scale rounded to an eighth of an octave (down, or up with Math.ceil): a scale that
    // drifts a little with the market keeps its value, and the pixels drawn with it stay right.
    function eighthOctave(v, round = Math.floor) {
        return Math.pow(2, round(Math.log2(v) * 8) / 8);
    }

    class ChartView {
        constructor(canvas, book, trades) {
            this.canvas = canvas;
            this.ctx = canvas.getContext('2d');
            this.book = book;
            this.trades = trades;
            this.bidShades = shades(BID);
            this.askShades = shades(ASK);
            this.highlight = pixel(HIGHLIGHT);
            this.background = pixel(BACKGROUND);
            // By side + 1: sell, unknown, buy.
            this.sideColours = [pixel([255, 80, 80]), pixel([154, 154, 154]), pixel([0, 224, 96])];
            // Rows of a filled disc by radius: the half width at each row.
            this.discs = [];
            // The dots of one pixel column while its prints are summed.
            this.dotY = new Int32Array(32);
            this.dotSide = new Int8Array(32);
            this.dotVolume = new Float64Array(32);
            this.image = null;
            this.columnsDrawn = 0;
        }

        // Scratch space for one plot size, kept until the canvas is resized.
        resize(width, height, dpr) {
            this.dpr = dpr;
            this.canvas.width = width;
            this.canvas.height = height;
            this.axis = Math.round(AXIS_CSS_PX * dpr);
            this.plotW = Math.max(1, width - this.axis);
            this.plotH = Math.max(1, height);
            // How far a print's dot reaches beside its own pixel column, its rim included.
            this.reach = Math.round(7 * dpr) + 1;
            this.image = this.ctx.createImageData(this.plotW, this.plotH);
            this.pixels = new Int32Array(this.image.data.buffer);
            const maxRows = Math.floor(this.plotH / 3) + 3;
            this.maxRows = maxRows;
            this.bidCells = new Float32Array(this.plotW * maxRows);
            this.askCells = new Float32Array(this.plotW * maxRows);
            this.columnOf = new Int32Array(this.plotW);
            // The column each pixel column's cells were grouped from, and their largest total,
            // while the price rows stay the same.
            this.cellIds = new Float64Array(this.plotW).fill(-1);
            this.cellLargest = new Float32Array(this.plotW);
            this.cellRows = '';
            this.rowTop = new Int32Array(maxRows);
            this.rowBottom = new Int32Array(maxRows);
            // What the pixels hold, so that a redraw repaints only the pixel columns that
            // changed: the book column each one shows (-1 none, -2 unknown), the scales and the
            // prints they were painted with, and where the view stood (in pixel columns since
            // the epoch).
            this.drawnIds = new Float64Array(this.plotW).fill(-2);
            this.drawn = null;
            this.dirty = new Uint8Array(this.plotW);
            this.left = NaN;
            this.msPerPx = NaN;
        }

        // Draws the last `windowMs` up to `now` on a canvas of width x height CSS pixels at
        // `dpr` device pixels each. Options: live (the book stands until now; otherwise it ends
        // with the last column), bigSize (row totals at or above it are highlighted; 0 for
        // none).
        draw(now, windowMs, options = {}) {
            const dpr = options.dpr || 1;
            const width = Math.max(1, Math.round(options.width * dpr));
            const height = Math.max(1, Math.round(options.height * dpr));
            if (!this.image || width !== this.canvas.width || height !== this.canvas.height ||
                dpr !== this.dpr) {
                this.resize(width, height, dpr);
            }
            const {book, trades, plotW, plotH} = this;
            const msPerPx = windowMs / plotW;
            // Time is counted in whole pixel columns since the epoch, so that an entry keeps its
            // column as the view moves on, and what was drawn can move with the view.
            const right = Math.ceil(now / msPerPx);
            const left = right - plotW;
            const t0 = left * msPerPx;
            now = right * msPerPx;
            const end = options.live ? now : book.lastTime() + TICK_MS;
            const columnAt = (time) => Math.floor(time / msPerPx) - left;

            // Price range of what is in view.
            const first = Math.max(0, book.firstAtOrAfter(t0) - 1);
            let lo = Infinity;
            let hi = -Infinity;
            for (let k = first; k < book.length; k++) {
                const s = book.slot(k);
                if (book.counts[s]) {
                    lo = Math.min(lo, book.lows[s]);
                    hi = Math.max(hi, book.highs[s]);
                }
            }
            const firstTrade = trades.firstAtOrAfter(t0);
            let volume = 0;
            for (let k = firstTrade; k < trades.length; k++) {
                const s = trades.slot(k);
                const p = trades.prices[s];
                lo = Math.min(lo, p);
                hi = Math.max(hi, p);
                volume += trades.sizes[s];
            }
            this.moveOn(left, msPerPx);
            this.columnOf.fill(-1);
            this.columnsDrawn = 0;
            if (!(lo <= hi)) {
                this.pixels.fill(this.background);
                this.drawnIds.fill(-2);
                this.drawn = null;
                this.ctx.putImageData(this.image, 0, 0);
                this.clearAxis();
                return;
            }
            const range = priceRows(lo, hi, plotH);
            const {low, step} = range;
            const rows = Math.min(range.rows, this.maxRows);
            const rowPx = plotH / rows;
            for (let r = 0; r < rows; r++) {
                this.rowTop[r] = Math.round(plotH - (r + 1) * rowPx);
                this.rowBottom[r] = Math.round(plotH - r * rowPx);
            }
            const yOf = (price) => plotH - ((price - low) / step + 0.5) * rowPx;
            const rowsKey = `${low} ${step} ${rows}`;
            if (rowsKey !== this.cellRows) {
                this.cellRows = rowsKey;
                this.cellIds.fill(-1);
            }
            const dirty = this.dirty;
            dirty.fill(0);

            // Pick the column standing at each pixel's time and group it into rows.
            let largest = 0;
            let k = first;
            let previous = -1;
            for (let x = 0; x < plotW; x++) {
                let id = -1;
                const tEnd = (left + x + 1) * msPerPx;
                if ((left + x) * msPerPx <= end) {
                    while (k + 1 < book.length && book.time(k + 1) <= tEnd) {
                        k++;
                    }
                    if (k < book.length && book.time(k) <= tEnd) {
                        id = book.id(k);
                        this.columnOf[x] = k;
                        if (k !== previous) {
                            this.columnsDrawn++;
                        }
                        const at = x * this.maxRows;
                        if (this.cellIds[x] !== id) {
                            if (k === previous) {
                                const from = at - this.maxRows;
                                this.bidCells.copyWithin(at, from, from + rows);
                                this.askCells.copyWithin(at, from, from + rows);
                                this.cellLargest[x] = this.cellLargest[x - 1];
                            } else {
                                this.cellLargest[x] = book.groupColumn(
                                    k, low, step, rows, this.bidCells, this.askCells, at);
                            }
                            this.cellIds[x] = id;
                        }
                        largest = Math.max(largest, this.cellLargest[x]);
                        previous = k;
                    }
                }
                if (this.drawnIds[x] !== id) {
                    this.drawnIds[x] = id;
                    dirty[x] = 1;
                }
            }

            // Dot areas follow volume, scaled down when the prints in view would cover more than
            // a tenth of the plot: a busy window stays readable and its drawing bounded.
            const dotScale = eighthOctave(
                Math.min(0.05 * dpr, Math.sqrt((0.1 * plotW * plotH) / (Math.PI * volume))));
            const shadeLargest = largest > 0 ? eighthOctave(largest, Math.ceil) : 0;
            const bigSize = options.bigSize || 0;
            // The time per pixel is not in it: moveOn forgets what was drawn when that changes.
            const key = `${rowsKey} ${shadeLargest} ${bigSize} ${dotScale}`;

            // The prints in view, by id: those gone since the last redraw were left of the
            // first one still in view, and new ones came in at the right.
            let firstShown = firstTrade;
            while (firstShown < trades.length &&
                   columnAt(trades.times[trades.slot(firstShown)]) < 0) {
                firstShown++;
            }
            let endShown = trades.length;
            while (endShown > firstShown &&
                   columnAt(trades.times[trades.slot(endShown - 1)]) >= plotW) {
                endShown--;
            }
            const shown = {key, first: trades.id(firstShown), end: trades.id(endShown)};
            const drawn = this.drawn;
            if (!drawn || drawn.key !== key || shown.first < drawn.first ||
                shown.end < drawn.end) {
                dirty.fill(1);
            } else {
                if (shown.first > drawn.first) {
                    const last = firstShown < endShown ?
                        columnAt(trades.times[trades.slot(firstShown)]) :
                        plotW - 1;
                    dirty.fill(1, 0, last + 1);
                }
                const fresh = Math.max(drawn.end, shown.first) - shown.first + firstShown;
                if (fresh < endShown) {
                    dirty.fill(1, Math.max(0, columnAt(trades.times[trades.slot(fresh)])));
                }
            }
            this.drawn = shown;

            // What every repaint of this redraw draws with.
            const frame = {rows, largest: shadeLargest, bigSize, firstShown, endShown, columnAt,
                           yOf, dotScale};
            // Repaint each run of changed columns, widened by the reach of a dot, since a print
            // in a changed column paints its neighbours too.
            const reach = this.reach;
            for (let x = 0; x < plotW;) {
                if (!dirty[x]) {
                    x++;
                    continue;
                }
                const a = Math.max(0, x - reach);
                let b = x;
                // Runs closer than two reaches merge, since their widened ranges would meet.
                for (let y = x + 1; y < plotW && y <= b + 2 * reach + 1; y++) {
                    if (dirty[y]) {
                        b = y;
                    }
                }
                const to = Math.min(plotW - 1, b + reach);
                this.repaint(a, to, frame);
                x = to + 1;
            }

            this.ctx.putImageData(this.image, 0, 0);
            this.clearAxis();
            // Columns carry the band only while LULD is on and has reported one.
            this.drawSeries(book.luldUp, yOf, '#c080ff', [4 * dpr, 3 * dpr]);
            this.drawSeries(book.luldDown, yOf, '#c080ff', [4 * dpr, 3 * dpr]);
            this.drawSeries(book.vwaps, yOf, '#4aa3ff', []);
            this.drawAxis(low, step, rows, yOf);
        }

        // Moves what is drawn, and the grouped cells, with the view; anything else makes the
        // next redraw a whole one.
        moveOn(left, msPerPx) {
            const by = left - this.left;
            if (msPerPx !== this.msPerPx || !(by >= 0 && by < this.plotW)) {
                this.msPerPx = msPerPx;
                this.left = left;
                this.drawnIds.fill(-2);
                this.drawn = null;
                return;
            }
            if (by === 0) {
                return;
            }
            this.left = left;
            const {plotW, plotH, pixels, maxRows} = this;
            this.cellIds.copyWithin(0, by).fill(-1, plotW - by);
            this.cellLargest.copyWithin(0, by);
            this.bidCells.copyWithin(0, by * maxRows);
            this.askCells.copyWithin(0, by * maxRows);
            this.drawnIds.copyWithin(0, by).fill(-2, plotW - by);
            for (let row = 0; row < plotH * plotW; row += plotW) {
                pixels.copyWithin(row, row + by, row + plotW);
            }
        }

        // Paints pixel columns a..b afresh: background, cells, and the dots of every print that
        // reaches them.
        repaint(a, b, frame) {
            const {plotW, plotH, pixels} = this;
            for (let row = 0; row < plotH * plotW; row += plotW) {
                pixels.fill(this.background, row + a, row + b + 1);
            }
            this.paintCells(a, b, frame);
            const from = Math.max(0, a - this.reach);
            const trades = this.trades;
            const since = (this.left + from - 1) * this.msPerPx;
            let k = Math.max(frame.firstShown, trades.firstAtOrAfter(since));
            while (k < frame.endShown && frame.columnAt(trades.times[trades.slot(k)]) < from) {
                k++;
            }
            this.drawTrades(k, a, b, frame);
        }

        paintCells(a, b, {rows, largest, bigSize}) {
            const {plotW, pixels, maxRows} = this;
            const scale = largest > 0 ? (SHADES - 1) / Math.sqrt(largest) : 0;
            for (let x = a; x <= b; x++) {
                if (this.columnOf[x] < 0) {
                    continue;
                }
                const at = x * maxRows;
                for (let r = 0; r < rows; r++) {
                    const bid = this.bidCells[at + r];
                    const ask = this.askCells[at + r];
                    const total = bid + ask;
                    if (total <= 0) {
                        continue;
                    }
                    let colour;
                    if (bigSize > 0 && total >= bigSize) {
                        colour = this.highlight;
                    } else {
                        const shade = Math.min(SHADES - 1, Math.round(Math.sqrt(total) * scale));
                        colour = bid >= ask ? this.bidShades[shade] : this.askShades[shade];
                    }
                    for (let y = this.rowTop[r]; y < this.rowBottom[r]; y++) {
                        pixels[y * plotW + x] = colour;
                    }
                }
            }
        }

        clearAxis() {
            const ctx = this.ctx;
            ctx.fillStyle = '#141414';
            ctx.fillRect(this.plotW, 0, this.axis, this.plotH);
        }

        // A line through the value each drawn column carries (NaN where it carries none).
        drawSeries(values, yOf, colour, dash) {
            const ctx = this.ctx;
            const book = this.book;
            ctx.beginPath();
            let pen = false;
            for (let x = 0; x < this.plotW; x++) {
                const k = this.columnOf[x];
                const v = k >= 0 ? values[book.slot(k)] : NaN;
                if (!Number.isFinite(v)) {
                    pen = false;
                    continue;
                }
                const y = yOf(v);
                if (pen) {
                    ctx.lineTo(x + 1, y);
                } else {
                    ctx.moveTo(x, y);
                    pen = true;
                }
            }
            ctx.setLineDash(dash);
            ctx.strokeStyle = colour;
            ctx.lineWidth = this.dpr;
            ctx.stroke();
            ctx.setLineDash([]);
        }

        // One dot per price and side in each pixel column, its area by the volume printed there
        // and its colour by the side that took it, for the prints shown from `from` on (whole
        // pixel columns), painted on pixel columns a..b only. The dots go straight into the
        // pixels: a path per print cost the canvas many times more.
        drawTrades(from, a, b, {endShown: end, columnAt, yOf, dotScale}) {
            const {trades, dpr, dotY, dotSide, dotVolume} = this;
            let column = NaN;
            let dots = 0;
            const flush = () => {
                for (let i = 0; i < dots; i++) {
                    const radius = Math.round(
                        Math.min(7 * dpr, 1.5 * dpr + Math.sqrt(dotVolume[i]) * dotScale));
                    this.disc(column, dotY[i], radius + 1, this.background, a, b);
                    this.disc(column, dotY[i], radius, this.sideColours[dotSide[i] + 1], a, b);
                }
                dots = 0;
            };
            const last = b + this.reach;
            for (let k = from; k < end; k++) {
                const s = trades.slot(k);
                const x = columnAt(trades.times[s]);
                if (x > last) {
                    break;
                }
                if (x !== column) {
                    flush();
                    column = x;
                }
                const y = Math.round(yOf(trades.prices[s]));
                const side = trades.sides[s];
                let i = 0;
                while (i < dots && (dotY[i] !== y || dotSide[i] !== side)) {
                    i++;
                }
                if (i === dots) {
                    // A column with more spots than kept adds the rest to its last one.
                    if (dots === dotY.length) {
                        i = dots - 1;
                    } else {
                        dotY[i] = y;
                        dotSide[i] = side;
                        dotVolume[i] = 0;
                        dots++;
                    }
                }
                dotVolume[i] += trades.sizes[s];
            }
            flush();
        }

        // A filled disc of `radius` pixels around (cx, cy), cut to the plot and to pixel
        // columns a..b.
        disc(cx, cy, radius, colour, a, b) {
            const {plotW, plotH, pixels} = this;
            let spans = this.discs[radius];
            if (!spans) {
                spans = new Int32Array(2 * radius + 1);
                for (let dy = -radius; dy <= radius; dy++) {
                    spans[dy + radius] = Math.floor(Math.sqrt(radius * radius + radius - dy * dy));
                }
                this.discs[radius] = spans;
            }
            const top = Math.max(0, cy - radius);
            const bottom = Math.min(plotH - 1, cy + radius);
            for (let y = top; y <= bottom; y++) {
                const half = spans[y - cy + radius];
                const row = y * plotW;
                const end = row + Math.min(b + 1, cx + half + 1);
                for (let i = row + Math.max(a, cx - half); i < end; i++) {
                    pixels[i] = colour;
                }
            }
        }

        drawAxis(low, step, rows, yOf) {
            const {ctx, dpr, plotW, plotH} = this;
            const rowPx = plotH / rows;
            const every = Math.max(1, Math.ceil((16 * dpr) / rowPx));
            const digits = step >= 0.01 ? 2 : 4;
            ctx.font = `${10 * dpr}px monospace`;
            ctx.textBaseline = 'middle';
            ctx.fillStyle = '#888';
            const firstLabel = Math.ceil(Math.round(low / step) / every) * every;
            for (let i = firstLabel; (i - Math.round(low / step)) < rows; i += every) {
                const price = i * step;
                const y = yOf(price);
                if (y < 6 * dpr || y > plotH - 6 * dpr) {
                    continue;
                }
                ctx.fillText(price.toFixed(digits), plotW + 4 * dpr, y);
            }
            const last = this.trades.lastPrice();
            if (Number.isFinite(last)) {
                const y = Math.round(yOf(last)) + 0.5;
                ctx.strokeStyle = '#ececec';
                ctx.lineWidth = dpr;
                ctx.setLineDash([2 * dpr, 2 * dpr]);
                ctx.beginPath();
                ctx.moveTo(0, y);
                ctx.lineTo(plotW, y);
                ctx.stroke();
                ctx.setLineDash([]);
                ctx.fillStyle = '#ececec';
                ctx.fillRect(plotW, y - 7 * dpr, this.axis, 14 * dpr);
                ctx.fillStyle = '#0e0e0e';
                ctx.fillText(last.toFixed(last >= 1 ? 2 : 4), plotW + 4 * dpr, y);
            }
        }
    }

    root.OstraneChart = {
        TICK_MS,
        WINDOWS_S,
        COLUMNS,
        LEVELS_PER_SIDE,
        TRADES,
        BUY,
        SELL,
        UNKNOWN,
        aggressorSide,
        niceStep,
        priceRows,
        BookHistory,
        TradeHistory,
        ChartView,
    };
})(globalThis);
