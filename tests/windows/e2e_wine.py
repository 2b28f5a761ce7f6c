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
   3c. A file of the product folder lies on a network drive that stops answering in the middle
   of a read (a FUSE file system, where this machine has one): the customer closes the window
   while it packs, and the program ends at once; nothing is sent, no archive is left.
4. The product-running warning: a stand-in window of class "ShellWindow" titled
   "Orvan v3.5 - Auftragsabwicklung" gives one warning; the same title of another class none.
5. The window shows the program's own icon in its title bar (the icons Wine hands to X11).
6. An upgrade over an older version (every installed file changed) while that version runs:
   silently the setup fails and changes nothing; interactively it asks (German) to end the
   program, and after "Wiederholen" replaces every file and keeps the customer's settings.
7. The uninstaller removes the program, its settings and the start-menu entry.
8. Installed into a folder of the user's that holds files of its own, some in the folders the
   program uses, and a settings file: the settings beside the setup file replace it; the
   uninstaller removes what was installed, and leaves the user's files and their folders.
The windows are driven the way a keyboard user would: Return, Escape, the close box, a click.
Everything this test starts runs in its own Wine prefix, and only that prefix's processes are
ended.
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

from harness import ROOT, TESTS, WINE_RUN, check, end_prefix, finish, ico_images

PYTHON = "/usr/bin/python3"

VERSION = re.search(r"project\(QuelmarkUpload VERSION ([0-9.]+)",
                    open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8").read()).group(1)
MAIN_TITLE = "Quelmark EDV-Systeme - Automatische Dateiübertragung V" + VERSION
ASSISTANT = "Übertragungsassistent"
CONFIRM = "Komprimieren starten?"
DONE = "Übertragung abgeschlossen"
WARNING = "Orvan-Auftragsabwicklung ist noch aktiv!"
FAILED = "Übertragung fehlgeschlagen!"
CONTINUE = "Übertragung fortsetzen?"
PRODUCT_TITLE = "Orvan v3.5 - Auftragsabwicklung"
SETUP_TITLE = "Installation von Quelmark Dateiübertragung"
STILL_RUNNING = "Quelmark Dateiübertragung läuft noch."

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

    def texts(self, handle):
        return self.run(self.helper, "texts", handle, timeout=60).stdout.decode("utf-8", "replace")

    def click(self, handle, text):
        self.run(self.helper, "click", handle, text, timeout=60)

    def find_window(self, title, limit=60, exclude=()):
        """The handle of a window whose title starts with `title`, once there; None if not."""
        found = []

        def look():
            found[:] = [h for h, t in self.windows().items() if t.startswith(title) and h not in exclude]
            return bool(found)
        wait_until(look, limit)
        return found[0] if found else None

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


def drive(wine, program, steps, work, idle=None, limit=240, others=()):
    """Answers the program's windows until it ends: `steps` maps a window title to the key
    for it; any other window but the main one and those whose titles start with one of
    `others` is shown in a screenshot and answered with Return. `idle(current, seen)` runs
    after each look. Returns the titles seen, in order."""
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
            if handle in handled or title in (MAIN_TITLE, PRODUCT_TITLE) or title.startswith(tuple(others)):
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


def setup_question(wine, setup_exe, work, shot):
    """Starts the setup interactively, answers its folder page with "Installieren" and returns
    (setup, page, question, the question's text) once its question came; shown in `shot`."""
    setup = wine.start(setup_exe)
    page = wine.find_window(SETUP_TITLE)
    if page:
        wine.press(page, "return")  # "Installieren" on the folder page
    question = wine.find_window(SETUP_TITLE, exclude=(page,)) if page else None
    text = wine.texts(question) if question else ""
    screenshot(work, shot)
    return setup, page, question, text


def kept_transfer(wine):
    """What the program keeps of a transfer for its next start: the user's application data."""
    return glob.glob(wine.drive_c("users", "*", "AppData", "Local", "QuelmarkUpload", "Übertragung", "*"))


def md5s(folder):
    """{relative path: MD5} of every file below `folder`."""
    found = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            found[os.path.relpath(path, folder)] = hashlib.md5(open(path, "rb").read()).hexdigest()
    return found


def ico_pixels():
    """{(width, height): [ARGB, ...]} of the program icon's bitmap images, top row first."""
    pixels = {}
    for (w, h), data in ico_images().items():
        if data.startswith(b"\x89PNG"):
            continue
        # A BITMAPINFOHEADER, then 32-bit BGRA rows from the bottom up.
        bits = data[int.from_bytes(data[0:4], "little"):]
        rows = [bits[y * w * 4:(y + 1) * w * 4] for y in range(h)][::-1]
        pixels[(w, h)] = [int.from_bytes(row[x * 4:x * 4 + 4], "little") for row in rows for x in range(w)]
    return pixels


def x11_window_icons(title):
    """The icons Wine handed to X11 for the window of this title (_NET_WM_ICON: what a title
    bar and a taskbar show), {(width, height): [ARGB, ...]}."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    ids = [line.split()[0] for line in tree.splitlines() if '"%s"' % title in line]
    if not ids:
        return {}
    out = subprocess.run(["xprop", "-notype", "-id", ids[0], "32c", "_NET_WM_ICON"], capture_output=True,
                         text=True).stdout
    numbers = [int(n) for n in re.findall(r"\d+", out.partition("=")[2])]
    icons = {}
    while len(numbers) >= 2:
        w, h = numbers[0], numbers[1]
        icons[(w, h)] = numbers[2:2 + w * h]
        numbers = numbers[2 + w * h:]
    return icons


def shows_our_icon(title):
    """Whether the window's title-bar icons are the program's own images, and what differed."""
    shown = x11_window_icons(title)
    drawn = ico_pixels()
    if not shown or any(size not in drawn for size in shown):
        return False, "sizes shown %r" % sorted(shown)
    worst = 0
    for size, pixels in shown.items():
        for a, b in zip(pixels, drawn[size]):
            alpha_a, alpha_b = a >> 24, b >> 24
            worst = max(worst, abs(alpha_a - alpha_b))
            # The colour of a pixel that is (nearly) transparent is of no account.
            if min(alpha_a, alpha_b) > 16:
                worst = max(worst, *(abs((a >> s & 255) - (b >> s & 255)) for s in (0, 8, 16)))
    # Handing the icon over may round each colour a little; another icon differs by far more.
    return worst <= 8, "sizes %r, largest difference %d" % (sorted(shown), worst)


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


def hanging_share(backing, mount):
    """tests/peers/hanging_share.py serving `backing` at `mount`, once mounted; None (and why) where
    FUSE cannot run here."""
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        return None, "needs root and /dev/fuse"
    if subprocess.run([PYTHON, "-c", "import fusepy"], capture_output=True).returncode != 0:
        return None, "python3-fusepy is not installed"
    os.makedirs(mount, exist_ok=True)
    share = subprocess.Popen([PYTHON, os.path.join(TESTS, "peers", "hanging_share.py"), backing, mount,
                              mount + ".release"], stdout=subprocess.PIPE)
    if share.stdout.readline().strip() != b"MOUNTED":
        share.kill()
        share.wait()
        return None, "the file system did not mount"
    return share, ""


def end_share(share, mount):
    """Lets every blocked call go on, ends the file system and waits until it is unmounted."""
    open(mount + ".release", "w").close()
    share.terminate()
    share.wait(30)
    subprocess.run(["umount", "-l", mount], stderr=subprocess.DEVNULL)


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

        # 3. Road a), the whole product folder: the transfer that failed is kept, and the next
        # start goes on with it.
        program = wine.start(program_path)
        seen = drive(wine, program, {CONTINUE: "return", DONE: "return"}, work)
        program.log.seek(0)
        output = program.log.read().decode(errors="replace")
        check(seen == [CONTINUE, DONE], "road a) after the failure: the next start goes on, completion dialog",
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

        # 3b. Road a) again with a capped upload, the program ended hard (taskkill /F) in the
        # middle of the data, then started again: it offers to go on, and goes on into the same
        # folder behind the server's copy, with one mail in the end.
        big = os.urandom(2 * 1024 * 1024)
        with open(wine.drive_c("ORVAN2000", "DATEN", "GROSS.BIN"), "wb") as f:
            f.write(big)
        ini_path = os.path.join(installed, "QuelmarkUpload.ini")
        ini_before = open(ini_path, "rb").read()
        with open(ini_path, "ab") as f:
            f.write(b"\r\n[ftp]\r\nmax_rate=128\r\n")
        mails_before = len([n for n in os.listdir(mail_dir) if n.endswith(".eml")])
        archives = os.path.join(ftp_root, "*", "* ORVAN2000_AUTO-*.zip")
        archives_before = set(glob.glob(archives))
        program = wine.start(program_path)
        killed = [None]
        partial = [0]

        def kill_midway(current, seen):
            if killed[0]:
                return
            for data in set(glob.glob(archives)) - archives_before:
                if os.path.getsize(data) >= 512 * 1024:
                    for handle, title in current.items():
                        if title == MAIN_TITLE:
                            pid = wine.run(wine.helper, "pid", handle).stdout.decode().strip()
                            wine.run("taskkill", "/F", "/PID", pid)
                            killed[0] = data
                            partial[0] = os.path.getsize(data)
        seen = drive(wine, program, {ASSISTANT: "return", CONFIRM: "return"}, work, kill_midway)
        kept = kept_transfer(wine)
        check(killed[0] is not None and program.returncode != 0 and partial[0] < len(big),
              "a capped upload ended hard in the middle", "seen %r, exit %r, held %d" % (
                  seen, program.returncode, partial[0]))
        check(sorted(os.path.basename(k) for k in kept if k.endswith(".zip")) != []
              and any(k.endswith("Übertragung.json") for k in kept),
              "the transfer and its archive are kept in the user's application data", repr(kept))
        program = wine.start(program_path)
        seen = drive(wine, program, {"Übertragung fortsetzen?": "return", DONE: "return"}, work)
        check(seen == ["Übertragung fortsetzen?", DONE] and program.returncode == 0,
              "the next start asks, Yes goes on to the completion dialog", repr(seen))
        if killed[0]:
            name = os.path.basename(killed[0])
            names = [n for n in os.listdir(os.path.dirname(killed[0])) if n.startswith(name)]
            check(sorted(names) == [name, name + ".TXT"],
                  "the same folder and names: the archive and its report, renamed", repr(names))
            data = open(killed[0], "rb").read()
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                big_entry = [i for i in z.infolist() if i.filename.endswith("GROSS.BIN")]
                whole = z.testzip() is None and len(big_entry) == 1 and z.read(big_entry[0]) == big
            check(hashlib.md5(data).hexdigest().upper() == name.split(" ")[1] and whole,
                  "what arrived in two runs is the archive the first run made, whole")
        log = open(os.path.join(work, "ftp.log"), encoding="utf-8", errors="replace").read()
        check(re.search(r"^APPE .*ORVAN2000_AUTO-\d{6}\.zip$", log, re.M) is not None,
              "the second run appended to the server's copy (%d bytes held)" % partial[0])
        mails_after = len([n for n in os.listdir(mail_dir) if n.endswith(".eml")])
        check(mails_after == mails_before + 1, "one mail for the continued transfer",
              "%d before, %d after" % (mails_before, mails_after))
        kept = kept_transfer(wine)
        check(not [k for k in kept if not k.endswith(".lock")], "nothing kept once it was complete", repr(kept))
        os.remove(wine.drive_c("ORVAN2000", "DATEN", "GROSS.BIN"))
        with open(ini_path, "wb") as f:
            f.write(ini_before)

        # 3c. A file on a network drive that stops answering: the window closed while packing
        # hangs in its read ends the program at once, and nothing is sent.
        backing = os.path.join(work, "netz")
        os.makedirs(backing)
        with open(os.path.join(backing, "NETZ-HAENGT-LESEN.BIN"), "wb") as f:
            f.write(os.urandom(3 * 1024 * 1024))
        mount = os.path.join(work, "laufwerk")
        share, why = hanging_share(backing, mount)
        if share is None:
            print("SKIP: closing while a drive hangs: " + why)
        else:
            linked = wine.drive_c("ORVAN2000", "DATEN", "NETZ-HAENGT-LESEN.BIN")
            try:
                os.symlink(os.path.join(mount, "NETZ-HAENGT-LESEN.BIN"), linked)
                folders_before = sorted(os.listdir(ftp_root))
                mails_before = len([n for n in os.listdir(mail_dir) if n.endswith(".eml")])
                closed = [None]

                def close_while_hanging(current, seen):
                    if closed[0] is None and os.path.exists(mount + ".release.haengt"):
                        for handle, title in current.items():
                            if title == MAIN_TITLE:
                                wine.press(handle, "close")
                                closed[0] = time.monotonic()
                program = wine.start(program_path)
                seen = drive(wine, program, {ASSISTANT: "return", CONFIRM: "return"}, work,
                             close_while_hanging, limit=120)
                took = time.monotonic() - closed[0] if closed[0] else None
                if took is not None:
                    print("closed while a read hangs: the program ended %.1f s after the close" % took)
                check(closed[0] is not None and "(timed out)" not in seen and took < 30,
                      "the window closed while a read of the drive hangs: the program ends",
                      "seen %r, %s s after the close" % (seen, took))
                check(sorted(os.listdir(ftp_root)) == folders_before and
                      len([n for n in os.listdir(mail_dir) if n.endswith(".eml")]) == mails_before,
                      "nothing sent, no mail", repr(os.listdir(ftp_root)))
                left = [n for n in glob.glob(wine.drive_c("users", "*", "Temp", "*"))
                        if n.lower().endswith(".zip")]
                check(not left, "no archive left in %TEMP%", repr(left))
            finally:
                end_share(share, mount)
                if os.path.lexists(linked):
                    os.remove(linked)

        # 4. The product-running warning.
        for window_class, expected in (("ShellWindow", [WARNING]), ("OtherClass", [])):
            standin = wine.start(wine.helper, "window", window_class, PRODUCT_TITLE)
            wait_until(lambda: PRODUCT_TITLE in wine.windows().values())
            program = wine.start(program_path)

            seen = drive(wine, program, {WARNING: "return", ASSISTANT: "escape"}, work,
                         close_main_after(wine, ASSISTANT), 120)
            check([t for t in seen if t == WARNING] == expected and ASSISTANT in seen,
                  "%s window titled %r: %s" % (window_class, PRODUCT_TITLE,
                                               "one warning" if expected else "no warning"), repr(seen))
            # Closing its window ends the stand-in (and the Wine process that ran it).
            for handle, title in wine.windows().items():
                if title == PRODUCT_TITLE:
                    wine.press(handle, "close")
            standin.wait(timeout=60)

        # 5. and 6. An older version, running, is upgraded. What an older version left: every
        # file different from this one's (the programs still run with bytes appended).
        shipped = md5s(os.path.join(args.dist, "QuelmarkUpload"))
        for name in shipped:
            with open(os.path.join(installed, name), "ab") as f:
                f.write(b"\r\n; 1.23\r\n")
        settings = open(os.path.join(installed, "QuelmarkUpload.ini"), "rb").read()
        old = md5s(installed)
        upgrade_dir = os.path.join(work, "upgrade")
        os.makedirs(upgrade_dir)
        upgrade = os.path.join(upgrade_dir, "QuelmarkUpload-Setup.exe")
        shutil.copy(os.path.join(args.dist, "QuelmarkUpload-Setup.exe"), upgrade)
        program = wine.start(program_path)
        wine.find_window(MAIN_TITLE)
        ours, detail = shows_our_icon(MAIN_TITLE)
        check(ours, "the window's title bar shows the program's icon", detail)
        r = wine.run(upgrade, "/S")
        check(r.returncode not in (0, None) and md5s(installed) == old,
              "silent setup over the running program: an error, nothing changed",
              "exit code %r, changed %r" % (r.returncode, sorted(k for k, v in md5s(installed).items()
                                                                 if old.get(k) != v)))
        setup, page, question, text = setup_question(wine, upgrade, work, "setup-question")
        check(STILL_RUNNING in text and "Wiederholen" in text,
              "interactive setup over the running program asks to end it and try again", repr(text))
        check(md5s(installed) == old, "nothing changed while the question is open")
        # The user ends the program, then answers "Wiederholen" (the default button).
        seen = drive(wine, program, {ASSISTANT: "escape"}, work, close_main_after(wine, ASSISTANT), 120,
                     others=(SETUP_TITLE,))
        if question:
            wine.press(question, "return")
        finished = [False]

        def finish_page():
            finished[0] = "Fertigstellen" in wine.texts(page)
            return finished[0]
        if page:
            wait_until(finish_page, 120)
            # Without starting the program from the last page.
            wine.click(page, "Quelmark Dateiübertragung %s ausführen" % VERSION)
            wine.press(page, "return")
        try:
            setup.wait(timeout=60)
        except subprocess.TimeoutExpired:
            screenshot(work, "setup-not-finished")
        now = md5s(installed)
        stale = sorted(name for name, md5 in shipped.items() if now.get(name) != md5)
        check(finished[0] and setup.returncode == 0 and not stale,
              "after \"Wiederholen\" the upgrade replaces every file",
              "finished %r, exit code %r, not replaced %r, seen %r" % (finished[0], setup.returncode, stale, seen))
        check(open(os.path.join(installed, "QuelmarkUpload.ini"), "rb").read() == settings,
              "the upgrade keeps the customer's settings")

        # 6b. A later setup run from a folder that holds an older settings file (one left in a
        # download folder before the maker renewed the password): not taken silently; a newer
        # one is. And what the version before installed, and this one no longer ships, goes;
        # nothing of the user's does.
        listed = os.path.join(installed, "QuelmarkUpload.files")
        entries = sorted(line.strip().replace("\\", os.sep) for line in open(listed) if line.strip()) \
            if os.path.isfile(listed) else []
        check(entries == sorted(shipped), "the setup records the files it installed", repr(entries[:5]))
        with open(os.path.join(installed, "altes.dll"), "wb") as f:
            f.write(b"aus 1.23")
        with open(listed, "a", newline="") as f:
            f.write("altes.dll\r\n..\\..\\fremd.txt\r\n")
        with open(os.path.join(installed, "eigene.txt"), "wb") as f:
            f.write(b"eigene Notiz")
        outside = os.path.join(os.path.dirname(os.path.dirname(installed)), "fremd.txt")
        with open(outside, "wb") as f:
            f.write(b"fremd")
        again_dir = os.path.join(work, "again")
        os.makedirs(again_dir)
        again = os.path.join(again_dir, "QuelmarkUpload-Setup.exe")
        shutil.copy(os.path.join(args.dist, "QuelmarkUpload-Setup.exe"), again)
        beside = os.path.join(again_dir, "QuelmarkUpload.ini")
        revoked = b"[ftp]\r\nhost=localhost\r\nuser=kunde\r\npassword=alt-und-gesperrt\r\n"
        with open(beside, "wb") as f:
            f.write(revoked)
        month = time.time() - 30 * 86400
        os.utime(beside, (month, month))
        r = wine.run(again, "/S")
        check(r.returncode == 0 and open(os.path.join(installed, "QuelmarkUpload.ini"), "rb").read() == settings,
              "a silent setup keeps the installed settings over an older file beside it",
              "exit code %r" % r.returncode)
        check(not os.path.exists(os.path.join(installed, "altes.dll")),
              "an upgrade removes a file the version before installed and this one lacks")
        check(os.path.isfile(os.path.join(installed, "eigene.txt")) and os.path.isfile(outside),
              "and nothing else: neither the user's file nor one the list names outside the folder")
        # Interactively the user is asked, "Nein" the default: kept.
        setup, page, question, text = setup_question(wine, again, work, "setup-older-settings")
        check("älter ist als die installierte" in text, "an interactive setup asks before it takes older settings",
              repr(text))
        if question:
            wine.press(question, "return")
        if page:
            wait_until(lambda: "Fertigstellen" in wine.texts(page), 120)
            wine.click(page, "Quelmark Dateiübertragung %s ausführen" % VERSION)
            wine.press(page, "return")
        try:
            setup.wait(timeout=60)
        except subprocess.TimeoutExpired:
            screenshot(work, "setup-older-settings-not-finished")
        check(open(os.path.join(installed, "QuelmarkUpload.ini"), "rb").read() == settings,
              "\"Nein\" (the default) keeps the installed settings")
        later = time.time() + 3600
        os.utime(beside, (later, later))
        r = wine.run(again, "/S")
        check(r.returncode == 0 and open(os.path.join(installed, "QuelmarkUpload.ini"), "rb").read() == revoked,
              "a newer settings file beside the setup replaces the installed one")
        os.remove(os.path.join(installed, "eigene.txt"))
        os.remove(outside)

        # 7. Uninstall.
        # The uninstaller runs from a copy of itself in %TEMP% and returns at once.
        wine.run(os.path.join(installed, "Uninstall.exe"), "/S")
        wait_until(lambda: not os.path.isdir(installed))
        left = os.listdir(installed) if os.path.isdir(installed) else []
        check(not left, "the uninstaller removes the program and its settings", repr(left))
        check(not os.path.exists(menu), "the uninstaller removes the start-menu entry")

        # 8. A folder of the user's, with files of its own beside and among the program's.
        tools = wine.drive_c("Werkzeuge")
        own = {"meine.dll": b"eigene DLL", "platforms/eigene-notiz.txt": b"Notiz",
               "translations/eigene.txt": b"eigene", "Notizen/liste.txt": b"Liste"}
        for name, data in own.items():
            os.makedirs(os.path.dirname(os.path.join(tools, name)), exist_ok=True)
            with open(os.path.join(tools, name), "wb") as f:
                f.write(data)
        with open(os.path.join(tools, "QuelmarkUpload.ini"), "wb") as f:
            f.write(b"[ftp]\r\nhost=alt.example\r\n")
        # Older than those beside the setup file, as settings from before are.
        year = time.time() - 365 * 86400
        os.utime(os.path.join(tools, "QuelmarkUpload.ini"), (year, year))
        r = wine.run(os.path.join(setup_dir, "QuelmarkUpload-Setup.exe"), "/S", "/D=C:\\Werkzeuge")
        now = md5s(tools)
        check(r.returncode == 0 and all(now.get(name) == md5 for name, md5 in shipped.items()),
              "setup into a folder of the user's", r.stdout.decode(errors="replace"))
        check(open(os.path.join(tools, "QuelmarkUpload.ini"), "rb").read()
              == open(os.path.join(setup_dir, "QuelmarkUpload.ini"), "rb").read(),
              "the settings beside the setup file replace those in the folder")
        wine.run(os.path.join(tools, "Uninstall.exe"), "/S")
        wait_until(lambda: not os.path.exists(os.path.join(tools, "Uninstall.exe")))
        wait_until(lambda: sorted(md5s(tools)) == sorted(own), 10)
        kept = {name: open(os.path.join(tools, name), "rb").read() for name in md5s(tools)}
        folders = sorted(os.path.relpath(os.path.join(b, d), tools) for b, ds, _ in os.walk(tools) for d in ds)
        check(kept == own, "the uninstaller leaves the user's files and removes all it installed",
              repr(sorted(kept)))
        check(folders == ["Notizen", "platforms", "translations"],
              "the uninstaller removes only folders it left empty", repr(folders))
    finally:
        for s in servers:
            s.terminate()
        end_prefix(wine.prefix)
    return finish("end-to-end under Wine", work, args.keep)


if __name__ == "__main__":
    sys.exit(main())
