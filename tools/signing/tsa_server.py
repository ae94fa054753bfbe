#!/usr/bin/env python3
"""A throwaway RFC 3161 time-stamp authority on 127.0.0.1 for the code signing test.

Usage: tsa_server.py PORT_FILE LIFETIME MODE CONFIG KEY SIGNER CHAIN

Listens on a free port, writes it to PORT_FILE once it accepts connections, and stops by itself
after LIFETIME seconds. Each POST body is a time-stamp query; MODE says how it is answered:
  good     openssl ts -reply with CONFIG, the TSA's KEY and certificate SIGNER, and CHAIN
  garbage  bytes that are no time-stamp reply
  once     the first query as good, every later one as garbage
  silent   no answer at all until the server stops
"""
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time

port_file, lifetime, mode, config, key, signer, chain = sys.argv[1:]
lifetime = float(lifetime)
if mode not in ("good", "garbage", "once", "silent"):
    sys.exit(f"tsa_server: unknown mode {mode}")
answered = 0


def reply(query):
    with tempfile.TemporaryDirectory() as tmp:
        query_file = os.path.join(tmp, "query.tsq")
        reply_file = os.path.join(tmp, "reply.tsr")
        with open(query_file, "wb") as f:
            f.write(query)
        subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile", query_file,
                        "-inkey", key, "-signer", signer, "-chain", chain, "-out", reply_file],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        with open(reply_file, "rb") as f:
            return f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        global answered
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if mode == "silent":
            time.sleep(lifetime)
            return
        good = mode == "good" or (mode == "once" and answered == 0)
        answered += 1
        body = reply(query) if good else b"this is no time-stamp reply\n"
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
# Written whole under a temporary name, so a reader never sees half a port number.
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + ".tmp", port_file)
threading.Timer(lifetime, server.shutdown).start()
server.serve_forever()
