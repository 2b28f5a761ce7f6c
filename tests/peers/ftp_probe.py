#!/usr/bin/python3
"""A second FTP session for the tests, on Python's ftplib (an independent client).

ftp_probe.py HOST PORT USER [--tls CAFILE [--tls12-ciphers LIST]] COMMAND... logs in (password from the
environment variable QM_PROBE_PASSWORD), sends each COMMAND ("LIST", "RETR name",
"STOR name", "DELE name", ...; "SLEEP seconds" only waits) and prints one JSON object per
command:
{"command": ..., "code": <reply code>, "reply": <reply text>, "names": [...]} (names: what a
listing showed).
LIST, NLST, MLSD, RETR, STOR and APPE go over a data connection; STOR and APPE send the
bytes "probe". --tls12-ciphers offers TLS 1.2 at most and only the OpenSSL ciphers of LIST
(exit code 2 when this side cannot offer one of them).
"""
import argparse
import ftplib
import io
import json
import os
import ssl
import sys
import time


def code_of(error):
    text = str(error)
    return int(text[:3]) if text[:3].isdigit() else 0


class SessionTls(ftplib.FTP_TLS):
    """Data connections resume the control connection's TLS session, as servers demand
    (vsftpd's require_ssl_reuse) so that no one else can slip into a data connection."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
        return conn, size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("user")
    parser.add_argument("--tls", metavar="CAFILE")
    parser.add_argument("--tls12-ciphers", metavar="LIST")
    parser.add_argument("commands", nargs="+")
    args = parser.parse_args()
    if args.tls:
        context = ssl.create_default_context(cafile=args.tls)
        if args.tls12_ciphers:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
            context.set_ciphers(args.tls12_ciphers)
            offered = {c["name"] for c in context.get_ciphers()}
            missing = set(args.tls12_ciphers.split(":")) - offered
            if missing:
                print("cannot offer " + ":".join(sorted(missing)), file=sys.stderr)
                return 2
        ftp = SessionTls(context=context)
    else:
        ftp = ftplib.FTP()
    ftp.encoding = "utf-8"
    ftp.connect(args.host, args.port, timeout=30)
    if args.tls:
        ftp.auth()
    ftp.login(args.user, os.environ["QM_PROBE_PASSWORD"])
    if args.tls:
        ftp.prot_p()
    for command in args.commands:
        verb = command.split(" ", 1)[0].upper()
        names = []
        if verb == "SLEEP":
            time.sleep(float(command.split(" ", 1)[1]))
            continue
        try:
            if verb in ("LIST", "NLST", "MLSD"):
                reply = ftp.retrlines(command, names.append)
            elif verb == "RETR":
                reply = ftp.retrbinary(command, lambda block: names.append(len(block)))
            elif verb in ("STOR", "APPE"):
                reply = ftp.storbinary(command, io.BytesIO(b"probe"))
            else:
                reply = ftp.sendcmd(command)
        except ftplib.all_errors as error:
            reply = str(error)
        print(json.dumps({"command": command, "code": code_of(reply), "reply": reply, "names": names}),
              flush=True)
    try:
        ftp.quit()
    except ftplib.all_errors:
        ftp.close()


if __name__ == "__main__":
    sys.exit(main())
