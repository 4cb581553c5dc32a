#!/usr/bin/env python3
"""Scripted HTTPS server for the tests, on 127.0.0.1 only.

Usage: https_server.py --cert CERT --key KEY --routes ROUTES.json
                       --port-file FILE --log FILE [--port PORT]

Binds 127.0.0.1 on --port (default 0: a free port), writes the port number to
--port-file once it listens, and appends "GET <path>" to --log for every
request it reads. ROUTES.json is read again for every request, so that it can
be replaced (atomically, by a rename) while the server runs. Each route is
keyed by the request path (query included) and may hold:

  status               final status code (default 200)
  headers              [[name, value], ...] sent after the status line
  interim              [code, ...] 1xx responses sent before the final one
  body_hex             the body, hex encoded
  body_size            or: a generated body of this many bytes, byte i = i % 251
  content_length       "auto" (the body's size, default), "none" (no header;
                       the connection closes after the body) or a number to
                       announce instead (the connection closes after the body)
  chunked              send the body with Transfer-Encoding: chunked
  delay_before_headers seconds to wait before the final status line
  delay_after_headers  seconds to wait between the headers and the first block
  block_size           bytes per block (default 65536)
  block_delay          seconds to wait between two blocks
  never_answer         read the request, then send nothing for max_wait seconds
  max_wait             bound of never_answer (default 120)
  raw_hex              write these bytes instead of a response, then close
  repeat_hex           with raw_hex: after it, write these bytes again and again
                       until the client goes away or max_wait seconds pass (a
                       peer that never ends its headers, 1xx responses,
                       trailers or chunk line)

Unknown paths get 404. Every wait is bounded, and the process ends by itself
when its parent goes away or after an hour at most.
"""

import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_LIFETIME_SECONDS = 3600
PATTERN = bytes(range(251))


def pattern_block(offset, length):
    start = offset % 251
    repeats = (start + length) // 251 + 1
    return (PATTERN * repeats)[start:start + length]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.server.record("GET " + self.path)
        route = self.server.load_routes().get(self.path)
        if route is None:
            route = {"status": 404, "body_hex": b"no such route\n".hex()}
        try:
            self.answer(route)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def answer(self, route):
        if "raw_hex" in route:
            self.wfile.write(bytes.fromhex(route["raw_hex"]))
            self.wfile.flush()
            if route.get("repeat_hex"):
                self.repeat(bytes.fromhex(route["repeat_hex"]), float(route.get("max_wait", 120)))
            self.close_connection = True
            return
        if route.get("never_answer"):
            deadline = time.monotonic() + float(route.get("max_wait", 120))
            while time.monotonic() < deadline:
                time.sleep(0.1)
            self.close_connection = True
            return

        for code in route.get("interim", []):
            self.wfile.write(b"HTTP/1.1 %d Interim\r\n\r\n" % int(code))
            self.wfile.flush()
        time.sleep(float(route.get("delay_before_headers", 0)))

        if "body_hex" in route:
            literal = bytes.fromhex(route["body_hex"])
            size = len(literal)
        else:
            literal = None
            size = int(route.get("body_size", 0))
        chunked = bool(route.get("chunked", False))
        content_length = route.get("content_length", "auto")

        self.send_response_only(int(route.get("status", 200)))
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif content_length == "auto":
            self.send_header("Content-Length", str(size))
        elif content_length == "none":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(int(content_length)))
            if int(content_length) != size:
                self.close_connection = True
        self.end_headers()
        self.wfile.flush()
        time.sleep(float(route.get("delay_after_headers", 0)))

        block_size = max(1, int(route.get("block_size", 65536)))
        block_delay = float(route.get("block_delay", 0))
        offset = 0
        while offset < size:
            length = min(block_size, size - offset)
            if literal is not None:
                block = literal[offset:offset + length]
            else:
                block = pattern_block(offset, length)
            if chunked:
                self.wfile.write(b"%x\r\n" % length + block + b"\r\n")
            else:
                self.wfile.write(block)
            self.wfile.flush()
            offset += length
            if offset < size and block_delay > 0:
                time.sleep(block_delay)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()


    # Written in blocks of many repeats, so that the flood outpaces any
    # client; a client that stops reading ends it with a broken connection.
    def repeat(self, unit, max_wait):
        block = unit * max(1, 65536 // len(unit))
        deadline = time.monotonic() + max_wait
        while time.monotonic() < deadline:
            self.wfile.write(block)
            self.wfile.flush()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, context, routes_path, log_path, port):
        self.context = context
        self.routes_path = routes_path
        self.log_path = log_path
        self.log_lock = threading.Lock()
        self.routes_lock = threading.Lock()
        self.routes_seen = None
        self.routes = {}
        # A fixed port is bound again and again by successive servers; the
        # connections of an earlier one may still linger in TIME_WAIT.
        self.allow_reuse_address = port != 0
        super().__init__(("127.0.0.1", port), Handler)

    # Parsed again only when the file has been replaced, since a route may
    # hold a large body.
    def load_routes(self):
        with self.routes_lock:
            status = os.stat(self.routes_path)
            seen = (status.st_ino, status.st_mtime_ns, status.st_size)
            if seen != self.routes_seen:
                with open(self.routes_path, encoding="utf-8") as routes_file:
                    self.routes = json.load(routes_file)
                self.routes_seen = seen
            return self.routes

    def record(self, line):
        with self.log_lock:
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write(line + "\n")

    # The TLS handshake runs in the request's own thread, so that a client
    # that stalls or refuses the handshake holds up nobody else.
    def finish_request(self, request, client_address):
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(request, client_address)
        finally:
            try:
                request.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def watch_parent(parent):
    started = time.monotonic()
    while os.getppid() == parent and time.monotonic() - started < MAX_LIFETIME_SECONDS:
        time.sleep(0.5)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    arguments = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(arguments.cert, arguments.key)

    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    server = Server(context, arguments.routes, arguments.log, arguments.port)
    port = server.server_address[1]
    temporary = arguments.port_file + ".tmp"
    with open(temporary, "w", encoding="ascii") as port_file:
        port_file.write("%d\n" % port)
    os.replace(temporary, arguments.port_file)
    server.serve_forever(poll_interval=0.1)


if __name__ == "__main__":
    sys.exit(main())
