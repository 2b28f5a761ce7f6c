#!/usr/bin/python3
"""Someone who tries to slip into another session's data connections, for the tests.

ftp_intruder.py HOST PORT LOW-HIGH [options] connects, again and again, to each port of the
passive range LOW-HIGH and, where something listens, sends the bytes of --payload:

  --from ADDRESS   the address it connects from (default 127.0.0.1)
  --tls CAFILE     first opens a control connection of its own with AUTH TLS and FEAT and
                   keeps the TLS session it gets; every data connection resumes that session,
                   as a stranger on the customer's address would
  --login USER     logs in on that control connection too (password from QM_PROBE_PASSWORD),
                   as another customer would
  --tls-max 1.2    TLS 1.2 at most
  --hits N         stops after N data connections that were accepted (default: no limit)
  --seconds S      stops after S seconds (default 30)
  --payload TEXT   what it sends on each connection (default INTRUDER)
  --parallel N     up to N connects under way at once, each given 200 ms (without --tls);
                   by default one at a time

It stops on SIGINT or SIGTERM too. It prints "ready" on a line of its own once it polls, and at the end a JSON object:
{"hits": n, "resumed": n, "attempts": n}: hits are connections to a listening port, resumed
those on which the server took the session it resumed.
"""
import argparse
import errno
import ftplib
import json
import os
import select
import signal
import socket
import ssl
import sys
import time


def control_session(args):
    context = ssl.create_default_context(cafile=args.tls)
    if args.tls_max == "1.2":
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    ftp = ftplib.FTP_TLS(context=context)
    ftp.connect(args.host, args.port, timeout=30, source_address=(args.source, 0))
    ftp.auth()
    # A reply after the handshake brings the TLS 1.3 session ticket; a refusal does too.
    try:
        ftp.sendcmd("FEAT")
    except ftplib.error_perm:
        pass
    if args.login:
        ftp.login(args.login, os.environ["QM_PROBE_PASSWORD"])
    return ftp, context


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("ports")
    parser.add_argument("--from", dest="source", default="127.0.0.1")
    parser.add_argument("--tls", metavar="CAFILE")
    parser.add_argument("--login")
    parser.add_argument("--tls-max")
    parser.add_argument("--hits", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--payload", default="INTRUDER")
    parser.add_argument("--parallel", type=int, default=1)
    args = parser.parse_args()
    low, high = (int(p) for p in args.ports.split("-"))
    payload = args.payload.encode() * 64

    ftp = context = session = None
    if args.tls:
        ftp, context = control_session(args)
        session = ftp.sock.session
    print("ready", flush=True)

    stop = []
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.append(True))
    hits = resumed = attempts = 0
    end = time.monotonic() + args.seconds
    port = low

    def done():
        return stop or time.monotonic() >= end or (args.hits and hits >= args.hits)

    if args.parallel > 1 and not context:
        # Many connects under way at once, each given 200 ms, as a poller that does not wait
        # for dropped ones would send them.
        pending = {}
        while not done():
            while len(pending) < args.parallel:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.bind((args.source, 0))
                attempts += 1
                code = s.connect_ex((args.host, port))
                port = low if port >= high else port + 1
                if code not in (0, errno.EINPROGRESS):
                    s.close()
                    continue
                pending[s] = time.monotonic()
            _, ready, _ = select.select([], list(pending), [], 0.01)
            now = time.monotonic()
            for s in list(pending):
                if s in ready:
                    del pending[s]
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                        hits += 1
                        try:
                            s.send(payload)
                        except OSError:
                            pass
                    s.close()
                elif now - pending[s] > 0.2:
                    del pending[s]
                    s.close()
        for s in pending:
            s.close()
    # One connection at a time: on loopback a port that does not listen answers at once.
    while args.parallel <= 1 and not done():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((args.source, 0))
        s.settimeout(0.2)
        attempts += 1
        try:
            s.connect((args.host, port))
        except OSError:
            s.close()
            port = low if port >= high else port + 1
            continue
        hits += 1
        port = low if port >= high else port + 1
        s.settimeout(5)
        try:
            if context:
                s = context.wrap_socket(s, server_hostname=args.host, session=session)
                resumed += int(s.session_reused)
            s.sendall(payload)
        except OSError:
            pass
        finally:
            s.close()
    if ftp:
        ftp.close()
    print(json.dumps({"hits": hits, "resumed": resumed, "attempts": attempts}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
