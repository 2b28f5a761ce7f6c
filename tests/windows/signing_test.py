#!/usr/bin/python3
"""scripts/build-windows.sh with a code-signing certificate: what it signs, checked.

    signing_test.py --build BUILD --dist DIST

BUILD is the Windows build folder (built already: this run only packs it again), DIST what the
unsigned build put out. A throw-away CA and a code-signing certificate from it, as a PKCS#12 file
with its password in a file, are made here; the build packs into a folder of this test's own.
Then `osslsigncode verify` against that CA checks the program, the program in the ZIP, the setup
file, and the uninstaller the setup file writes (installed silently under Wine, in a prefix of
this test's own). The unsigned build's files carry no signature.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import zipfile

from harness import ROOT, TESTS, WINE_RUN, check, end_prefix, finish


def make_certificate(work):
    """A CA, and a code-signing certificate it issued, as a PKCS#12 file with a password."""
    ca = os.path.join(work, "ca")
    subprocess.run(["sh", os.path.join(TESTS, "peers", "make_test_ca.sh"), ca], check=True)
    key, csr, cert = (os.path.join(ca, "codesign." + e) for e in ("key", "csr", "pem"))
    ext = os.path.join(ca, "codesign.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    quiet = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj",
                    "/CN=Quelmark EDV-Systeme/O=Quelmark EDV-Systeme", "-keyout", key, "-out", csr], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(ca, "ca.pem"),
                    "-CAkey", os.path.join(ca, "ca.key"), "-CAcreateserial", "-days", "2",
                    "-extfile", ext, "-out", cert], **quiet)
    password = os.path.join(work, "password.txt")
    with open(password, "w") as f:
        # A space in it, and the line's end a text editor leaves: both must come through.
        f.write("Geheim 2026 Test\n")
    os.chmod(password, 0o600)
    pfx = os.path.join(work, "codesign.p12")
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert,
                    "-certfile", os.path.join(ca, "ca.pem"), "-passout", "file:" + password, "-out", pfx], **quiet)
    return os.path.join(ca, "ca.pem"), pfx, password


def verify(path, ca):
    """Whether `path` carries an Authenticode signature (SHA-256) that chains to `ca`."""
    r = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", path], capture_output=True, text=True)
    ok = r.returncode == 0 and "Signature verification: ok" in r.stdout and "SHA256" in r.stdout
    return ok, (r.stdout + r.stderr)[-1500:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--dist", required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="qm-signing-")
    prefix = os.path.join(work, "prefix")
    try:
        ca, pfx, password = make_certificate(work)
        dist = os.path.join(work, "dist")
        env = dict(os.environ, QM_WINDOWS_CACHED="1", QM_DIST=dist, QM_SIGN_PFX=pfx,
                   QM_SIGN_PASSWORD_FILE=password)
        env.pop("QM_SIGN_TIMESTAMP_URL", None)
        r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "build-windows.sh"), args.build], env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
        output = r.stdout + r.stderr
        check(r.returncode == 0 and "NOT SIGNED" not in output, "the build with a certificate", output[-3000:])

        exe = os.path.join(dist, "QuelmarkUpload", "QuelmarkUpload.exe")
        setup = os.path.join(dist, "QuelmarkUpload-Setup.exe")
        for what, path in (("the program", exe), ("the setup file", setup)):
            ok, detail = verify(path, ca) if os.path.exists(path) else (False, "missing")
            check(ok, what + " is signed", detail)
        zips = [n for n in os.listdir(dist) if n.endswith("-win64.zip")] if os.path.isdir(dist) else []
        if zips and os.path.exists(exe):
            with zipfile.ZipFile(os.path.join(dist, zips[0])) as z:
                zipped = z.read("QuelmarkUpload/QuelmarkUpload.exe")
            check(zipped == open(exe, "rb").read(), "the portable ZIP holds the signed program")
        else:
            check(False, "the portable ZIP holds the signed program", repr(zips))

        # The uninstaller exists only once the setup file has written it.
        wine_env = dict(os.environ, QM_WINE_PREFIX=prefix)
        r = subprocess.run([WINE_RUN, setup, "/S", "/D=C:\\Signiert"], env=wine_env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        folder = os.path.join(prefix, "drive_c", "Signiert")
        for name in ("Uninstall.exe", "QuelmarkUpload.exe"):
            path = os.path.join(folder, name)
            ok, detail = verify(path, ca) if os.path.exists(path) else (False, "missing, setup exit code %r" % r.returncode)
            check(ok, "installed: %s is signed" % name, detail)

        for path in (os.path.join(args.dist, "QuelmarkUpload", "QuelmarkUpload.exe"),
                     os.path.join(args.dist, "QuelmarkUpload-Setup.exe")):
            r = subprocess.run(["osslsigncode", "verify", "-in", path], capture_output=True, text=True)
            check(r.returncode != 0 and "No signature found" in r.stdout + r.stderr,
                  "unsigned build: %s carries no signature" % os.path.basename(path), r.stdout[-500:])
    finally:
        end_prefix(prefix)
    return finish("signing", work)


if __name__ == "__main__":
    sys.exit(main())
