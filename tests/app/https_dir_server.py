#!/usr/bin/env python3
"""Serves a folder over HTTPS on a free port of 127.0.0.1; prints the port, then serves until
stopped. Usage: https_dir_server.py DIR CERT KEY"""
import http.server
import os
import ssl
import sys

os.chdir(sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
