// A relay and a tunnel endpoint built on quic-go, for testing our QUIC clients against a QUIC
// stack that shares no code with ours. Each event goes to standard output as one line for the
// test to check; SIGUSR1 makes the relay close its connections with an application error.
//
//	quicgo_relay relay CERT KEY DOCUMENTS
//	quicgo_relay tunnel CERT KEY
//
// DOCUMENTS holds records of one mode byte, a 4-byte big-endian length and that many bytes,
// sent on the first connection in file order:
//
//	d  the bytes as one datagram
//	s  a unidirectional stream: the 4-byte length, the bytes, then the end of the stream
//	t  as s, with bytes after the document that the client must leave unread
//	p  as s, written in small pieces with pauses, so the document arrives over many packets
//	r  a unidirectional stream whose length field reads 1000001, one more than the client
//	   accepts, followed by as many bytes until the client stops the stream (the record's
//	   own bytes are not sent)
package main

import (
	"bufio"
	"context"
	"crypto/tls"
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"os/signal"
	"sync"
	"syscall"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/logging"
)

const (
	relayAlpn  = "vorlanth-l2"
	tunnelAlpn = "vorlanth-tunnel"
	// The code and reason the relay closes with when told to.
	closeCode   = 7
	closeReason = "relay going away"
	// quic-go 0.29 queues a datagram without checking that its frame fits the packet; a
	// larger one would make a packet the path cannot carry. The test keeps its datagram
	// documents below this.
	largestDatagram = 1100
)

var out sync.Mutex

func report(format string, args ...interface{}) {
	out.Lock()
	defer out.Unlock()
	fmt.Printf(format+"\n", args...)
}

func fatal(format string, args ...interface{}) {
	report("failed "+format, args...)
	os.Exit(1)
}

type record struct {
	mode  byte
	bytes []byte
}

func readDocuments(path string) []record {
	data, err := os.ReadFile(path)
	if err != nil {
		fatal("reading documents: %v", err)
	}
	var records []record
	for len(data) > 0 {
		if len(data) < 5 {
			fatal("documents: a truncated record header")
		}
		n := int(binary.BigEndian.Uint32(data[1:5]))
		if len(data) < 5+n {
			fatal("documents: a truncated record")
		}
		records = append(records, record{data[0], data[5 : 5+n]})
		data = data[5+n:]
	}
	return records
}

// How a connection ended, as the test compares it.
func describeClose(err error) string {
	var app *quic.ApplicationError
	if errors.As(err, &app) {
		return fmt.Sprintf("code %d remote %v reason %q", app.ErrorCode, app.Remote, app.ErrorMessage)
	}
	return fmt.Sprintf("other %v", err)
}

// Waits for the connection to end and reports how.
func reportEnd(conn quic.Connection, what string, index int) {
	<-conn.Context().Done()
	_, err := conn.AcceptStream(context.Background())
	report("%s %d %s", what, index, describeClose(err))
}

// Knows which of a connection's streams the client has begun to receive: the client routes
// documents in the order their datagram or their stream's first bytes arrived, while quic-go
// packs a datagram ahead of stream data queued before it, even into the same packet. Before
// the next datagram the relay waits for the acknowledgement of a packet that carried the
// stream's first bytes, so the documents arrive in the order the test wrote them. That costs
// a round trip per stream; the rest of a long stream still overlaps what follows.
type arrivals struct {
	logging.NullConnectionTracer
	mutex   sync.Mutex
	changed *sync.Cond
	closed  bool
	// The packets that carried a stream's first bytes (retransmissions included), until one
	// is acknowledged; then the stream's entry is nil.
	firsts map[logging.StreamID][]logging.PacketNumber
	acked  map[logging.StreamID]bool
	// Packets that carried a datagram and are not yet acknowledged. quic-go never sends a
	// datagram again; one it declares lost is reported, so that a document missing at the
	// client can be told from a fault of the client.
	datagrams map[logging.PacketNumber]bool
}

func newArrivals() *arrivals {
	a := &arrivals{firsts: map[logging.StreamID][]logging.PacketNumber{},
		acked: map[logging.StreamID]bool{}, datagrams: map[logging.PacketNumber]bool{}}
	a.changed = sync.NewCond(&a.mutex)
	return a
}

func (a *arrivals) SentPacket(hdr *logging.ExtendedHeader, _ logging.ByteCount, _ *logging.AckFrame, frames []logging.Frame) {
	a.mutex.Lock()
	defer a.mutex.Unlock()
	for _, f := range frames {
		if stream, ok := f.(*logging.StreamFrame); ok && stream.Offset == 0 && !a.acked[stream.StreamID] {
			a.firsts[stream.StreamID] = append(a.firsts[stream.StreamID], hdr.PacketNumber)
		}
		if _, ok := f.(*logging.DatagramFrame); ok {
			a.datagrams[hdr.PacketNumber] = true
		}
	}
}

func (a *arrivals) AcknowledgedPacket(level logging.EncryptionLevel, pn logging.PacketNumber) {
	if level != logging.Encryption1RTT {
		return
	}
	a.mutex.Lock()
	defer a.mutex.Unlock()
	delete(a.datagrams, pn)
	for id, packets := range a.firsts {
		for _, p := range packets {
			if p == pn {
				a.acked[id] = true
				delete(a.firsts, id)
				a.changed.Broadcast()
				break
			}
		}
	}
}

func (a *arrivals) LostPacket(level logging.EncryptionLevel, pn logging.PacketNumber, _ logging.PacketLossReason) {
	a.mutex.Lock()
	defer a.mutex.Unlock()
	if level == logging.Encryption1RTT && a.datagrams[pn] {
		delete(a.datagrams, pn)
		report("datagram-lost in packet %d (quic-go's loss detection; it may still arrive)", pn)
	}
}

func (a *arrivals) ClosedConnection(error) {
	a.mutex.Lock()
	defer a.mutex.Unlock()
	a.closed = true
	a.changed.Broadcast()
}

// Waits until the client has the stream's first bytes or the connection has ended.
func (a *arrivals) wait(id quic.StreamID) {
	a.mutex.Lock()
	defer a.mutex.Unlock()
	for !a.acked[id] && !a.closed {
		a.changed.Wait()
	}
}

// Keeps each connection's tracer under the connection's tracing id.
type tracers struct {
	logging.NullTracer
	mutex sync.Mutex
	byID  map[interface{}]*arrivals
}

func (t *tracers) TracerForConnection(ctx context.Context, _ logging.Perspective, _ logging.ConnectionID) logging.ConnectionTracer {
	a := newArrivals()
	t.mutex.Lock()
	defer t.mutex.Unlock()
	t.byID[ctx.Value(quic.ConnectionTracingKey)] = a
	return a
}

func (t *tracers) of(conn quic.Connection) *arrivals {
	t.mutex.Lock()
	defer t.mutex.Unlock()
	return t.byID[conn.Context().Value(quic.ConnectionTracingKey)]
}

// The connections of the run, so that SIGUSR1 can close them all.
type registry struct {
	mutex sync.Mutex
	conns []quic.Connection
}

func (r *registry) add(conn quic.Connection) int {
	r.mutex.Lock()
	defer r.mutex.Unlock()
	r.conns = append(r.conns, conn)
	return len(r.conns)
}

func (r *registry) closeAll() {
	r.mutex.Lock()
	defer r.mutex.Unlock()
	for i, conn := range r.conns {
		if conn.Context().Err() == nil {
			conn.CloseWithError(closeCode, closeReason)
			report("relay-closed %d", i+1)
		}
	}
}

// What quic-go had handed to the network for streams the client then refused.
var refusedBytes int

var traced = &tracers{byID: map[interface{}]*arrivals{}}

func listen(certFile, keyFile, alpn string) (quic.Listener, *registry) {
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		fatal("loading the certificate: %v", err)
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{alpn}}
	config := &quic.Config{EnableDatagrams: true, Tracer: traced}
	listener, err := quic.ListenAddr("127.0.0.1:0", tlsConf, config)
	if err != nil {
		fatal("listening: %v", err)
	}
	conns := &registry{}
	signals := make(chan os.Signal, 1)
	signal.Notify(signals, syscall.SIGUSR1)
	go func() {
		for range signals {
			conns.closeAll()
		}
	}()
	report("port %d", listener.Addr().(*net.UDPAddr).Port)
	return listener, conns
}

func framed(document []byte) []byte {
	frame := make([]byte, 4, 4+len(document))
	binary.BigEndian.PutUint32(frame, uint32(len(document)))
	return append(frame, document...)
}

// Sends one record; false when the client refused it (stopped reading the stream).
func send(conn quic.Connection, r record) (bool, error) {
	if r.mode == 'd' {
		if len(r.bytes) > largestDatagram {
			return false, fmt.Errorf("a %d-byte datagram is over %d", len(r.bytes), largestDatagram)
		}
		return true, conn.SendMessage(r.bytes)
	}
	stream, err := conn.OpenUniStreamSync(context.Background())
	if err != nil {
		return false, err
	}
	frame := framed(r.bytes)
	if r.mode == 'r' {
		frame = make([]byte, 4+1000001)
		binary.BigEndian.PutUint32(frame, 1000001)
	}
	written := 0
	switch r.mode {
	case 's', 'r':
		written, err = stream.Write(frame)
	case 't':
		_, err = stream.Write(append(frame, []byte("bytes after the document")...))
	case 'p':
		for start := 0; start < len(frame) && err == nil; start += 7 {
			end := start + 7
			if end > len(frame) {
				end = len(frame)
			}
			_, err = stream.Write(frame[start:end])
			time.Sleep(2 * time.Millisecond)
		}
	default:
		return false, fmt.Errorf("unknown record mode %q", r.mode)
	}
	defer traced.of(conn).wait(stream.StreamID())
	var stopped *quic.StreamError
	if errors.As(err, &stopped) {
		// The client stopped reading before the whole frame went out: a refusal, unless it
		// already had the document and only the trailing bytes were left.
		if r.mode == 'r' {
			refusedBytes += written
		}
		return r.mode == 't', nil
	}
	if err != nil {
		return false, err
	}
	// The client drops the stream once it has read the document, and may do so before the
	// end of the stream reaches it; quic-go then refuses to end a stream the peer stopped.
	stream.Close()
	return true, nil
}

// The client's control stream: the authentication line first, then its subscriptions.
func control(conn quic.Connection, index int) (*bufio.Reader, quic.Stream, bool) {
	stream, err := conn.AcceptStream(context.Background())
	if err != nil {
		report("no-control %d %s", index, describeClose(err))
		return nil, nil, false
	}
	lines := bufio.NewReader(stream)
	auth, err := lines.ReadString('\n')
	if err != nil {
		report("unexpected end of the control stream before the auth line: %v", err)
		return nil, nil, false
	}
	report("auth %d %s", index, auth[:len(auth)-1])
	var message struct {
		Action string `json:"action"`
		Key    string `json:"api_key"`
	}
	if err := json.Unmarshal([]byte(auth), &message); err != nil || message.Action != "auth" {
		report("unexpected auth line %q", auth)
	}
	if _, err := stream.Write([]byte("{\"status\":\"ok\"}\n")); err != nil {
		report("unexpected auth reply failure: %v", err)
		return nil, nil, false
	}
	return lines, stream, true
}

func serveRelay(conn quic.Connection, index int, documents []record) {
	go reportEnd(conn, "connection-ended", index)
	lines, _, ok := control(conn, index)
	if !ok {
		return
	}
	subscribe, err := lines.ReadString('\n')
	if err != nil {
		report("unexpected end of the control stream before the subscription: %v", err)
		return
	}
	report("subscribe %d %s", index, subscribe[:len(subscribe)-1])
	// Anything more on the control stream is reported as it comes.
	go func() {
		for {
			line, err := lines.ReadString('\n')
			if err != nil {
				return
			}
			report("control %d %s", index, line[:len(line)-1])
		}
	}()
	if index > 1 {
		return
	}
	datagrams, streams, refused := 0, 0, 0
	for i, r := range documents {
		delivered, err := send(conn, r)
		if err != nil {
			report("failed sending record %d (%c): %v", i, r.mode, err)
			return
		}
		switch {
		case !delivered:
			refused++
		case r.mode == 'd':
			datagrams++
		default:
			streams++
		}
	}
	report("sent %d datagrams %d streams %d refused", datagrams, streams, refused)
	report("refused-bytes %d", refusedBytes)
}

func runRelay(certFile, keyFile, documentsFile string) {
	documents := readDocuments(documentsFile)
	listener, conns := listen(certFile, keyFile, relayAlpn)
	for {
		conn, err := listener.Accept(context.Background())
		if err != nil {
			fatal("accepting: %v", err)
		}
		index := conns.add(conn)
		report("connected %d", index)
		go serveRelay(conn, index, documents)
	}
}

// One tunnelled connection: the service line, the connected reply with a greeting in the same
// write, then every byte echoed until the client finishes its side.
func serveTunnelStream(stream quic.Stream, index int) {
	lines := bufio.NewReader(stream)
	line, err := lines.ReadString('\n')
	if err != nil {
		report("unexpected end of a service stream: %v", err)
		return
	}
	line = line[:len(line)-1]
	report("service %d %s", index, line)
	var request struct {
		Service string `json:"service"`
	}
	if err := json.Unmarshal([]byte(line), &request); err != nil || request.Service != "echo" {
		stream.Write([]byte("{\"status\":\"error\",\"message\":\"unknown service\"}\n"))
		stream.Close()
		return
	}
	if _, err := stream.Write([]byte("{\"status\":\"connected\"}\nhello from echo\n")); err != nil {
		report("unexpected failure of the connected reply: %v", err)
		return
	}
	n, err := io.Copy(stream, lines)
	if err != nil {
		report("echo-broken %d after %d bytes: %v", index, n, err)
		return
	}
	stream.Close()
	report("echoed %d %d", index, n)
}

func serveTunnel(conn quic.Connection, index int) {
	go reportEnd(conn, "tunnel-ended", index)
	// The authentication stream stays open, idle, for the connection's life.
	if _, _, ok := control(conn, index); !ok {
		return
	}
	for {
		stream, err := conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go serveTunnelStream(stream, index)
	}
}

func runTunnel(certFile, keyFile string) {
	listener, conns := listen(certFile, keyFile, tunnelAlpn)
	for {
		conn, err := listener.Accept(context.Background())
		if err != nil {
			fatal("accepting: %v", err)
		}
		index := conns.add(conn)
		report("tunnel-connected %d", index)
		go serveTunnel(conn, index)
	}
}

func main() {
	switch {
	case len(os.Args) == 5 && os.Args[1] == "relay":
		runRelay(os.Args[2], os.Args[3], os.Args[4])
	case len(os.Args) == 4 && os.Args[1] == "tunnel":
		runTunnel(os.Args[2], os.Args[3])
	default:
		fatal("usage: quicgo_relay relay CERT KEY DOCUMENTS | tunnel CERT KEY")
	}
}
