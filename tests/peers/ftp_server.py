#!/usr/bin/python3
"""FTP peer for the tests, the benchmark and the demo.

Serves ROOT on 127.0.0.1 at a free port and prints "PORT <n>" as its first line.
Modes imitate the failures the upload must cope with:
  normal             plain server
  refuse-login       every login is answered with 530 and a message text
  refuse-stor        STOR is answered with 553 and a message text
  cut-after=N        the data connection of a STOR is closed after N bytes (426 follows)
  throttle=BPS       uploads are read at no more than BPS bytes per second
  silent-after=N     after N bytes of a STOR nothing more is read or answered
  silent             the greeting is never sent and nothing is answered
"""
import argparse
import os
import logging
import signal
import sys

from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

REFUSE_LOGIN_TEXT = "Anmeldung abgelehnt, Zugang gesperrt"
REFUSE_STOR_TEXT = "Speichern nicht erlaubt: Kontingent erschöpft"


def parse_mode(text):
    name, _, value = text.partition("=")
    if name in ("cut-after", "throttle", "silent-after"):
        return name, int(value)
    if name in ("normal", "refuse-login", "refuse-stor", "silent") and not value:
        return name, 0
    raise SystemExit("unknown mode: " + text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--user", default="qm")
    parser.add_argument("--password", default=os.environ.get("QM_PEER_PASSWORD", "geheim"))
    parser.add_argument("--mode", default="normal")
    parser.add_argument("--log", help="file that receives every command line the server reads")
    args = parser.parse_args()
    mode, amount = parse_mode(args.mode)

    log_file = open(args.log, "a", encoding="utf-8", buffering=1) if args.log else None

    def log(text):
        if log_file:
            log_file.write(text + "\n")

    class Authorizer(DummyAuthorizer):
        def validate_authentication(self, username, password, handler):
            if mode == "refuse-login":
                raise AuthenticationFailed(REFUSE_LOGIN_TEXT)
            super().validate_authentication(username, password, handler)

    authorizer = Authorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")

    stalled = []  # data channels kept open but no longer read

    base_dtp = ThrottledDTPHandler if mode == "throttle" else DTPHandler

    class DataHandler(base_dtp):
        read_limit = amount if mode == "throttle" else 0

        def handle_read(self):
            if mode not in ("cut-after", "silent-after"):
                return super().handle_read()
            try:
                chunk = self.recv(self.ac_in_buffer_size)
            except Exception:
                return super().handle_error()
            if not chunk:
                self.transfer_finished = True
                return
            room = amount - self.tot_bytes_received
            self.tot_bytes_received += len(chunk)
            self.file_obj.write(chunk[:max(room, 0)])
            if self.tot_bytes_received < amount:
                return
            self.file_obj.flush()
            if mode == "cut-after":
                log("CUT %d" % amount)
                self._resp = ("426 Verbindung getrennt; Übertragung abgebrochen.", logging.info)
                self.close()
            else:
                log("SILENT %d" % amount)
                stalled.append(self)
                self.del_channel()

        handle_read_event = handle_read

    class Handler(FTPHandler):
        banner = "Quelmark test FTP"
        auth_failed_timeout = 0
        use_sendfile = False

        def handle(self):
            log("CONNECT")
            if mode == "silent":
                stalled.append(self)
                self.del_channel()
                return
            super().handle()

        def pre_process_command(self, line, cmd, arg):
            log("PASS ******" if cmd == "PASS" else line)
            super().pre_process_command(line, cmd, arg)

        def ftp_OPTS(self, line):
            if line.upper() == "UTF8 ON":
                return self.respond("200 Always in UTF8 mode.")
            return super().ftp_OPTS(line)

        def ftp_STOR(self, file, mode_="w"):
            if mode == "refuse-stor":
                return self.respond("553 " + REFUSE_STOR_TEXT)
            return super().ftp_STOR(file, mode_)

    Handler.authorizer = authorizer
    Handler.dtp_handler = DataHandler
    Handler.encoding = "utf-8"

    logging.basicConfig(level=logging.CRITICAL)
    server = FTPServer(("127.0.0.1", 0), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("PORT %d" % server.socket.getsockname()[1], flush=True)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
