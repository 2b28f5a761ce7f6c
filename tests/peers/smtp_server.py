#!/usr/bin/python3
"""SMTP peer for the tests and the demo.

Listens on 127.0.0.1 at a free port and prints "PORT <n>" as its first line. Requires
STARTTLS before AUTH and MAIL, accepts AUTH LOGIN (and PLAIN) for one user, and stores
each message in MAILDIR as NNNN.eml (the DATA bytes as received) plus NNNN.json (envelope
sender and recipients, EHLO name, AUTH mechanism, whether TLS was on).
Modes: normal; no-starttls (STARTTLS is not offered, AUTH is allowed in the clear).
"""
import argparse
import asyncio
import json
import os
import logging
import signal
import ssl
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("maildir")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user", default="qm")
    parser.add_argument("--password", default=os.environ.get("QM_PEER_PASSWORD", "geheim"))
    parser.add_argument("--mode", default="normal", choices=["normal", "no-starttls"])
    args = parser.parse_args()
    # aiosmtpd warns about its own use of a deprecated attribute and logs every failed
    # handshake with a traceback; the tests provoke those on purpose.
    warnings.filterwarnings("ignore", category=DeprecationWarning)
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    os.makedirs(args.maildir, exist_ok=True)
    tls = args.mode == "normal"
    context = None
    if tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    mechanisms = {}

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == args.user.encode()
              and auth_data.password == args.password.encode())
        if ok:
            mechanisms[id(session)] = mechanism
        return AuthResult(success=ok, handled=False)

    class Handler:
        count = 0

        async def handle_DATA(self, server, session, envelope):
            Handler.count += 1
            base = os.path.join(args.maildir, "%04d" % Handler.count)
            with open(base + ".eml", "wb") as f:
                f.write(envelope.original_content)
            with open(base + ".json", "w", encoding="utf-8") as f:
                json.dump({"mail_from": envelope.mail_from,
                           "rcpt_tos": envelope.rcpt_tos,
                           "ehlo": session.host_name,
                           "auth": mechanisms.get(id(session)),
                           "tls": session.ssl is not None}, f)
            return "250 OK"

    def factory():
        return SMTP(Handler(), hostname="quelmark-test", tls_context=context,
                    require_starttls=tls, auth_require_tls=tls, authenticator=authenticator,
                    decode_data=False)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
