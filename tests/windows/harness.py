"""What the Windows tests share: the checks' tally, ending what a test started in Wine, the icon."""
import os
import shutil
import struct
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
ROOT = os.path.dirname(TESTS)
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run.sh")
WINESERVER = "/usr/lib/wine/wineserver"
ICON = os.path.join(ROOT, "src", "app", "resources", "QuelmarkUpload.ico")

failures = []
passes = []


def check(ok, what, detail=""):
    print(("PASS " if ok else "FAIL ") + what + (": " + detail if detail and not ok else ""), flush=True)
    (passes if ok else failures).append(what)


def end_prefix(prefix):
    """Ends the Wine processes of this prefix, and only those: its own wineserver stops them."""
    subprocess.run([WINESERVER, "-k"], env=dict(os.environ, WINEPREFIX=prefix), capture_output=True)


def finish(name, work, keep=False):
    """Removes the work folder unless kept or something failed; the exit code of the test."""
    if keep or failures:
        print("work folder kept: " + work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    print("%s: %d passed, %d failed" % (name, len(passes), len(failures)))
    return 1 if failures else 0


def ico_images(path=ICON):
    """The images of an .ico file by (width, height), each as its bytes (a bitmap or a PNG)."""
    data = open(path, "rb").read()
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    assert kind == 1
    images = {}
    for i in range(count):
        w, h, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        images[(w or 256, h or 256)] = data[offset:offset + size]
    return images
