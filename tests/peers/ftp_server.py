#!/usr/bin/python3
"""FTP peer for the tests, the benchmark and the demo.

Serves ROOT on 127.0.0.1 at a free port and prints "PORT <n>" as its first line.
--mode takes a comma-separated list of the failures the upload must cope with:
  normal             plain server
  refuse-login       every login is answered with 530 and a message text
  echo-password      every login is refused with a text that repeats the password
  refuse-stor        STOR is answered with 553 and a message text
  refuse-cwd         CWD into a folder (not "/") is answered with 550
  refuse-rename      RNFR is answered with 550
  cut-rename=K       the first K RNTO are carried out, but the connection is closed before
                     their answer
  refuse-size, refuse-mlst, refuse-list, refuse-appe
                     the command is answered with 502 (not implemented)
  full               STOR is answered with 452 (no room on the server)
  full-after=N       a STOR keeps only N bytes and is answered with 552; from then on
                     every STOR and APPE is answered with 452
  cut-after=N        the data connection of a STOR is closed after N bytes (426 follows)
  cuts=K             only the first K data connections are cut (with cut-after)
  store-only=N       everything is read and 226 sent, but only the first N bytes are kept
  store-extra=N      N bytes more than were sent are kept (of uploads over 64 KiB)
  pasv-closed        PASV names a port where nothing listens
  busy-after-close=S for S seconds after a session ends, a new connection is greeted with 421
                     "too many connections" and closed, as a server at its limit does while it
                     still counts the session that just ended
  refuse-data=K      the first K STOR and APPE make an empty copy and close the data
                     connection with 425, as servers do when someone else reached the
                     passive port first
  throttle=BPS       uploads are read at no more than BPS bytes per second
  rcvbuf=BYTES       the receive buffer of each data connection
  silent-after=N     after N bytes of a STOR nothing more is read or answered
  silent             the greeting is never sent and nothing is answered
  hash               FEAT offers HASH (SHA-1 current, MD5 on OPTS HASH MD5), as the draft
                     describes it
  xmd5               FEAT offers XMD5, answered "250 <md5>"
  wrong-digests=N    the first N digests HASH and XMD5 answer are those of other bytes
  hash-part          HASH answers with the digest of the file's first half, and says so
  refuse-hash        HASH is answered with 550 (while FEAT still offers it)
  hash-once          only the first HASH is answered, the others with 550
  slow-digest=S      HASH and XMD5 answer after S seconds
--tls offered|required|old (with --cert and --key) adds explicit FTP over TLS (AUTH TLS,
PBSZ, PROT); "required" refuses the login and data connections without it; "old" offers
nothing newer than TLS 1.1.
"""
import argparse
import hashlib
import logging
import os
import signal
import socket
import sys
import time

from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

REFUSE_LOGIN_TEXT = "Anmeldung abgelehnt, Zugang gesperrt"
REFUSE_STOR_TEXT = "Speichern nicht erlaubt: Kontingent erschöpft"
FULL_TEXT = "Nicht genug Speicherplatz auf dem Server"

VALUED = ("cut-after", "cuts", "throttle", "silent-after", "store-only", "store-extra",
          "full-after", "rcvbuf", "wrong-digests", "slow-digest", "refuse-data",
          "busy-after-close", "cut-rename")
FLAGS = ("normal", "refuse-login", "echo-password", "pasv-closed", "refuse-stor", "refuse-cwd", "refuse-rename",
         "refuse-size", "refuse-mlst", "refuse-list", "refuse-appe", "full", "silent", "hash", "xmd5",
         "hash-part", "refuse-hash", "hash-once")


def parse_modes(text):
    modes = {}
    for part in filter(None, text.split(",")):
        name, _, value = part.partition("=")
        if name in VALUED and value:
            modes[name] = int(value)
        elif name in FLAGS and not value:
            modes[name] = True
        else:
            raise SystemExit("unknown mode: " + part)
    return modes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--user", default="qm")
    parser.add_argument("--password", default=os.environ.get("QM_PEER_PASSWORD", "geheim"))
    parser.add_argument("--mode", default="normal")
    parser.add_argument("--tls", choices=("offered", "required", "old"))
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log", help="file that receives every command line the server reads")
    args = parser.parse_args()
    modes = parse_modes(args.mode)

    log_file = open(args.log, "a", encoding="utf-8", buffering=1) if args.log else None

    def log(text):
        if log_file:
            log_file.write(text + "\n")

    class Authorizer(DummyAuthorizer):
        def validate_authentication(self, username, password, handler):
            if "refuse-login" in modes:
                raise AuthenticationFailed(REFUSE_LOGIN_TEXT)
            if "echo-password" in modes:
                raise AuthenticationFailed("Kennwort %s ist falsch" % password)
            super().validate_authentication(username, password, handler)

    authorizer = Authorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")

    stalled = []  # channels kept open but no longer read
    cut_count = [0]
    wrong_count = [0]
    refused_data = [0]
    busy_until = [0.0]
    cut_renames = [0]

    if args.tls:
        from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler
        base_handler, base_dtp = TLS_FTPHandler, TLS_DTPHandler
    else:
        base_handler = FTPHandler
        base_dtp = ThrottledDTPHandler if "throttle" in modes else DTPHandler

    # The library binds its read event to its own handle_read; dispatch through the
    # instance so that the handler below (also under TLS) does the reading.
    DTPHandler.handle_read_event = lambda self: self.handle_read()

    cut_after = modes.get("cut-after")
    silent_after = modes.get("silent-after")
    store_only = modes.get("store-only", modes.get("full-after"))

    class DataHandler(base_dtp):
        read_limit = modes.get("throttle", 0)

        def __init__(self, sock, cmd_channel):
            if "rcvbuf" in modes:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, modes["rcvbuf"])
            super().__init__(sock, cmd_channel)
            self.kept = 0
            self.full = False
            cut_limit = modes.get("cuts")
            self.cut_here = cut_after is not None and (cut_limit is None or cut_count[0] < cut_limit)

        def readable(self):
            # A TLS client starts its handshake as soon as the data connection is open,
            # before the transfer command; the plain handler would take that for a hang-up.
            if getattr(self, "_ssl_accepting", False):
                return True
            return super().readable()

        def handle_read(self):
            if not (self.cut_here or silent_after is not None or store_only is not None):
                return super().handle_read()
            try:
                chunk = self.recv(self.ac_in_buffer_size)
            except Exception:
                return super().handle_error()
            if not chunk:
                self.transfer_finished = True
                return
            limit = cut_after if self.cut_here else silent_after
            if limit is None:
                limit = store_only
            room = max(limit - self.kept, 0) if limit is not None else len(chunk)
            self.tot_bytes_received += len(chunk)
            self.file_obj.write(chunk[:room])
            self.kept += min(room, len(chunk))
            if store_only is not None and not self.cut_here and silent_after is None:
                if "full-after" in modes and self.tot_bytes_received > store_only:
                    self.full = True
                return
            if self.tot_bytes_received < limit:
                return
            self.file_obj.flush()
            if self.cut_here:
                cut_count[0] += 1
                log("CUT %d" % limit)
                self._resp = ("426 Verbindung getrennt; Übertragung abgebrochen.", logging.info)
                self.close()
            else:
                log("SILENT %d" % limit)
                stalled.append(self)
                self.del_channel()

        def close(self):
            extra = modes.get("store-extra")
            if (extra and self.receive and self.transfer_finished and not self.file_obj.closed
                    and self.tot_bytes_received > 65536):
                self.file_obj.write(b"\0" * extra)
            if getattr(self, "full", False) and self.transfer_finished:
                modes["full"] = True
                self._resp = ("552 " + FULL_TEXT, logging.info)
            super().close()

    def refuse(name):
        def handler(self, *_):
            self.respond("502 %s nicht implementiert." % name)
        return handler

    class Handler(base_handler):
        banner = "Quelmark test FTP"
        auth_failed_timeout = 0
        use_sendfile = False
        proto_cmds = dict(base_handler.proto_cmds)
        digests = []
        if "hash" in modes:
            digests.append("HASH")
            proto_cmds["HASH"] = dict(perm="r", auth=True, arg=True, help="Syntax: HASH <SP> file-name.")
        if "xmd5" in modes:
            digests.append("XMD5")
            proto_cmds["XMD5"] = dict(perm="r", auth=True, arg=True, help="Syntax: XMD5 <SP> file-name.")
        hash_algorithm = "SHA-1"

        def ftp_FEAT(self, line):
            own = self._extra_feats
            self._extra_feats = list(own)
            if "HASH" in self.digests:
                marked = [a + "*" if a == self.hash_algorithm else a for a in ("SHA-1", "MD5")]
                self._extra_feats.append("HASH " + ";".join(marked))
            if "XMD5" in self.digests:
                self._extra_feats.append("XMD5")
            try:
                return super().ftp_FEAT(line)
            finally:
                self._extra_feats = own

        def digest_of(self, path, algorithm, length=None):
            digest = hashlib.new(algorithm)
            with open(path, "rb") as f:
                if length is not None:
                    digest.update(f.read(length))
                for block in iter(lambda: f.read(1 << 20), b""):
                    if length is not None:
                        break
                    digest.update(block)
            if modes.get("wrong-digests", 0) > wrong_count[0]:
                wrong_count[0] += 1
                digest.update(b"x")
            return digest.hexdigest()

        def answer_digest(self, reply):
            delay = modes.get("slow-digest")
            if delay:
                def later():
                    if not self._closed:
                        self.respond(reply)
                self.ioloop.call_later(delay, later)
            else:
                self.respond(reply)

        def ftp_HASH(self, path):
            if not os.path.isfile(path):
                return self.respond("550 No such file.")
            if "refuse-hash" in modes:
                return self.respond("550 HASH: Operation not permitted.")
            if "hash-once" in modes:
                if modes.get("hashed"):
                    return self.respond("550 HASH: Operation not permitted.")
                modes["hashed"] = True
            algorithm = "sha1" if self.hash_algorithm == "SHA-1" else "md5"
            size = os.path.getsize(path)
            if "hash-part" in modes:
                size //= 2
            self.push("213-Computing %s digest\r\n" % self.hash_algorithm)
            digest = self.digest_of(path, algorithm, size if "hash-part" in modes else None)
            self.answer_digest("213 %s 0-%d %s %s" % (self.hash_algorithm, size, digest, self.fs.fs2ftp(path)))

        def ftp_XMD5(self, path):
            if not os.path.isfile(path):
                return self.respond("550 No such file.")
            self.answer_digest("250 " + self.digest_of(path, "md5").upper())

        def handle(self):
            log("CONNECT")
            if time.monotonic() < busy_until[0]:
                log("BUSY")
                self.turned_away = True
                self.push("421 There are too many connections from your internet address.\r\n")
                self.close_when_done()
                return
            if "silent" in modes:
                stalled.append(self)
                self.del_channel()
                return
            super().handle()

        def close(self):
            if "busy-after-close" in modes and not getattr(self, "turned_away", False):
                busy_until[0] = time.monotonic() + modes["busy-after-close"]
            super().close()

        def pre_process_command(self, line, cmd, arg):
            log("PASS ******" if cmd == "PASS" else line)
            super().pre_process_command(line, cmd, arg)

        def ftp_OPTS(self, line):
            if line.upper() == "UTF8 ON":
                return self.respond("200 Always in UTF8 mode.")
            if "HASH" in self.digests and line.upper().startswith("HASH"):
                wanted = line[4:].strip().upper()
                if wanted in ("SHA-1", "MD5"):
                    self.hash_algorithm = wanted
                elif wanted:
                    return self.respond("501 Unknown algorithm.")
                return self.respond("200 " + self.hash_algorithm)
            return super().ftp_OPTS(line)

        def ftp_PASV(self, line):
            if "pasv-closed" not in modes:
                return super().ftp_PASV(line)
            probe = socket.socket()
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
            probe.close()
            log("PASV-CLOSED %d" % port)
            return self.respond("227 Entering passive mode (127,0,0,1,%d,%d)." % (port >> 8, port & 0xFF))

        def ftp_CWD(self, path):
            if "refuse-cwd" in modes and self.fs.fs2ftp(path) != "/":
                return self.respond("550 Zugriff auf den Ordner verweigert.")
            return super().ftp_CWD(path)

        def ftp_RNFR(self, path):
            if "refuse-rename" in modes:
                return self.respond("550 Umbenennen nicht erlaubt.")
            return super().ftp_RNFR(path)

        def ftp_RNTO(self, path):
            if cut_renames[0] < modes.get("cut-rename", 0):
                cut_renames[0] += 1
                src = self._rnfr
                self._rnfr = None
                os.rename(src, path)
                log("CUT-RENAME")
                return self.close()
            return super().ftp_RNTO(path)

        def ftp_STOR(self, file, mode="w"):
            if "refuse-stor" in modes:
                return self.respond("553 " + REFUSE_STOR_TEXT)
            if "full" in modes:
                return self.respond("452 " + FULL_TEXT)
            if refused_data[0] < modes.get("refuse-data", 0):
                refused_data[0] += 1
                open(file, "ab").close()
                self._shutdown_connecting_dtp()
                log("REFUSED-DATA")
                return self.respond("425 Security: Bad IP connecting.")
            secure_control = bool(getattr(self, "_ssl_established", False))
            secure_data = bool(getattr(self, "_prot", False))
            log("SECURE control=%d data=%d" % (secure_control, secure_data))
            return super().ftp_STOR(file, mode)

    for mode_name, command in (("refuse-size", "SIZE"), ("refuse-mlst", "MLST"),
                               ("refuse-list", "LIST"), ("refuse-appe", "APPE")):
        if mode_name in modes:
            setattr(Handler, "ftp_" + command, refuse(command))

    if args.tls:
        Handler.certfile = args.cert
        Handler.keyfile = args.key
        Handler.tls_control_required = args.tls == "required"
        Handler.tls_data_required = args.tls == "required"
        if args.tls == "old":
            from OpenSSL import SSL
            context = SSL.Context(SSL.TLSv1_1_METHOD)
            context.set_cipher_list(b"DEFAULT:@SECLEVEL=0")
            context.use_certificate_chain_file(args.cert)
            context.use_privatekey_file(args.key)
            Handler.ssl_context = context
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
