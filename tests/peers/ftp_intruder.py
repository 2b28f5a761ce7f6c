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

It prints "ready" on a line of its own once it polls, and at the end a JSON object:
{"hits": n, "resumed": n, "attempts": n}: hits are connections to a listening port, resumed
those on which the server took the session it resumed.
"""
import argparse
import ftplib
import json
import os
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
    # A reply after the handshake brings the TLS 1.3 session ticket.
    ftp.sendcmd("FEAT")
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
    args = parser.parse_args()
    low, high = (int(p) for p in args.ports.split("-"))
    payload = args.payload.encode() * 64

    ftp = context = session = None
    if args.tls:
        ftp, context = control_session(args)
        session = ftp.sock.session
    print("ready", flush=True)

    hits = resumed = attempts = 0
    end = time.monotonic() + args.seconds
    port = low
    # One connection at a time: on loopback a port that does not listen answers at once.
    while time.monotonic() < end and not (args.hits and hits >= args.hits):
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
