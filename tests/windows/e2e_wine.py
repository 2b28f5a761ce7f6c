#!/usr/bin/python3
"""The real Windows program, installed by its setup file, run end to end under Wine.

    e2e_wine.py --dist DIST --bin BIN [--keep]

DIST holds QuelmarkUpload-Setup.exe (scripts/build-windows.sh), BIN the test build's bin/ with
qm_wine_helper.exe. Run inside an X display (xvfb-run). One fresh Wine prefix for all of it:

1. The setup file installs the program for the user, with a QuelmarkUpload.ini lying beside it.
2. The product folder lies at C:\\ORVAN2000 of the prefix, with its PARA.DBF. The settings name
   no CA file: while the test CA is not in the Windows Root store, the transfer fails and nothing
   but the TLS handshake reaches the server; then the CA is put into the store.
3. Road a): the assistant, "Komprimieren starten?", the upload over FTP with TLS to the local
   test server, the mail over STARTTLS, "Programm beenden". What arrived is checked: the folder
   and file names, the report's bytes in code page 1252 with the lines from the Windows calls,
   the archive read by Python's zipfile, the mail.
4. The product-running warning: a stand-in window of class "ShellWindow" titled
   "Orvan v3.5 - Auftragsabwicklung" gives one warning; the same title of another class none.
5. The uninstaller removes the program, its settings and the start-menu entry.
The windows are driven the way a keyboard user would: Return, Escape, the close box.
"""
import argparse
import glob
import hashlib
import io
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
ROOT = os.path.dirname(TESTS)
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run.sh")
PYTHON = "/usr/bin/python3"

MAIN_TITLE = "Quelmark EDV-Systeme - Automatische Dateiübertragung V1.24"
ASSISTANT = "Übertragungsassistent"
CONFIRM = "Komprimieren starten?"
DONE = "Übertragung abgeschlossen"
WARNING = "Orvan-Auftragsabwicklung ist noch aktiv!"
FAILED = "Übertragung fehlgeschlagen!"
PRODUCT_TITLE = "Orvan v3.5 - Auftragsabwicklung"

failures = []
passes = []


def check(ok, what, detail=""):
    print(("PASS " if ok else "FAIL ") + what + (": " + detail if detail and not ok else ""), flush=True)
    (passes if ok else failures).append(what)


class Wine:
    def __init__(self, prefix, helper):
        self.prefix = prefix
        self.helper = helper
        self.env = dict(os.environ, QM_WINE_PREFIX=prefix)

    # Output goes through files, not pipes: Wine's helper processes (the wineserver, a
    # console host) can hold a pipe open long after the program ended.
    def run(self, *args, timeout=300):
        with tempfile.TemporaryFile() as out:
            r = subprocess.run([WINE_RUN, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.STDOUT, timeout=timeout)
            out.seek(0)
            r.stdout = out.read()
        return r

    def start(self, *args):
        log = tempfile.TemporaryFile()
        p = subprocess.Popen([WINE_RUN, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT)
        p.log = log
        return p

    def windows(self):
        out = self.run(self.helper, "windows", timeout=60).stdout.decode("utf-8", "replace")
        found = {}
        for line in out.splitlines():
            handle, _, title = line.partition("\t")
            found[handle] = title
        return found

    def press(self, handle, key):
        self.run(self.helper, "press", handle, key, timeout=60)

    def drive_c(self, *parts):
        return os.path.join(self.prefix, "drive_c", *parts)


def wait_for_port(proc, what):
    line = proc.stdout.readline().decode()
    if not line.startswith("PORT "):
        raise SystemExit(what + " did not start: " + line)
    return int(line.split()[1])


def wait_until(condition, limit=60):
    """Waits for something Wine does in the background; the check after it tells the outcome."""
    deadline = time.monotonic() + limit
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.3)


def screenshot(work, name):
    """What the display shows, for a look at a failure (with ImageMagick, where installed)."""
    if shutil.which("import"):
        path = os.path.join(work, name + ".png")
        subprocess.run(["import", "-window", "root", path], capture_output=True)
        print("screenshot: " + path)


def drive(wine, program, steps, work, idle=None, limit=240):
    """Answers the program's windows until it ends: `steps` maps a window title to the key
    for it; any other window but the main one is shown in a screenshot and answered with
    Return. `idle(current, seen)` runs after each look. Returns the titles seen, in order."""
    seen, handled = [], set()
    deadline = time.monotonic() + limit
    while program.poll() is None:
        if time.monotonic() > deadline:
            screenshot(work, "timed-out")
            program.kill()
            seen.append("(timed out)")
            break
        current = wine.windows()
        for handle, title in current.items():
            # The main window is left to `idle`; the stand-in product window is the test's own.
            if handle in handled or title in (MAIN_TITLE, PRODUCT_TITLE):
                continue
            handled.add(handle)
            seen.append(title)
            key = steps.get(title)
            if key is None:
                screenshot(work, "unexpected")
                key = "return"
            wine.press(handle, key)
        if idle:
            idle(current, seen)
        time.sleep(0.3)
    program.wait()
    return seen


def close_main_after(wine, title):
    """An `idle` for drive(): closes the main window once `title` was seen and is gone."""
    def idle(current, seen):
        if title in seen and title not in current.values():
            for handle, t in current.items():
                if t == MAIN_TITLE:
                    wine.press(handle, "close")
    return idle


def make_product_folder(wine):
    base = wine.drive_c("ORVAN2000")
    os.makedirs(os.path.join(base, "DATEN"), exist_ok=True)
    os.makedirs(os.path.join(base, "REPORT"), exist_ok=True)
    shutil.copy(os.path.join(TESTS, "fixtures", "dbf", "para.dbf"), os.path.join(base, "PARA.DBF"))
    files = {
        "Übersicht März.txt": "Bestand März\r\n".encode("cp1252") * 400,
        "DATEN/BETRIEB.DBF": os.urandom(5000),
        "REPORT/Rechnung.rpt": b"RPT" * 3000,
        "leer.txt": b"",
    }
    for name, data in files.items():
        with open(os.path.join(base, *name.split("/")), "wb") as f:
            f.write(data)
    return files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="qm-e2e-")
    wine = Wine(os.path.join(work, "prefix"), os.path.join(args.bin, "qm_wine_helper.exe"))
    servers = []
    try:
        ca = os.path.join(work, "ca")
        subprocess.run(["sh", os.path.join(TESTS, "peers", "make_test_ca.sh"), ca], check=True)
        ftp_root = os.path.join(work, "ftp")
        mail_dir = os.path.join(work, "mail")
        os.makedirs(ftp_root)
        password = secrets.token_hex(8)
        env = dict(os.environ, QM_PEER_PASSWORD=password)
        ftp = subprocess.Popen([PYTHON, os.path.join(TESTS, "peers", "ftp_server.py"), ftp_root, "--user", "kunde",
                                "--tls", "required", "--cert", os.path.join(ca, "localhost.pem"),
                                "--key", os.path.join(ca, "localhost.key"),
                                "--log", os.path.join(work, "ftp.log")],
                               env=env, stdout=subprocess.PIPE)
        servers.append(ftp)
        smtp = subprocess.Popen([PYTHON, os.path.join(TESTS, "peers", "smtp_server.py"), mail_dir,
                                 "--cert", os.path.join(ca, "localhost.pem"),
                                 "--key", os.path.join(ca, "localhost.key"), "--user", "upload"],
                                env=env, stdout=subprocess.PIPE)
        servers.append(smtp)
        ftp_port = wait_for_port(ftp, "FTP server")
        smtp_port = wait_for_port(smtp, "SMTP server")

        # 1. Install, with the maker's settings beside the setup file.
        setup_dir = os.path.join(work, "setup")
        os.makedirs(setup_dir)
        shutil.copy(os.path.join(args.dist, "QuelmarkUpload-Setup.exe"), setup_dir)
        with open(os.path.join(setup_dir, "QuelmarkUpload.ini"), "w", encoding="utf-8") as f:
            f.write("[ftp]\nhost=localhost\nport=%d\nuser=kunde\npassword=%s\ntls=required\n"
                    "[smtp]\nhost=localhost\nport=%d\nuser=upload\npassword=%s\n"
                    "from=upload@localhost\nto=support@localhost\n[support]\nphone=0800 123456\n"
                    % (ftp_port, password, smtp_port, password))
        r = wine.run(os.path.join(setup_dir, "QuelmarkUpload-Setup.exe"), "/S")
        # %LOCALAPPDATA%\Programs of the prefix's user, whatever Wine named that user.
        found = glob.glob(wine.drive_c("users", "*", "AppData", "Local", "Programs", "QuelmarkUpload"))
        installed = found[0] if found else wine.drive_c("not-installed")
        check(r.returncode == 0 and os.path.isfile(os.path.join(installed, "QuelmarkUpload.exe")),
              "setup installs the program for the user", r.stdout.decode(errors="replace"))
        check(os.path.isfile(os.path.join(installed, "QuelmarkUpload.ini")),
              "setup puts the settings beside the program")
        check(os.path.isfile(os.path.join(installed, "translations", "qtbase_de.qm")),
              "German Qt translations installed")
        menus = glob.glob(wine.drive_c("users", "**", "Quelmark Dateiübertragung.lnk"), recursive=True)
        menu = menus[0] if menus else ""
        check(bool(menu), "start-menu entry made")
        program_path = "C:\\" + os.path.relpath(os.path.join(installed, "QuelmarkUpload.exe"),
                                                wine.drive_c()).replace("/", "\\")

        # 2. The product folder. The settings name no CA file: until the test CA is in the
        # Windows store, the server's certificate is not trusted and nothing but the TLS
        # handshake reaches the server.
        files = make_product_folder(wine)
        program = wine.start(program_path)
        seen = drive(wine, program, {ASSISTANT: "return", CONFIRM: "return", FAILED: "return"}, work,
                     close_main_after(wine, FAILED))
        log_path = os.path.join(work, "ftp.log")
        log = open(log_path, encoding="utf-8", errors="replace").read() if os.path.exists(log_path) else ""
        check(seen == [ASSISTANT, CONFIRM, FAILED] and os.listdir(ftp_root) == [] and "PASS" not in log,
              "a certificate the Windows store does not trust: failure, no login, nothing stored",
              "seen %r, server holds %r" % (seen, os.listdir(ftp_root)))
        r = wine.run(wine.helper, "import-root-ca", "Z:" + os.path.join(ca, "ca.pem").replace("/", "\\"))
        check(r.returncode == 0, "test CA put into the Windows Root store", r.stdout.decode(errors="replace"))

        # 3. Road a), the whole product folder.
        program = wine.start(program_path)
        seen = drive(wine, program, {ASSISTANT: "return", CONFIRM: "return", DONE: "return"}, work)
        program.log.seek(0)
        output = program.log.read().decode(errors="replace")
        check(seen == [ASSISTANT, CONFIRM, DONE], "road a): assistant, confirmation, completion dialog",
              "seen %r; output %s" % (seen, output[-2000:]))
        check(program.returncode == 0, "program ended by \"Programm beenden\"", str(program.returncode))

        folders = os.listdir(ftp_root)
        check(len(folders) == 1 and bool(re.fullmatch(r"\d{4}-\d{2}-\d{2} 1234 Müller +Söhne GmbH", folders[0])),
              "one transfer folder named by date, number and name", repr(folders))
        if len(folders) == 1:
            folder = os.path.join(ftp_root, folders[0])
            names = sorted(os.listdir(folder))
            zips = [n for n in names if re.fullmatch(r"\d{2}-\d{2}-\d{2} [0-9A-F]{32} ORVAN2000_AUTO-\d{6}\.zip", n)]
            check(len(zips) == 1 and names == sorted([zips[0], zips[0] + ".TXT"]),
                  "the archive and its report, renamed when the upload was complete", repr(names))
            if len(zips) == 1 and zips[0] + ".TXT" in names:
                data = open(os.path.join(folder, zips[0]), "rb").read()
                check(hashlib.md5(data).hexdigest().upper() == zips[0].split(" ")[1],
                      "the archive's name holds the MD5 of what arrived")
                report = open(os.path.join(folder, zips[0] + ".TXT"), "rb").read()
                text = report.decode("cp1252")
                check("Müller & Söhne GmbH".encode("cp1252") in report, "report in code page 1252", repr(report[:300]))
                version = re.search(r"Windows-Version: ([^\n\r]*)", text)
                pcname = re.search(r"PC-Name: ([^\n\r]*)", text)
                check(bool(version and version.group(1).startswith("Windows")), "report names the Windows version",
                      text[:600])
                check(bool(pcname and pcname.group(1).strip()), "report names the PC", text[:600])
                print("report:\n" + text)
                with zipfile.ZipFile(io.BytesIO(data)) as z:
                    check(z.testzip() is None, "Python's zipfile reads the archive")
                    entries = {i.filename.replace("\\", "/"): i for i in z.infolist() if not i.is_dir()}
                    for name, content in files.items():
                        entry = next((e for e in entries if e.endswith("/" + name)), None)
                        check(entry is not None and z.read(entries[entry]) == content,
                              "archive holds " + name, repr(sorted(entries)))
        left = [n for n in glob.glob(wine.drive_c("users", "*", "Temp", "*")) if n.lower().endswith(".zip")]
        check(not left, "the sent archive is gone from %TEMP%", repr(left))
        mails = sorted(n for n in os.listdir(mail_dir) if n.endswith(".eml")) if os.path.isdir(mail_dir) else []
        check(len(mails) == 1, "one notification mail", repr(mails))
        if mails:
            meta = json.load(open(os.path.join(mail_dir, mails[0][:-4] + ".json")))
            check(meta["tls"] and meta["rcpt_tos"] == ["support@localhost"], "mail over STARTTLS to support",
                  repr(meta))
        log = open(os.path.join(work, "ftp.log"), encoding="utf-8", errors="replace").read()
        check("PASS" in log and "AUTH TLS" in log, "FTP login only after AUTH TLS")

        # 4. The product-running warning.
        for window_class, expected in (("ShellWindow", [WARNING]), ("OtherClass", [])):
            standin = wine.start(wine.helper, "window", window_class, PRODUCT_TITLE)
            wait_until(lambda: PRODUCT_TITLE in wine.windows().values())
            program = wine.start(program_path)

            seen = drive(wine, program, {WARNING: "return", ASSISTANT: "escape"}, work,
                         close_main_after(wine, ASSISTANT), 120)
            standin.kill()
            check([t for t in seen if t == WARNING] == expected and ASSISTANT in seen,
                  "%s window titled %r: %s" % (window_class, PRODUCT_TITLE,
                                               "one warning" if expected else "no warning"), repr(seen))
            subprocess.run(["pkill", "-f", "qm_wine_helper.exe window"], capture_output=True)

        # 5. Uninstall.
        # The uninstaller runs from a copy of itself in %TEMP% and returns at once.
        wine.run(os.path.join(installed, "Uninstall.exe"), "/S")
        wait_until(lambda: not os.path.isdir(installed))
        left = os.listdir(installed) if os.path.isdir(installed) else []
        check(not left, "the uninstaller removes the program and its settings", repr(left))
        check(not os.path.exists(menu), "the uninstaller removes the start-menu entry")
    finally:
        for s in servers:
            s.terminate()
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=dict(os.environ, WINEPREFIX=wine.prefix),
                       capture_output=True)
        if args.keep or failures:
            print("work folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("end-to-end under Wine: %d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
