# Locks an address out of the vsftpd dropbox after failed logins: vsftpd has no such lock of
# its own (ProFTPD's recipe has mod_ban). The PAM service pam.d/quelmark-upload runs it in
# pam_python (package libpam-python), in vsftpd's root process, where PAM_RHOST holds the
# client's address:
#
#   login_guard.py check state=DIR
#       refuses while the address is locked out: its login then fails, whatever the
#       password.
#   login_guard.py failed state=DIR fails=N within=SECONDS lock=SECONDS
#       counts a failed login from the address: the N-th within SECONDS of the first locks
#       the address out for lock SECONDS.
#
# (Not a program run through pam_exec: when a child of vsftpd's login process ends, it waits
# for a child; pam_exec has taken its own already, so it waits for the session's other
# process, which waits for the login's answer, and the login hangs for good.)
#
# The lock is kept per address, never per login: a lock per login would let anyone lock a
# customer out from anywhere. DIR (below /run, so that a restart forgets the locks) is
# root's alone (mode 700; made when missing) and holds one file per address that failed
# lately, named after it: "FIRST COUNT UNTIL" (seconds since 1970: the window's first
# failure, the failures in it, the end of the lock). A file is only ever replaced whole (a
# new one renamed over it); none is opened through a link, and every name is taken within
# the folder once opened, so that nothing swapped in on the way is followed.
import errno
import fcntl
import os
import re
import stat
import syslog
import time

# IPv4 as four numbers, or IPv6 (hex digits and colons, perhaps with an IPv4 tail): a name
# that can be neither "." nor ".." nor hold a "/".
_ADDRESS = re.compile(r"(?:[0-9]{1,3}\.){3}[0-9]{1,3}|[0-9A-Fa-f.]*:[0-9A-Fa-f:.]*")
_TEMPORARY = ".new-"


class _Fault(Exception):
    pass


def _tell(text):
    # In vsftpd's own process: the log's name is put back afterwards.
    syslog.openlog("quelmark-upload-guard", 0, syslog.LOG_AUTHPRIV)
    syslog.syslog(syslog.LOG_NOTICE, text)
    syslog.closelog()


def _options(argv):
    """The action and the key=value arguments after the module's own path."""
    if len(argv) < 2 or argv[1] not in ("check", "failed"):
        raise _Fault("Aufruf: login_guard.py check|failed state=ORDNER [fails=N within=SEKUNDEN lock=SEKUNDEN]")
    options = {}
    for arg in argv[2:]:
        key, sep, value = arg.partition("=")
        if not sep or key not in ("state", "fails", "within", "lock") or key in options:
            raise _Fault("unbekanntes Argument " + repr(arg))
        if key == "state":
            if not value.startswith("/") or len(value) < 2:
                raise _Fault("state= muss ein absoluter Pfad sein")
            options[key] = value
        else:
            if not value.isdigit() or value.startswith("0"):
                raise _Fault(arg + ": keine ganze Zahl über 0")
            options[key] = int(value)
    needed = ("state",) if argv[1] == "check" else ("state", "fails", "within", "lock")
    for key in needed:
        if key not in options:
            raise _Fault(argv[1] + " braucht " + key + "=")
    return argv[1], options


def _open_state(path):
    """The state folder, opened; made when missing. Root's alone, not a link."""
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    st = os.fstat(fd)
    if st.st_uid != 0 or stat.S_IMODE(st.st_mode) != 0o700:
        os.close(fd)
        raise _Fault(path + " gehört nicht root allein (Modus 700)")
    return fd


def _record(folder, name):
    """(first, count, until) of the address's file; zeros when there is none."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=folder)
    except FileNotFoundError:
        return 0, 0, 0
    except OSError as error:
        if error.errno == errno.ELOOP:
            return 0, 0, 0
        raise
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return 0, 0, 0
        fields = os.read(fd, 100).split()
    finally:
        os.close(fd)
    if len(fields) != 3 or not all(f.isdigit() for f in fields):
        return 0, 0, 0
    return tuple(int(f) for f in fields)


def _write(folder, name, first, count, until):
    temporary = _TEMPORARY + str(os.getpid())
    try:
        os.unlink(temporary, dir_fd=folder)
    except FileNotFoundError:
        pass
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                 dir_fd=folder)
    try:
        os.write(fd, b"%d %d %d\n" % (first, count, until))
    finally:
        os.close(fd)
    try:
        os.replace(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)
    except OSError:
        os.unlink(temporary, dir_fd=folder)
        raise


def _lock(folder):
    """One failed login at a time changes the files: the lock is the folder itself."""
    deadline = time.monotonic() + 10
    while True:
        try:
            fcntl.flock(folder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if time.monotonic() > deadline:
                raise _Fault("der Ordner blieb 10 s lang gesperrt")
            time.sleep(0.02)


def _prune(folder, keep, now):
    """The files of addresses whose window and lock are over go, so that guesses from ever
    new addresses cannot fill /run."""
    with os.scandir(folder) as entries:
        for entry in entries:
            if entry.is_file(follow_symlinks=False) and entry.stat(follow_symlinks=False).st_mtime < now - keep:
                try:
                    os.unlink(entry.name, dir_fd=folder)
                except FileNotFoundError:
                    pass


def _guard(pamh, argv):
    action, options = _options(argv)
    address = pamh.rhost or ""
    if len(address) > 45 or not _ADDRESS.fullmatch(address):
        raise _Fault("keine Adresse in PAM_RHOST: " + repr(address))
    folder = _open_state(options["state"])
    try:
        if action == "check":
            return time.time() >= _record(folder, address)[2]
        _lock(folder)
        now = int(time.time())
        first, count, until = _record(folder, address)
        if now < until:
            # Logins under way when the lock began count no further.
            return True
        if now - first >= options["within"]:
            first, count = now, 0
        count += 1
        if count >= options["fails"]:
            first, count, until = now, 0, now + options["lock"]
            _tell("%s nach %d fehlgeschlagenen Anmeldungen für %d s gesperrt" % (address, options["fails"],
                                                                               options["lock"]))
        _write(folder, address, first, count, until)
        _prune(folder, max(options["within"], options["lock"]), now)
        return True
    finally:
        os.close(folder)


def pam_sm_authenticate(pamh, flags, argv):
    # A fault of the setup refuses the login: a guard that cannot work is noticed, rather
    # than silently letting every guess through.
    try:
        return pamh.PAM_SUCCESS if _guard(pamh, argv) else pamh.PAM_AUTH_ERR
    except Exception as fault:  # whatever went wrong is told, and the login refused
        _tell("Fehler: %s" % fault)
        return pamh.PAM_SYSTEM_ERR


def pam_sm_setcred(pamh, flags, argv):
    return pamh.PAM_IGNORE
