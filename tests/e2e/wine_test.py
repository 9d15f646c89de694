#!/usr/bin/env python3
"""The Windows build under wine, against the Linux build as the reference.

    wine_test.py WIN_BUILD LINUX_BUILD

WIN_BUILD holds vardeen.exe and vardeen-inspect.exe (the mingw build),
LINUX_BUILD the Linux build's vardeen and vardeen-inspect. A fresh wine
prefix is made in WIN_BUILD/wine-test/prefix for every run. Everything
talks over loopback; the download hosts of the boot files point at a closed
loopback port, so no run reaches outside.

Wine hands a SIGINT sent to a console program on as the console's Ctrl+C
event (CTRL_C_EVENT to the handlers of SetConsoleCtrlHandler), so the stop
goes through the same path as Ctrl+C in a Windows console.
"""

import hashlib
import http.client
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

from wine_support import WINE, WINESERVER, check, free_port, stop, summary


def make_iso(out, files, label):
    tree = out.with_suffix(".tree")
    shutil.rmtree(tree, ignore_errors=True)
    for rel, data in files.items():
        p = tree / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    subprocess.run(["xorriso", "-as", "mkisofs", "-R", "-J", "-V", label, "-o", str(out), str(tree)],
                   check=True, capture_output=True)
    shutil.rmtree(tree)


def request(port, method, path, body=None, headers=None, timeout=20):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()
    finally:
        c.close()


def wait_for_http(port, proc, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        try:
            request(port, "GET", "/api/state", timeout=2)
            return True
        except OSError:
            time.sleep(0.3)
    return False


def tree_state(root, skip):
    """name → (size, mtime) of every file under root, leaving out `skip` dirs."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) not in skip]
        for f in filenames:
            p = os.path.join(dirpath, f)
            try:
                st = os.lstat(p)
            except OSError:
                continue
            out[p] = (st.st_size, st.st_mtime_ns)
    return out


def main():
    win_build = Path(sys.argv[1]).resolve()
    linux_build = Path(sys.argv[2]).resolve()
    work = win_build / "wine-test"
    prefix = work / "prefix"
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    # A server of an earlier run on the old prefix must be gone before the
    # prefix is made anew, or it writes its registry into the new one.
    if prefix.exists():
        subprocess.run([WINESERVER, "-k"], env=env, capture_output=True, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=env, capture_output=True, timeout=60)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    # No download leaves the machine: every boot file host is a closed
    # loopback port.
    closed = "127.0.0.1:%d" % free_port()
    for var in ("VARDEEN_IPXE_BOOT_HOST", "VARDEEN_CODE_HOST", "VARDEEN_BUSYBOX_HOST"):
        env[var] = closed
    env.pop("VARDEEN_DATA", None)
    exe = str(win_build / "vardeen.exe")
    inspect_exe = str(win_build / "vardeen-inspect.exe")

    subprocess.run([WINE, "wineboot", "-i"], env=env, capture_output=True, timeout=300)
    subprocess.run([WINESERVER, "-w"], env=env, timeout=300)

    try:
        run_tests(work, prefix, env, exe, inspect_exe, linux_build)
    finally:
        subprocess.run([WINESERVER, "-k"], env=env, capture_output=True, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=env, capture_output=True, timeout=60)
    return summary()


def run_tests(work, prefix, env, exe, inspect_exe, linux_build):
    # ---- the command line
    r = subprocess.run([WINE, exe, "--version"], env=env, capture_output=True, timeout=60)
    check(r.returncode == 0 and r.stdout.decode().rstrip("\r\n") == "Vardeen 1.0.13",
          "--version: status %d, %r %r" % (r.returncode, r.stdout, r.stderr[-300:]))
    for bad in (["--bogus"], ["--port", "x"], ["--dhcp", "nope"], ["--data"]):
        r = subprocess.run([WINE, exe] + bad, env=env, capture_output=True, timeout=60)
        check(r.returncode == 2 and b"brug: vardeen" in r.stderr,
              "%s: status 2 and the usage line (got %d)" % (" ".join(bad), r.returncode))
    # Started by hand, the service switch says whose it is, and touches no
    # data directory: neither makes one nor writes in one.
    drive_c = prefix / "drive_c"
    service_dir = drive_c / "vardeen-service"
    by_hand_service_checks(exe, env, "C:\\vardeen-service", service_dir, "a data directory not made yet")
    check(not service_dir.exists(), "--service from a console makes no data directory")
    service_dir.mkdir(exist_ok=True)
    (service_dir / "config.json").write_text(json.dumps({"http_port": 8080, "dhcp_mode": "proxy"}))
    (service_dir / "vardeen.log").write_bytes(b"2026-12-01 10:00:00 APP   tidligere linje\r\n")
    before = tree_state(str(service_dir), set())
    by_hand_service_checks(exe, env, "C:\\vardeen-service", service_dir, "the service's data directory")
    check(tree_state(str(service_dir), set()) == before,
          "--service from a console leaves the service's data directory as it was: %s" %
          sorted(os.listdir(service_dir)))

    # ---- a data directory inside the prefix, with a generated image
    data = drive_c / "vardeen-test"
    images = data / "images"
    images.mkdir(parents=True)
    initrd = hashlib.sha256(b"initrd").digest() * 12000  # 384000 bytes, no run of equal bytes
    make_iso(images / "test.iso",
             {"casper/vmlinuz": b"kernel\n" * 1000, "casper/initrd": initrd, "README.TXT": b"hej\r\n"},
             "TESTISO")
    # A boot program for TFTP: three blocks and a short one.
    boot_program = hashlib.sha256(b"undionly").digest() * 50  # 1600 bytes
    (data / "bin").mkdir()
    (data / "bin" / "undionly.kpxe").write_bytes(boot_program)
    port = free_port()
    nbd_port = free_port()
    common = ["--no-gui", "--port", str(port), "--nbd-port", str(nbd_port), "--dhcp", "proxy", "--ip",
              "127.0.0.1"]

    # ---- vardeen-inspect: exactly the Linux tool's answers
    linux_image = str(images / "test.iso")
    win_image = "C:\\vardeen-test\\images\\test.iso"
    for args in ([], ["--cat", "casper/initrd"], ["--cat", "casper/vmlinuz", "--offset", "5", "--length", "100"],
                 ["--profile"]):
        want = subprocess.run([str(linux_build / "vardeen-inspect"), linux_image] + args, capture_output=True,
                              timeout=60)
        got = subprocess.run([WINE, inspect_exe, win_image] + args, env=env, capture_output=True, timeout=60)
        check(want.returncode == 0 and got.returncode == want.returncode and got.stdout == want.stdout,
              "vardeen-inspect %s: the same bytes as on Linux (%d bytes, status %d)" %
              (" ".join(args) or "(listing)", len(got.stdout), got.returncode))

    # ---- the Windows server, headless
    data_mode = data.stat().st_mode
    log_out = open(work / "vardeen-win.out", "wb")
    proc = subprocess.Popen([WINE, exe, "--data", "C:\\vardeen-test"] + common, env=env, stdout=log_out,
                            stderr=subprocess.STDOUT)
    try:
        if not check(wait_for_http(port, proc), "the Windows server answers HTTP on port %d" % port):
            return
        win = serve_checks(port, data, images, initrd, drive_c)
        service_checks(nbd_port, images, boot_program)
        second_start_checks(exe, env, common, data, images)
        config_before = (data / "config.json").read_bytes()
        log_before = (data / "vardeen.log").read_bytes()
        by_hand_service_checks(exe, env, "C:\\vardeen-test", data, "the data directory a server holds")
        log_after = (data / "vardeen.log").read_bytes()
        check((data / "config.json").read_bytes() == config_before and log_after.startswith(log_before) and
              b"9999" not in log_after, "--service from a console leaves a held data directory alone")
    finally:
        # Ctrl+C through the console (see the module's text).
        status = stop(proc)
        log_out.close()
    out = (work / "vardeen-win.out").read_bytes().decode("utf-8", "replace")
    check(status == 0, "stopped by Ctrl+C: status %d" % status)
    check(out.count("APP   stopper") == 1, "\"stopper\" logged once on the console")
    check("firewall" not in out, "the build tree's program is no packaged one: no firewall step")
    logfile = (data / "vardeen.log").read_bytes()
    check(b"APP   stopper\r\n" in logfile, "\"stopper\" in vardeen.log, with the platform's CR LF")

    # wine keeps of an access list only what the Unix mode can hold, and a
    # list without an entry for everyone leaves nothing for others: so the
    # settings written for the owner only, while a data directory that was
    # there keeps its mode.
    check((data / "config.json").stat().st_mode & 0o007 == 0,
          "config.json for the owner only (mode %o)" % (data / "config.json").stat().st_mode)
    check(data.stat().st_mode == data_mode, "the existing data directory keeps its mode")

    # ---- a data directory the server creates itself: closed to others
    fresh = drive_c / "Vardeen-ny"
    fout = open(work / "vardeen-fresh.out", "wb")
    fproc = subprocess.Popen([WINE, exe, "--data", "C:\\Vardeen-ny"] + common, env=env, stdout=fout,
                             stderr=subprocess.STDOUT)
    try:
        check(wait_for_http(port, fproc), "the server starts on a data directory it creates")
    finally:
        stop(fproc)
        fout.close()
    check(fresh.is_dir() and fresh.stat().st_mode & 0o007 == 0,
          "the created data directory has no access for others (mode %o)" %
          (fresh.stat().st_mode if fresh.exists() else 0))

    # ---- a data directory whose name is not ASCII
    danish = drive_c / "Vardeen-dæta"
    (danish / "images").mkdir(parents=True)
    shutil.copy2(images / "test.iso", danish / "images" / "test.iso")
    want = subprocess.run([str(linux_build / "vardeen-inspect"), str(danish / "images" / "test.iso")],
                          capture_output=True, timeout=60)
    got = subprocess.run([WINE, inspect_exe, "C:\\Vardeen-dæta\\images\\test.iso"], env=env, capture_output=True,
                         timeout=60)
    check(want.returncode == 0 and got.returncode == 0 and got.stdout == want.stdout,
          "vardeen-inspect of an image under C:\\Vardeen-dæta: as on Linux")
    dout = open(work / "vardeen-danish.out", "wb")
    dproc = subprocess.Popen([WINE, exe, "--data", "C:\\Vardeen-dæta"] + common, env=env, stdout=dout,
                             stderr=subprocess.STDOUT)
    try:
        if check(wait_for_http(port, dproc), "the server starts on C:\\Vardeen-dæta"):
            state = wait_profiled(port, 1) or {}
            check([i.get("profile", {}).get("os") for i in state.get("images", [])] == ["casper"] and
                  state.get("images_dir") == "C:\\Vardeen-dæta\\images",
                  "its image is read and recognised (%s)" % state.get("images_dir"))
            status, _, body = request(port, "GET", "/iso/test.iso/casper/initrd")
            check(status == 200 and body == initrd, "a file out of its image")
    finally:
        stop(dproc)
        dout.close()
    check("data-mappe: C:\\Vardeen-dæta" in (work / "vardeen-danish.out").read_bytes().decode("utf-8", "replace"),
          "the data directory's name in the log as UTF-8")

    # ---- the Linux server on the same images, same address and port
    linux_data = work / "linux-data"
    (linux_data / "images").mkdir(parents=True)
    for name in ("test.iso", "small.iso"):
        if (images / name).exists():
            shutil.copy2(images / name, linux_data / "images" / name)
    lenv = dict(env)
    lenv["ASAN_OPTIONS"] = "detect_leaks=0"
    lout = open(work / "vardeen-linux.out", "wb")
    lproc = subprocess.Popen([str(linux_build / "vardeen"), "--data", str(linux_data)] + common, env=lenv,
                             stdout=lout, stderr=subprocess.STDOUT)
    try:
        if not check(wait_for_http(port, lproc), "the Linux server answers on the same port"):
            return
        # The library profiles images in the background; both menus are read
        # once every image is known.
        wait_profiled(port, 2)
        linux = {
            "menu": request(port, "GET", "/menu.ipxe")[2],
            "range": request(port, "GET", "/iso/test.iso/casper/initrd", headers={"Range": "bytes=1000-250000"}),
            "small": request(port, "GET", "/iso/small.iso/hello.txt")[2],
        }
    finally:
        stop(lproc)
        lout.close()
    check(win["menu"] == linux["menu"],
          "/menu.ipxe: the same bytes as the Linux build's (%d and %d bytes)" % (len(win["menu"]), len(linux["menu"])))
    check(b"\r" not in win["menu"], "/menu.ipxe keeps LF line ends on Windows")
    wr, lr = win["range"], linux["range"]
    check(wr[0] == lr[0] == 206 and wr[1].get("content-range") == lr[1].get("content-range") and wr[2] == lr[2],
          "ranged GET: status, Content-Range and body as on Linux")
    check(win["small"] == linux["small"] == b"lille\n", "the uploaded image reads the same on both")


def by_hand_service_checks(exe, env, win_dir, data, what):
    """--service started from a console, with a setting that would be
    saved: status 2 and the Danish text whatever the data directory's state."""
    r = subprocess.run([WINE, exe, "--service", "--port", "9999", "--dhcp", "full", "--data", win_dir], env=env,
                       capture_output=True, timeout=60)
    check(r.returncode == 2 and r.stderr.replace(b"\r\n", b"\n") ==
          b"vardeen: --service er kun til Windows' tjenestestyring; start programmet uden --service\n",
          "--service from a console on %s: status 2 and the Danish text (got %d, %r)" %
          (what, r.returncode, r.stderr[-300:]))
    if (data / "config.json").exists():
        check(b"9999" not in (data / "config.json").read_bytes(), "the port given is not saved on %s" % what)


def second_start_checks(exe, env, common, data, images):
    """A second start on the data directory of the running server ends at
    once and leaves the server's upload in flight and its log alone."""
    part = images / ".i-flugt.iso.part"
    part.write_bytes(b"halvt uploadet")
    log_before = (data / "vardeen.log").read_bytes()
    r = subprocess.run([WINE, exe, "--data", "C:\\vardeen-test"] + common, env=env, capture_output=True,
                       timeout=120)
    err = r.stderr.decode("utf-8", "replace")
    check(r.returncode == 1, "a second start on the same data directory ends with status 1 (%d)" % r.returncode)
    check("data-mappen C:\\vardeen-test bruges allerede af en anden Vardeen" in err,
          "its message names the data directory: %r" % err[-300:])
    check(part.exists(), "the running server's upload in flight survives the second start")
    # The running server may log meanwhile; the second start adds no line of
    # its own and moves nothing aside.
    log_after = (data / "vardeen.log").read_bytes()
    check(log_after.startswith(log_before) and log_after.count(b"data-mappen") == log_before.count(b"data-mappen"),
          "the second start writes nothing to vardeen.log")
    part.unlink()


def wait_profiled(port, count, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        state = json.loads(request(port, "GET", "/api/state")[2])
        imgs = state.get("images", [])
        if len(imgs) >= count and all(i.get("profile") for i in imgs):
            return state
        time.sleep(0.3)
    return None


def tftp_get(name, timeout=5):
    """Reads `name` from the TFTP server on 127.0.0.1:69: its bytes, ("error", code) for an
    ERROR packet, or None when none answers or the answer is no TFTP."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        s.sendto(b"\x00\x01" + name.encode() + b"\x00octet\x00", ("127.0.0.1", 69))
        got, expect = b"", 1
        while True:
            packet, peer = s.recvfrom(1024)
            op, block = struct.unpack("!HH", packet[:4])
            if op == 5:
                return ("error", block)
            if op != 3:
                return None
            if block == expect:
                got += packet[4:]
                expect += 1
            s.sendto(struct.pack("!HH", 4, block), peer)
            if len(packet) - 4 < 512:
                return got
    except OSError:
        return None
    finally:
        s.close()


def proxy_dhcp_request():
    """A PXE client's DHCPREQUEST to port 4011 and the server's answer, or None."""
    options = (bytes([53, 1, 3]) + bytes([60, 32]) + b"PXEClient:Arch:00000:UNDI:002001" +
               bytes([93, 2, 0, 0]) + bytes([97, 17, 0]) + bytes(range(16)) + bytes([255]))
    packet = (struct.pack("!BBBBIHH", 1, 1, 6, 0, 0x1CEB00DA, 0, 0) + bytes(16) +
              bytes.fromhex("52540012ab34") + bytes(10) + bytes(192) + b"\x63\x82\x53\x63" + options)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    try:
        s.sendto(packet, ("127.0.0.1", 4011))
        reply, peer = s.recvfrom(4096)
        return reply, peer
    except OSError:
        return None
    finally:
        s.close()


def service_checks(nbd_port, images, boot_program):
    # ---- ProxyDHCP on 4011: received with the arrival interface
    # (WSARecvMsg), answered through it (WSASendMsg)
    answer = proxy_dhcp_request()
    reply, peer = answer if answer else (b"", None)
    check(len(reply) > 240 and reply[0] == 2 and reply[4:8] == bytes.fromhex("1CEB00DA") and
          reply[28:34] == bytes.fromhex("52540012ab34") and peer == ("127.0.0.1", 4011) and
          bytes([53, 1, 5]) in reply[240:] and b"undionly.kpxe" in reply,
          "ProxyDHCP: a PXE request on 4011 is acknowledged from 127.0.0.1:4011 with undionly.kpxe")

    # ---- TFTP (UDP through Winsock, a socket of its own per transfer)
    check(tftp_get("undionly.kpxe") == boot_program, "TFTP: undionly.kpxe in four blocks, byte for byte")
    check(all(tftp_get(name) == ("error", 1) for name in ("..\\config.json", "C:\\vardeen-test\\config.json",
                                                             "CON", "..\\..\\vardeen.log", "undionly.kpxe::$DATA")),
          "TFTP: no file outside bin/ by backslashes, a drive letter, a device or a stream: ERROR 1")

    # ---- NBD: the fixed newstyle handshake and one read out of the image
    iso = (images / "test.iso").read_bytes()
    iso_offset = 1048576  # where the image starts in the export (a partition table before it)
    try:
        s = socket.create_connection(("127.0.0.1", nbd_port), timeout=10)
        greeting = s.recv(18, socket.MSG_WAITALL)
        s.sendall(struct.pack("!I", 3))  # fixed newstyle, no zeroes
        name = b"test.iso"
        s.sendall(b"IHAVEOPT" + struct.pack("!II", 1, len(name)) + name)
        size, _flags = struct.unpack("!QH", s.recv(10, socket.MSG_WAITALL))
        s.sendall(struct.pack("!IHHQQI", 0x25609513, 0, 0, 7, iso_offset + 32768, 4096))
        head = s.recv(16, socket.MSG_WAITALL)
        block = s.recv(4096, socket.MSG_WAITALL)
        s.close()
    except OSError as e:
        greeting, size, head, block = b"", 0, b"", str(e).encode()
    check(greeting[:16] == b"NBDMAGICIHAVEOPT", "NBD: the newstyle greeting")
    check(size >= iso_offset + len(iso), "NBD: test.iso's export holds the image (%d bytes)" % size)
    check(head == struct.pack("!IIQ", 0x67446698, 0, 7) and block == iso[32768:36864],
          "NBD: a read at the image's volume descriptors, byte for byte")


def serve_checks(port, data, images, initrd, drive_c):
    out = {}
    # ---- the web page and the state
    status, headers, body = request(port, "GET", "/")
    index = (Path(__file__).resolve().parents[2] / "vardeen" / "web" / "index.html").read_bytes()
    check(status == 200 and headers.get("server", "").startswith("Vardeen/") and body == index,
          "GET /: 200, Server Vardeen, the web directory's index.html")
    status, headers, body = request(port, "GET", "/api/state")
    state = json.loads(body) if status == 200 else {}
    check(status == 200 and headers.get("content-type") == "application/json; charset=utf-8",
          "GET /api/state: 200 JSON")
    check([i["name"] for i in state.get("images", [])] == ["test.iso"], "the state lists test.iso")
    check("aktiv på 127.0.0.1" in state.get("services", {}).get("dhcp", ""),
          "ProxyDHCP runs on the server address: %s" % state.get("services", {}).get("dhcp"))

    # ---- upload
    small = data.parent / "small-upload.iso"
    make_iso(small, {"hello.txt": b"lille\n"}, "SMALL")
    blob = small.read_bytes()
    small.unlink()
    status, _, body = request(port, "PUT", "/api/upload?name=small.iso", body=blob,
                              headers={"Content-Length": str(len(blob))})
    check(status == 200, "PUT /api/upload of small.iso: %d %s" % (status, body[:200]))
    check((images / "small.iso").read_bytes() == blob if (images / "small.iso").exists() else False,
          "the upload is stored byte for byte as images/small.iso")
    check(not any(p.name.endswith(".part") for p in images.iterdir()), "no partial upload left behind")
    wait_profiled(port, 2)
    out["small"] = request(port, "GET", "/iso/small.iso/hello.txt")[2]

    # ---- ranged reads out of the image
    out["range"] = request(port, "GET", "/iso/test.iso/casper/initrd", headers={"Range": "bytes=1000-250000"})
    status, headers, body = out["range"]
    check(status == 206 and body == initrd[1000:250001] and
          headers.get("content-range") == "bytes 1000-250000/%d" % len(initrd),
          "ranged GET of casper/initrd: 206 and the file's bytes")
    status, _, body = request(port, "GET", "/iso/test.iso/casper/initrd")
    check(status == 200 and body == initrd, "whole GET of casper/initrd")
    out["menu"] = request(port, "GET", "/menu.ipxe")[2]

    # ---- a client that resets the connection in the middle of an answer
    for _ in range(3):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET /iso/test.iso/casper/initrd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        s.recv(2000)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    status, _, _ = request(port, "GET", "/api/state")
    check(status == 200, "still serving after three clients reset mid-answer")

    # ---- hostile names: nothing outside the images directory is touched
    skip = {str(drive_c / "windows"), str(drive_c / "users"), str(drive_c / "ProgramData"), str(images)}
    before = tree_state(drive_c, skip)
    names_before = set(p.name for p in images.iterdir())
    uploads = [
        # (name as sent, what lands in images/, or None: refused)
        ("..\\..\\evil1.iso", "evil1.iso"),
        ("C:evil2.iso", "evil2.iso"),
        ("C:\\Windows\\evil3.iso", "evil3.iso"),
        ("..%2F..%2Fevil4.iso", "evil4.iso"),
        ("evil5.iso:stream", None),
        ("evil6.iso::$DATA", None),
        ("CON.iso", None),
        ("nul.iso", None),
        ("COM1.iso", None),
        ("lpt9.x.iso", None),
        ("evil7.iso.", None),
        ("evil8.iso ", "evil8.iso"),
    ]
    for name, stored in uploads:
        q = name.replace("\\", "%5C").replace(":", "%3A").replace(" ", "%20").replace("$", "%24")
        try:
            status, _, _ = request(port, "PUT", "/api/upload?name=" + q, body=b"x" * 2048,
                                   headers={"Content-Length": "2048"})
        except OSError as e:
            status = str(e)
        if stored is None:
            check(isinstance(status, int) and 400 <= status < 500, "upload %r refused (%s)" % (name, status))
        else:
            check(status == 200 and (images / stored).exists(), "upload %r stored as images/%s (%s)" %
                  (name, stored, status))
    gets = [
        "/iso/..%5C..%5Cconfig.json/x",
        "/iso/test.iso/..%5C..%5C..%5Cconfig.json",
        "/iso/test.iso/casper%5C..%5C..%5C..%5Cvardeen.log",
        "/iso/C:%5Cvardeen-test%5Cconfig.json/x",
        "/iso/test.iso:stream/casper/vmlinuz",
        "/iso/CON.iso/casper/vmlinuz",
        "/iso/NUL.iso/casper/vmlinuz",
        "/iso/COM1.iso/casper/vmlinuz",
        "/iso/test.iso./casper/vmlinuz",
        "/iso/test.iso%20/casper/vmlinuz",
        "/static/..%5C..%5C..%5Cvardeen-test%5Cconfig.json",
        "/static/C:%5Cvardeen-test%5Cconfig.json",
        "/static/index.html:stream",
        "/static/CON",
        "/static/NUL",
        "/static/COM1",
        "/bin/..%5Cconfig.json",
        "/bin/C:%5Cvardeen-test%5Cconfig.json",
        "/bin/CON",
    ]
    for path in gets:
        try:
            status, _, body = request(port, "GET", path, timeout=10)
        except OSError as e:
            status, body = str(e), b""
        check(status == 404 and b"admin_password" not in body and b"APP " not in body,
              "GET %s: 404 (%s)" % (path, status))
    for name in ("..%5Cconfig.json", "C:%5Cvardeen-test%5Cconfig.json", "CON.iso", "test.iso:stream", "test.iso."):
        try:
            status, _, _ = request(port, "DELETE", "/api/images/" + name, timeout=10)
        except OSError as e:
            status = str(e)
        check(isinstance(status, int) and 400 <= status < 500, "DELETE /api/images/%s refused (%s)" % (name, status))
    after = tree_state(drive_c, skip)
    changed = sorted(p for p in set(before) | set(after)
                     if before.get(p) != after.get(p) and not p.startswith(str(data / "vardeen.log")) and
                     p != str(data / "config.json"))
    check(not changed, "no file outside images/ created or changed: %s" % changed)
    new_names = set(p.name for p in images.iterdir()) - names_before
    check(new_names == {s for _, s in uploads if s}, "images/ gained only the safe names: %s" % sorted(new_names))
    check((images / "test.iso").exists() and (data / "config.json").exists(), "test.iso and config.json are still there")
    status, _, _ = request(port, "GET", "/api/state")
    check(status == 200, "still serving after the hostile requests")
    for _, stored in uploads:
        if stored:
            request(port, "DELETE", "/api/images/" + stored)
    return out


if __name__ == "__main__":
    sys.exit(main())
