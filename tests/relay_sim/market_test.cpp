/*
 * Checks the simulated relay from its market engine up to its command line. Market messages are
 * encoded to bytes, decoded with the project's own decoder and replayed into a client book, which
 * must match the engine's state. The session tests add what a connection sees: sequence numbers,
 * deliberate gaps, malformed documents and the ways a stream ends. Seeds fix the random choices
 * and time points are passed in as arguments, so the timing tests need no sleeping. Control
 * messages, key masking, pacing and option parsing are checked with tables and small worked cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "book.hpp"
#include "l2_types.hpp"
#include "relay-sim/control.hpp"
#include "relay-sim/documents.hpp"
#include "relay-sim/market.hpp"
#include "relay-sim/options.hpp"
#include "relay-sim/session.hpp"
#include "support/book_replay.hpp"

namespace ostrane::relay_sim {
namespace {

// The span only views the string's bytes, so the string must outlive the call.
Result<l2_types::L2Envelope> decode(const std::string& bytes) {
    return l2_types::decode_envelope(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The engine keeps prices as integers; this one division gives the double that decoded prices are
// compared with.
double to_price(std::int64_t units) {
    return static_cast<double>(units) / kPriceScale;
}

// What a viewer holds after applying everything it was sent: the project's own decoder and
// book, plus the trade totals the volume documents must agree with.
struct Client {
    book::L2Book book{"sim"};
    // Running sums over the trades received so far. After 100 at 10.0 and 300 at 12.0, traded is
    // 400 and notional 4600, so the next volume document must state a vwap of 11.5.
    std::int64_t traded = 0;
    double notional = 0;
    std::uint64_t last_seq = 0;
    std::vector<l2_types::L2Envelope> received;

    // Applies one document and checks it on the way. The ASSERT returns from this method only, so
    // a caller that must stop has to test for the failure itself.
    void apply(const std::string& bytes) {
        auto decoded = decode(bytes);
        ASSERT_TRUE(decoded) << decoded.error();
        last_seq = decoded->seq;
        ostrane::testing::apply_rows(book, decoded->body);
        if (const auto* trade = std::get_if<l2_types::Trade>(&decoded->body)) {
            traded += trade->size;
            notional += trade->price * static_cast<double>(trade->size);
        } else if (const auto* volume = std::get_if<l2_types::RtVolume>(&decoded->body)) {
            // The total is compared exactly, since whole share counts convert to double without
            // loss at these sizes; the vwap gets a relative tolerance because it is a rounded sum
            // and quotient. A volume document before the first trade would fail here, as 0/0 is
            // not a number.
            EXPECT_EQ(volume->total_volume, static_cast<double>(traded));
            EXPECT_NEAR(volume->vwap, notional / static_cast<double>(traded), 1e-9 * volume->vwap);
        }
        // This move comes last: trade and volume point into decoded.
        received.push_back(std::move(*decoded));
    }
};

// Compares position by position, not by price level. An empty engine slot must be missing from the
// client's rows, and a filled one must match in price, size and exchange.
void expect_same_book(const book::L2Book& client, const Market& market) {
    for (BookSide side : {BookSide::bid, BookSide::ask}) {
        const auto& rows = side == BookSide::bid ? client.bids() : client.asks();
        const auto& engine = market.side(side);
        std::size_t engine_rows = 0;
        for (std::size_t pos = 0; pos < engine.size(); ++pos) {
            if (!engine[pos]) {
                EXPECT_FALSE(rows.contains(static_cast<std::int32_t>(pos))) << pos;
                continue;
            }
            ++engine_rows;
            const auto it = rows.find(static_cast<std::int32_t>(pos));
            // Fatal, because the lines below dereference the iterator.
            ASSERT_NE(it, rows.end()) << "position " << pos;
            EXPECT_EQ(it->second.price, to_price(engine[pos]->price));
            EXPECT_EQ(it->second.size, engine[pos]->size);
            // The engine stores an index into the code table, while the client holds the code
            // itself.
            EXPECT_EQ(it->second.exchange, kExchangeCodes[engine[pos]->exchange]);
        }
        // The loop looks only at positions the engine has, so the count is what catches client
        // rows beyond its end.
        EXPECT_EQ(rows.size(), engine_rows);
    }
}

struct BookCase {
    const char* symbol;
    std::uint64_t seed;
    std::optional<double> start_price;
    bool array_rows;
    // In the engine's integer price units. 100 demands that every quoted price be a multiple of
    // 100; 1 demands that at least one is not.
    std::int64_t expected_tick;
};

class MarketBook : public ::testing::TestWithParam<BookCase> {};

// The engine's book and a client's book built from the documents must never drift apart,
// the book must never cross, and the volume documents must add up the trades sent.
TEST_P(MarketBook, ClientBookFollowsTheEngine) {
    const BookCase c = GetParam();
    Market market(c.symbol, MarketConfig{c.seed, true, c.start_price});
    market.subscribe();
    Client client;
    std::string bytes;
    std::uint64_t seq = 0;
    std::map<MessageKind, int> kinds;
    bool finer_tick_seen = false;
    // The second condition lets the loop run past 40000 until the queue is empty, so the final
    // comparison never falls in the middle of a market step.
    for (int i = 0; i < 40000 || market.has_queued(); ++i) {
        const Message& m = market.next();
        ++kinds[m.kind];
        encode_document(market, m, ++seq, EncodeOptions{c.array_rows}, bytes);
        // Turns a fatal failure inside apply into the end of this test, instead of thousands of
        // follow-on failures.
        ASSERT_NO_FATAL_FAILURE(client.apply(bytes));
        if (m.kind == MessageKind::depth && m.quote.size > 0) {
            EXPECT_EQ(m.quote.size > 0 && m.quote.price > 0, true);
            // A price of 4001 leaves a remainder of 1 and sets the flag; 4100 leaves 0 and does
            // not.
            finer_tick_seen |= m.quote.price % 100 != 0;
            if (c.expected_tick == 100) {
                ASSERT_EQ(m.quote.price % 100, 0) << m.quote.price;
            }
        }
        // One step changes rows through several messages, so the book may be inconsistent between
        // them. Crossing is checked only once the whole step has been applied.
        if (!market.has_queued()) {
            ASSERT_LT(market.best_bid(), market.best_ask());
            ASSERT_TRUE(client.book.best_bid() && client.book.best_ask());
            ASSERT_LT(*client.book.best_bid(), *client.book.best_ask());
        }
    }
    expect_same_book(client.book, market);
    EXPECT_EQ(client.traded, market.traded_volume());
    // Covers both directions: a coarse-tick symbol must never show a finer price, and the
    // sub-dollar one must show it at least once.
    EXPECT_EQ(finer_tick_seen, c.expected_tick == 1);

    // A realistic mix: mostly depth, a fair share of trades, every trade burst summed up.
    EXPECT_GT(kinds[MessageKind::depth], 20000);
    EXPECT_GT(kinds[MessageKind::trade], 2000);
    EXPECT_GT(kinds[MessageKind::rt_volume], 1000);
    // One snapshot opens the stream; from then on the client's book lives on depth updates alone.
    EXPECT_EQ(kinds[MessageKind::snapshot], 1);
    EXPECT_EQ(kinds[MessageKind::luld], 0);  // never without a LULD subscription

    // Several exchanges, several levels deep on both sides.
    const auto bids = book::L2Book::aggregate(client.book.bids(), 100, true);
    // The last argument tells aggregate which side it is given: true for bids, false for asks.
    const auto asks = book::L2Book::aggregate(client.book.asks(), 100, false);
    EXPECT_GE(bids.size(), 4U);
    EXPECT_GE(asks.size(), 4U);
    EXPECT_GE(market.exchanges().size(), 5U);
    EXPECT_LE(market.exchanges().size(), 8U);
}

INSTANTIATE_TEST_SUITE_P(Symbols, MarketBook,
                         ::testing::Values(BookCase{"AAPL", 1, std::nullopt, false, 100},
                                           BookCase{"AAPL", 99, std::nullopt, true, 100},
                                           BookCase{"ZZZT", 7, std::nullopt, true, 100},
                                           BookCase{"PENNY", 3, 0.4, false, 1}),
                         [](const auto& info) {
                             // The seed is part of the name because AAPL appears twice and names
                             // within a suite must be unique, giving AAPL_seed1 and AAPL_seed99.
                             return std::string(info.param.symbol) + "_seed" +
                                    std::to_string(info.param.seed);
                         });

TEST(Market, SubscriberFirstGetsCompanyThenSnapshotOfTheWholeBook) {
    // The second symbol covers the generic name, which is built from the symbol itself.
    for (const auto& [symbol, name] :
         {std::pair{"AAPL", "Apple Inc."}, std::pair{"QWER", "QWER Holdings Inc."}}) {
        Market market(symbol, MarketConfig{5, true, std::nullopt});
        market.subscribe();
        std::string bytes;
        encode_document(market, market.next(), 1, {}, bytes);
        auto info = decode(bytes);
        ASSERT_TRUE(info) << info.error();
        // std::get throws if the body holds another type, so a wrong order of the first two
        // messages fails the test at this point.
        const auto& company = std::get<l2_types::ContractInfo>(info->body);
        EXPECT_EQ(company.symbol, symbol);
        EXPECT_EQ(company.long_name, name);
        EXPECT_FALSE(company.industry.empty());
        EXPECT_FALSE(company.category.empty());

        encode_document(market, market.next(), 2, {}, bytes);
        auto snapshot = decode(bytes);
        ASSERT_TRUE(snapshot) << snapshot.error();
        book::L2Book client(symbol);
        for (const auto& e : std::get<l2_types::Snapshot>(snapshot->body).bids) {
            EXPECT_EQ(e.side, "bid");
            client.apply(l2_types::to_depth_update(e));
        }
        for (const auto& e : std::get<l2_types::Snapshot>(snapshot->body).asks) {
            EXPECT_EQ(e.side, "ask");
            client.apply(l2_types::to_depth_update(e));
        }
        // Nothing may wait behind the snapshot: it has to carry the whole book by itself, which
        // the comparison below then confirms.
        EXPECT_FALSE(market.has_queued());
        expect_same_book(client, market);
    }
}

TEST(Market, LuldBandIsSentOnSubscriptionAroundThePrice) {
    const struct {
        const char* symbol;
        double percent;
    } cases[] = {{"AAPL", 0.05}, {"ZZZT", 0.10}};
    for (const auto& c : cases) {
        Market market(c.symbol, MarketConfig{11, true, std::nullopt});
        market.subscribe();
        // The company and snapshot messages are taken off the queue first, so that the next
        // message after subscribe_luld is the band.
        market.next();
        market.next();
        market.subscribe_luld();
        std::string bytes;
        encode_document(market, market.next(), 3, {}, bytes);
        auto decoded = decode(bytes);
        ASSERT_TRUE(decoded) << decoded.error();
        const auto& band = std::get<l2_types::Luld>(decoded->body);
        const double bid = to_price(market.best_bid());
        const double ask = to_price(market.best_ask());
        EXPECT_LT(band.limit_down, bid);
        EXPECT_GT(band.limit_up, ask);
        // The reference price is recovered as the middle of the band. Limits of 95 and 105 give
        // 100, and half the width over that is 0.05.
        const double reference = (band.limit_up + band.limit_down) / 2;
        EXPECT_NEAR((band.limit_up - band.limit_down) / 2 / reference, c.percent, 0.001)
            << c.symbol;
        // Ties the band to the current market: its middle must lie within one percent of the
        // midpoint between best bid and best ask.
        EXPECT_NEAR(reference, (bid + ask) / 2, reference * 0.01);
    }
}

TEST(Market, LuldBandFollowsAPriceThatMovesAway) {
    // A sub-dollar market moves in 0.0001 ticks, a larger share of its price per tick, so its
    // band moves within a short run.
    Market market("PENNY", MarketConfig{3, true, 0.4});
    market.subscribe();
    market.subscribe_luld();
    int bands = 0;
    for (int i = 0; i < 200000; ++i) {
        const Message& m = market.next();
        if (m.kind == MessageKind::luld) {
            ++bands;
            EXPECT_LT(m.limit_down, m.limit_up);
        }
    }
    // The subscription itself accounts for one band, so more than one shows that a band was sent
    // again later.
    EXPECT_GT(bands, 1);
}

TEST(Session, SameSeedSameBytesOtherSeedOtherBytes) {
    const auto run = [](std::uint64_t seed) {
        SessionOptions options;
        options.seed = seed;
        // Without a fixed clock, any time written into a document could differ between two runs
        // with the same seed.
        options.fixed_clock = true;
        Session session(options);
        session.apply(parse_control(R"({"action":"subscribe","symbol":"AAPL"})"));
        session.apply(parse_control(R"({"action":"subscribe_luld","symbol":"AAPL"})"));
        std::string all;
        std::string doc;
        const auto now = Clock::now();
        for (int i = 0; i < 5000; ++i) {
            EXPECT_EQ(session.next(doc, now), Produced::document);
            all += doc;
        }
        return all;
    };
    // The first line proves repeatability, the second that the seed has an effect at all.
    EXPECT_EQ(run(42), run(42));
    EXPECT_NE(run(42), run(43));
}

// Pulls documents until the wanted number of valid ones is reached and returns their sequence
// numbers. Malformed ones are counted separately and do not use up the quota, and one due after
// the last valid document is never pulled.
std::vector<std::uint64_t> seqs_of(Session& session, int documents, int* malformed = nullptr) {
    std::vector<std::uint64_t> seqs;
    std::string doc;
    const auto now = Clock::now();
    while (static_cast<int>(seqs.size()) < documents) {
        const Produced p = session.next(doc, now);
        auto decoded = decode(doc);
        if (p == Produced::malformed) {
            EXPECT_FALSE(decoded) << "a malformed document decoded";
            if (malformed != nullptr) {
                ++*malformed;
            }
            continue;
        }
        EXPECT_EQ(p, Produced::document);
        EXPECT_TRUE(decoded) << decoded.error();
        // There is no value to read after a failed decode, so the loop ends and the caller sees a
        // short list.
        if (!decoded) {
            break;
        }
        seqs.push_back(decoded->seq);
    }
    return seqs;
}

// Hands back a session that already has one symbol, since without a subscription next() reports
// idle and yields no documents.
Session subscribed(SessionOptions options) {
    Session session(std::move(options));
    session.apply(parse_control(R"({"action":"subscribe","symbol":"MSFT"})"));
    return session;
}

TEST(Session, SequenceNumbersAreConsecutiveFromOneAcrossSymbols) {
    Session session = subscribed({});
    session.apply(parse_control(R"({"action":"subscribe","symbol":"NVDA"})"));
    const auto seqs = seqs_of(session, 3000);
    for (std::size_t i = 0; i < seqs.size(); ++i) {
        // Both symbols draw from one counter, so the merged stream has no gaps and no repeats.
        ASSERT_EQ(seqs[i], i + 1);
    }
    EXPECT_EQ(session.last_seq(), 3000U);
    EXPECT_EQ(session.symbols(), (std::vector<std::string>{"MSFT", "NVDA"}));
}

TEST(Session, SkipSeqLeavesGapsOfKEveryEveryDocuments) {
    SessionOptions options;
    options.skip_seq = SkipSeq{3, 2};
    Session session = subscribed(options);
    // After each run of 3 documents, 2 numbers are left out: 1 to 3 are sent, 4 and 5 are skipped,
    // 6 to 8 are sent, 9 and 10 are skipped, and the next is 11.
    EXPECT_EQ(seqs_of(session, 9), (std::vector<std::uint64_t>{1, 2, 3, 6, 7, 8, 11, 12, 13}));
}

TEST(Session, MalformedDocumentsComeBetweenValidOnesWithoutTakingASeq) {
    SessionOptions options;
    options.malformed_every = 4;
    Session session = subscribed(options);
    int malformed = 0;
    const auto seqs = seqs_of(session, 20, &malformed);
    // Not 5: the twentieth valid document ends the helper's loop before the malformed one that
    // would follow it.
    EXPECT_EQ(malformed, 4);  // after documents 4, 8, 12 and 16
    for (std::size_t i = 0; i < seqs.size(); ++i) {
        EXPECT_EQ(seqs[i], i + 1);
    }
    EXPECT_EQ(session.malformed(), 4U);
}

TEST(Session, EveryMalformedVariantIsRefusedByTheDecoder) {
    std::string doc;
    // Variants are numbered from 0, and the bound comes from the encoder's own constant, so an
    // added variant is covered here without a change.
    for (std::uint64_t v = 0; v < kMalformedVariants; ++v) {
        encode_malformed("AAPL", 5, v, doc);
        const auto decoded = decode(doc);
        EXPECT_FALSE(decoded) << "variant " << v;
    }
}

TEST(Session, LimitsEndTheStreamInTheirOwnWay) {
    const auto now = Clock::now();
    const struct {
        const char* name;
        SessionOptions options;
        Produced after;
    } cases[] = {
        {"count", {.count = 5}, Produced::finished},
        {"drop", {.drop_after = 5}, Produced::drop},
        {"abort", {.abort_after = 5}, Produced::abort},
    };
    // Each limit is set to 5 and must let exactly five documents through. The result is asked for
    // twice because it has to persist: a caller that polls again must not get the stream
    // restarted, and the document count must stay at 5.
    for (const auto& c : cases) {
        Session session = subscribed(c.options);
        std::string doc;
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(session.next(doc, now), Produced::document) << c.name;
        }
        EXPECT_EQ(session.next(doc, now), c.after) << c.name;
        EXPECT_EQ(session.next(doc, now), c.after) << c.name;
        EXPECT_EQ(session.documents(), 5U) << c.name;
    }
}

// The book printed when the feed stops must be the one a client built from every document
// it was sent, level by level, whatever document the limit falls on (a market step queues
// several messages at once, and stopping inside one would print a book no client holds).
TEST(Session, PrintedBookIsTheClientsBookWhereverTheLimitFalls) {
    constexpr std::size_t kDepth = 10;
    // Runs ten limits, from 40 up to 373 in steps of 37, so that the limit lands at different
    // places within a market step. Each run also gets its own seed.
    for (std::uint64_t count = 40; count < 400; count += 37) {
        SessionOptions options{.seed = count, .count = count, .print_book = kDepth};
        Session session = subscribed(options);
        Client client;
        std::string doc;
        ::testing::internal::CaptureStdout();
        // The book is printed during the call that ends the stream, so the capture has to span the
        // whole loop.
        while (session.next(doc, Clock::now()) == Produced::document) {
            client.apply(doc);
        }
        const std::string printed = ::testing::internal::GetCapturedStdout();
        // rfind with position 0 tests for a prefix. "book MSFT " is ten characters long, hence the
        // substr(10) that leaves only the JSON.
        ASSERT_EQ(printed.rfind("book MSFT ", 0), 0U) << printed;
        const auto json = nlohmann::json::parse(printed.substr(10));
        for (const bool bids : {true, false}) {
            // The expected levels come from the client's rows through the project's own
            // aggregation, cut to the same depth as the printed book.
            const auto expected = book::L2Book::aggregate(
                bids ? client.book.bids() : client.book.asks(), kDepth, bids);
            std::vector<book::AggregatedLevel> got;
            for (const auto& level : json.at(bids ? "bids" : "asks")) {
                book::AggregatedLevel& g = got.emplace_back();
                g.price = level.at("price").get<double>();
                g.total_size = level.at("total_size").get<std::int64_t>();
                for (const auto& pair : level.at("exchanges")) {
                    g.exchanges.emplace_back(pair.at(0).get<std::string>(),
                                             pair.at(1).get<std::int64_t>());
                }
            }
            EXPECT_EQ(got, expected) << "count " << count << (bids ? " bids" : " asks");
        }
        // At least, not exactly: a limit that falls inside a market step lets that step finish
        // first.
        EXPECT_GE(session.documents(), count);
    }
}

TEST(Session, DurationCountsFromTheFirstDocument) {
    SessionOptions options;
    options.duration = std::chrono::seconds(2);
    Session session(options);
    std::string doc;
    const auto t0 = Clock::now();
    // An idle call must not start the clock. The first document comes at 5 s, so the two seconds
    // end at 7 s: 6.999 s still delivers, and exactly 7 s does not.
    EXPECT_EQ(session.next(doc, t0), Produced::idle);
    session.apply(parse_control(R"({"action":"subscribe","symbol":"MSFT"})"));
    EXPECT_EQ(session.next(doc, t0 + std::chrono::seconds(5)), Produced::document);
    EXPECT_EQ(session.next(doc, t0 + std::chrono::milliseconds(6999)), Produced::document);
    EXPECT_EQ(session.next(doc, t0 + std::chrono::seconds(7)), Produced::finished);
}

TEST(Session, LuldSubscriptionBeforeTheSymbolIsHonouredOnSubscribe) {
    Session session({});
    session.apply(parse_control(R"({"action":"subscribe_luld","symbol":"AAPL"})"));
    // A band request alone does not count as a subscription; it is kept until the symbol itself is
    // subscribed.
    EXPECT_FALSE(session.subscribed());
    session.apply(parse_control(R"({"action":"subscribe","symbol":"AAPL"})"));
    std::string doc;
    std::vector<std::size_t> kinds;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(session.next(doc, Clock::now()), Produced::document);
        kinds.push_back(decode(doc)->body.index());
    }
    // contract_info, snapshot, luld
    EXPECT_EQ(kinds, (std::vector<std::size_t>{3, 4, 6}));
}

TEST(Control, ParsesTheClientMessages) {
    const struct {
        const char* text;
        ControlAction action;
        const char* symbol;
        const char* key;
    } cases[] = {
        {R"({"action":"subscribe","symbol":"AAPL"})", ControlAction::subscribe, "AAPL", ""},
        {R"({"symbol":"TSLA","action":"subscribe_luld"})", ControlAction::subscribe_luld, "TSLA",
         ""},
        {R"({"action":"pong"})", ControlAction::pong, "", ""},
        {R"({"action":"auth","api_key":"k1"})", ControlAction::auth, "", "k1"},
        {R"({"action":"subscribe"})", ControlAction::unknown, "", ""},
        {R"({"action":"subscribe","symbol":""})", ControlAction::unknown, "", ""},
        {R"({"action":"subscribe","symbol":5})", ControlAction::unknown, "", ""},
        {R"({"action":"unsubscribe","symbol":"AAPL"})", ControlAction::unknown, "", ""},
        {R"(["subscribe","AAPL"])", ControlAction::unknown, "", ""},
        {"not json", ControlAction::unknown, "", ""},
    };
    // Symbol and key are compared for refused messages too: the "unsubscribe" case names AAPL, yet
    // must come back as unknown with an empty symbol.
    for (const auto& c : cases) {
        const auto m = parse_control(c.text);
        EXPECT_EQ(m.action, c.action) << c.text;
        EXPECT_EQ(m.symbol, c.symbol) << c.text;
        EXPECT_EQ(m.api_key, c.key) << c.text;
    }
}

TEST(Control, MasksEveryApiKey) {
    // Covers both forms of a key. In a query the value ends at the next & or at the end of the
    // text; in JSON an escaped quote does not end it. An empty value is masked as well, so the
    // output does not reveal that it was empty.
    const std::pair<const char*, const char*> cases[] = {
        {"/api/ws/l2?api_key=secret", "/api/ws/l2?api_key=****"},
        {"/api/ws/l2?x=1&api_key=secret&y=2", "/api/ws/l2?x=1&api_key=****&y=2"},
        {"/api/ws/l2?api_key=", "/api/ws/l2?api_key=****"},
        {R"({"action":"auth","api_key":"se\"cret"})", R"({"action":"auth","api_key":"****"})"},
        {R"({"api_key" : "a", "b":"api_key=c"})", R"({"api_key" : "****", "b":"api_key=****"})"},
        {"/api/ws/l2", "/api/ws/l2"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(mask_api_key(in), out) << in;
    }
}

TEST(Pacer, SpacesBurstsOnAFixedGrid) {
    Pacer pacer(100, 10);  // a burst of 10 every 100 ms
    const auto t0 = Clock::now();
    // The first call is due at once and fixes the start of the grid; later bursts fall on
    // multiples of 100 ms from it, whenever the calls happen.
    EXPECT_EQ(pacer.due(t0), 10U);
    EXPECT_EQ(pacer.due(t0 + std::chrono::milliseconds(50)), 0U);
    EXPECT_EQ(pacer.next_due(), t0 + std::chrono::milliseconds(100));
    // Late by two bursts: both are due at once, then the grid holds again.
    const auto late = t0 + std::chrono::milliseconds(300);
    // At 300 ms the bursts of 100, 200 and 300 ms are outstanding. Each call releases one of them,
    // so the fourth returns 0.
    EXPECT_EQ(pacer.due(late), 10U);
    EXPECT_EQ(pacer.due(late), 10U);
    EXPECT_EQ(pacer.due(late), 10U);
    EXPECT_EQ(pacer.due(late), 0U);
    // Counts the bursts at 0, 100 and 200 ms, which makes 30, regardless of what due() has handed
    // out.
    EXPECT_EQ(pacer.expected_by(t0 + std::chrono::milliseconds(250)), 30U);

    // Rate 0 turns pacing off: each call grants a full burst even at the same instant, and there
    // is no expected total to measure against.
    Pacer unpaced(0, 4);
    EXPECT_EQ(unpaced.due(t0), 4U);
    EXPECT_EQ(unpaced.due(t0), 4U);
    EXPECT_EQ(unpaced.expected_by(t0), 0U);
}

TEST(Options, CommandLine) {
    // Adds the program name as the first argument, as a real command line has it, and captures
    // both output streams so that usage and error text stays out of the test log.
    const auto parse = [](std::vector<const char*> args) {
        args.insert(args.begin(), "ostrane-relay-sim");
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto result = parse_command_line(static_cast<int>(args.size()), args.data());
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        return result;
    };
    auto ok = parse({"--ws", "127.0.0.1:0", "--api-key", "a", "--api-key", "b", "--rate", "0",
                     "--skip-seq", "10:3", "--seed", "9", "--ping-every", "0.5", "--count", "7"});
    ASSERT_TRUE(std::holds_alternative<Options>(ok));
    // "10:3" reads as skip 3 numbers after every 10 documents, and "0.5" as seconds, giving 500
    // ms. Repeated --api-key options add up in order instead of replacing each other.
    const auto& o = std::get<Options>(ok);
    EXPECT_EQ(o.ws_listen, std::vector<std::string>{"127.0.0.1:0"});
    EXPECT_EQ(o.api_keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(o.rate, 0);
    EXPECT_EQ(o.session.skip_seq->every, 10U);
    EXPECT_EQ(o.session.skip_seq->skip, 3U);
    EXPECT_EQ(o.session.seed, 9U);
    EXPECT_EQ(o.ping_every, std::chrono::milliseconds(500));
    EXPECT_EQ(o.session.count, 7U);
    // A limit that was not given stays unset, which is different from a limit of 0.
    EXPECT_FALSE(o.session.drop_after);

    // Refused input yields an int instead of Options: a missing part, a zero interval, a
    // non-number, a negative rate, an empty burst or an unknown option. Rate 0 is accepted above,
    // so the lower bound lies between it and -1.
    for (const auto& bad : std::vector<std::vector<const char*>>{{"--skip-seq", "10"},
                                                                 {"--skip-seq", "0:3"},
                                                                 {"--skip-seq", "1:x"},
                                                                 {"--wss", "127.0.0.1:0"},
                                                                 {"--rate", "-1"},
                                                                 {"--burst", "0"},
                                                                 {"--bogus"}}) {
        auto result = parse(bad);
        ASSERT_TRUE(std::holds_alternative<int>(result)) << bad[0];
        EXPECT_NE(std::get<int>(result), 0) << bad[0];
    }
    // Help also ends the program without options, but with exit code 0, so callers must look at
    // the value and not only at the type.
    auto help = parse({"--help"});
    ASSERT_TRUE(std::holds_alternative<int>(help));
    EXPECT_EQ(std::get<int>(help), 0);
}

}  // namespace
}  // namespace ostrane::relay_sim
