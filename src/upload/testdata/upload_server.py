#!/usr/bin/env python3
"""Scripted stand-in for the clinic's server in the upload tests.

Accepts POST /api/v1/encounters/{id}/recordings with aiohttp's own multipart parser. Every
request is appended to DIR/requests.jsonl as one JSON line once its body has been read; the
file part is stored as DIR/upload-N.bin. How to answer comes from DIR/plan.json, read for each
request: {"default": ENTRY, "by_client": {client_id: ENTRY}}, where ENTRY has
  status (int), body (str, sent as is), delay_ms (int),
  hold (bool: answer only once DIR/release exists),
  cut (bool: declare a longer body than sent, then drop the connection),
  reset (bool: drop the connection before reading the whole body).
Listens on 127.0.0.1, port 0 (the chosen port is written to DIR/port), over TLS when --cert
and --key are given.
"""
import argparse
import asyncio
import hashlib
import json
import os
import ssl

from aiohttp import web

ap = argparse.ArgumentParser()
ap.add_argument("--dir", required=True)
ap.add_argument("--cert")
ap.add_argument("--key")
args = ap.parse_args()
count = 0


def plan_for(client_id):
    try:
        with open(os.path.join(args.dir, "plan.json")) as f:
            plan = json.load(f)
    except FileNotFoundError:
        plan = {}
    entry = plan.get("by_client", {}).get(client_id)
    return entry if entry is not None else plan.get("default", {"status": 201, "body": '{"id": 1}'})


async def recordings(request):
    global count
    n = count
    count += 1
    default = plan_for(None)
    if default.get("reset"):
        await request.content.read(1000)
        request.transport.abort()
        return web.Response(status=500)
    record = {
        "n": n,
        "method": request.method,
        "path": request.path,
        "headers": [[k, v] for k, v in request.headers.items()],
        "parts": [],
    }
    client_id = None
    reader = await request.multipart()
    while True:
        part = await reader.next()
        if part is None:
            break
        data = await part.read(decode=False)
        entry = {"name": part.name, "filename": part.filename,
                 "content_type": part.headers.get("Content-Type"), "size": len(data)}
        if part.filename is None:
            entry["text"] = data.decode("utf-8", "replace")
            if part.name == "client_id":
                client_id = entry["text"]
        else:
            path = os.path.join(args.dir, "upload-%d.bin" % n)
            with open(path, "wb") as f:
                f.write(data)
            entry["sha256"] = hashlib.sha256(data).hexdigest()
        record["parts"].append(entry)
    with open(os.path.join(args.dir, "requests.jsonl"), "a") as f:
        f.write(json.dumps(record) + "\n")

    answer = plan_for(client_id)
    if answer.get("delay_ms"):
        await asyncio.sleep(answer["delay_ms"] / 1000)
    if answer.get("hold"):
        while not os.path.exists(os.path.join(args.dir, "release")):
            await asyncio.sleep(0.01)
    body = answer.get("body", "").encode("utf-8", "surrogateescape")
    if answer.get("body_hex") is not None:
        body = bytes.fromhex(answer["body_hex"])
    status = answer.get("status", 201)
    if answer.get("cut"):
        resp = web.StreamResponse(status=status)
        resp.content_length = len(body) + 100
        resp.content_type = "application/json"
        await resp.prepare(request)
        await resp.write(body)
        request.transport.abort()
        return resp
    return web.Response(status=status, body=body, content_type="application/json")


async def main():
    app = web.Application(client_max_size=1 << 30)
    app.router.add_post("/api/v1/encounters/{encounter}/recordings", recordings)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    tmp = os.path.join(args.dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, os.path.join(args.dir, "port"))
    await asyncio.Event().wait()


asyncio.run(main())
