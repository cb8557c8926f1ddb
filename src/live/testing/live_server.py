#!/usr/bin/python3
"""Scripted WebSocket peer for the live stream tests (python3-websockets).

Usage: live_server.py LOG SCRIPT_JSON [--port N] [--cert PEM --key KEY]

Listens on 127.0.0.1 (port N, or a free one), prints the port on the first line of stdout and
then appends one JSON object per event to LOG: the opening request, every frame received (pings,
pongs and closes included) with its monotonic time, and the end of each connection.

The script (a JSON object) sets how each connection behaves:
  handshake_delay  seconds to wait before answering the opening (default 0)
  ready            "at_once" (after the start message), "never", or seconds after start
  ready_text       the text sent as ready (default {"type":"ready"})
  after_ready      texts sent right after ready
  on_binary        {"N": [texts]}: texts sent after the N-th binary frame of the connection
  close_after      after this many binary frames: "close" (closing handshake) or "abort" (TCP)
  close_mode       "close" or "abort" for close_after (default "close")
  on_stop          "stay" (default: keep reading), "abort" (drop TCP), "close"
  stop_texts       texts sent when the stop message arrives
  only_first       the script applies to the first connection only; later ones get ready at once
  conn_base        connections are numbered from conn_base + 1 (for a restarted server)
"""

import asyncio
import base64
import json
import ssl
import sys
import time

import websockets
from websockets.legacy.server import WebSocketServerProtocol

OPCODES = {0: "cont", 1: "text", 2: "binary", 8: "close", 9: "ping", 10: "pong"}


class Log:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1)

    def write(self, **entry):
        entry["t"] = time.monotonic()
        self.file.write(json.dumps(entry) + "\n")


def main():
    log_path, script = sys.argv[1], json.loads(sys.argv[2])
    args = sys.argv[3:]
    port = int(args[args.index("--port") + 1]) if "--port" in args else 0
    tls = None
    if "--cert" in args:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args[args.index("--cert") + 1], args[args.index("--key") + 1])
    log = Log(log_path)
    base = script.get("conn_base", 0)
    counter = {"n": base}

    class Protocol(WebSocketServerProtocol):
        async def read_frame(self, max_size):
            frame = await super().read_frame(max_size)
            entry = {"conn": self.conn_id, "frame": OPCODES.get(frame.opcode, str(frame.opcode)),
                     "fin": frame.fin, "size": len(frame.data)}
            if frame.opcode == 1:
                entry["text"] = frame.data.decode("utf-8", "replace")
            elif frame.opcode == 2:
                entry["data"] = base64.b64encode(frame.data).decode()
            elif frame.opcode == 8:
                entry["data"] = frame.data.hex()
            log.write(**entry)
            return frame

    async def process_request(path, headers):
        counter["n"] += 1
        conn_id = counter["n"]
        log.write(conn=conn_id, event="request", path=path,
                  headers=[[k, v] for k, v in headers.raw_items()])
        delay = script.get("handshake_delay", 0)
        if delay and (conn_id == base + 1 or not script.get("only_first")):
            await asyncio.sleep(delay)
        return None

    async def handler(ws, path=None):
        ws.conn_id = counter["n"]
        first = ws.conn_id == base + 1 or not script.get("only_first")
        s = script if first else {}
        binaries = 0
        ready_task = None

        async def send_ready(delay):
            if delay:
                await asyncio.sleep(delay)
            await ws.send(s.get("ready_text", '{"type":"ready"}'))
            for text in s.get("after_ready", []):
                await ws.send(text)

        try:
            async for message in ws:
                if isinstance(message, bytes):
                    binaries += 1
                    for text in s.get("on_binary", {}).get(str(binaries), []):
                        await ws.send(text)
                    if s.get("close_after") == binaries:
                        if s.get("close_mode", "close") == "abort":
                            ws.transport.abort()
                            return
                        await ws.close()
                        return
                    continue
                kind = json.loads(message).get("type")
                if kind == "start" and ready_task is None:
                    ready = s.get("ready", "at_once")
                    if ready != "never":
                        ready_task = asyncio.ensure_future(
                            send_ready(0 if ready == "at_once" else float(ready)))
                if kind == "stop":
                    for text in s.get("stop_texts", []):
                        await ws.send(text)
                    mode = s.get("on_stop", "stay")
                    if mode == "abort":
                        ws.transport.abort()
                        return
                    if mode == "close":
                        await ws.close()
                        return
        except websockets.ConnectionClosed:
            pass
        finally:
            log.write(conn=ws.conn_id, event="end")

    async def serve():
        server = await websockets.serve(
            handler, "127.0.0.1", port, ssl=tls, create_protocol=Protocol,
            process_request=process_request, ping_interval=None, compression=None,
            max_size=None)
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
