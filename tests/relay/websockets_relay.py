"""A relay peer built on the websockets library rather than our own framing, so that a
framing or handshake mistake shared by the client and the simulated relay still shows.

    websockets_relay.py SCENARIO DOCUMENTS [CERT KEY]

DOCUMENTS holds the binary messages to send, each as a mode byte ('w' whole, 'f' in
fragments) and a 4-byte big-endian length before its bytes. With CERT and KEY it serves
wss://. It prints one line per event on stdout: first "port N", then what the client did.

Scenarios:
  server-close  sends half the documents, a ping control frame and a {"type":"Ping"} text,
                the other half, then closes the connection with 1000.
  client-stop   sends every document, then waits for the client to close.
"""

import asyncio
import ssl
import struct
import sys

import websockets

PATH = "/api/ws/l2"
WAIT = 60  # generous: the machine may be loaded, and a lost answer fails the run anyway


def report(*words):
    print(*words, flush=True)


def read_documents(path):
    documents = []
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at < len(data):
        mode = chr(data[at])
        (size,) = struct.unpack(">I", data[at + 1 : at + 5])
        documents.append((mode, data[at + 5 : at + 5 + size]))
        at += 5 + size
    return documents


async def send_documents(ws, documents):
    for mode, payload in documents:
        if mode == "f":
            # Three fragments of unequal size, the last one short.
            cuts = [0, len(payload) // 3, len(payload) - 1, len(payload)]
            await ws.send(payload[a:b] for a, b in zip(cuts, cuts[1:]))
        else:
            await ws.send(payload)


def report_close(ws, what):
    rcvd = ws.close_rcvd.code if ws.close_rcvd else "none"
    sent = ws.close_sent.code if ws.close_sent else "none"
    report(what, "code", ws.close_code, "rcvd", rcvd, "sent", sent,
           "rcvd_then_sent", ws.close_rcvd_then_sent)


async def server_close(ws, documents):
    half = len(documents) // 2
    await send_documents(ws, documents[:half])
    pong = await ws.ping(b"interop-ping")
    await asyncio.wait_for(pong, WAIT)
    report("pong", "interop-ping")
    await ws.send('{"type":"Ping"}')
    answer = await asyncio.wait_for(ws.recv(), WAIT)
    report("text-answer", answer)
    await send_documents(ws, documents[half:])
    await ws.close(1000)
    report_close(ws, "closed")


async def client_stop(ws, documents):
    await send_documents(ws, documents)
    report("sent", len(documents))
    try:
        while True:
            message = await ws.recv()
            report("unexpected", repr(message)[:80])
    except websockets.ConnectionClosed:
        pass
    await ws.wait_closed()
    report_close(ws, "client-closed")


async def main():
    scenario = sys.argv[1]
    documents = read_documents(sys.argv[2])
    context = None
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
    run = {"server-close": server_close, "client-stop": client_stop}[scenario]
    connections = 0
    done = asyncio.get_running_loop().create_future()

    async def handler(ws):
        path = ws.path
        nonlocal connections
        connections += 1
        report("connection", connections, path)
        if path.split("?")[0] != PATH or connections > 1:
            await ws.close(1008)
            return
        try:
            subscribe = await asyncio.wait_for(ws.recv(), WAIT)
            report("subscribe", subscribe)
            await run(ws, documents)
        except Exception as e:  # reported for the test to show, never a silent hang
            report("failed", type(e).__name__, e)
        finally:
            if not done.done():
                done.set_result(None)

    # No keepalive pings of the library's own: the scenario sends the ones it checks.
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, ping_interval=None,
                                max_size=None) as server:
        report("port", server.sockets[0].getsockname()[1])
        await done
        report("done")
        # Stays up until the test ends it, so a reconnecting client finds a peer.
        await asyncio.Future()


asyncio.run(main())
