#!/usr/bin/env python3
"""The Windows packages: the portable zip and the MSI.

    windows_packages_test.py WIN_BUILD SOURCE_DIR VERSION

The zip's layout is checked and the program in it is started under wine
from an unpacked copy (a fresh prefix in WIN_BUILD/package-test), where it
must serve the web interface from the web/ folder beside it. The MSI's
tables are read with msiinfo, and the MSI is installed and removed under
wine, whose service manager starts and stops the service. Wine's netsh
keeps no firewall rules, so the rule is checked in the tables only.
"""

import http.client
import json
import os
import shutil
import subprocess
import sys
import time
import zipfile
from pathlib import Path

from wine_support import WINE, WINESERVER, check, free_port, stop, summary


def msi_table(msi, table):
    """The rows of one MSI table as dicts by column name."""
    out = subprocess.run(["msiinfo", "export", str(msi), table], capture_output=True, text=True, check=True).stdout
    lines = out.split("\r\n") if "\r\n" in out else out.split("\n")
    names = lines[0].split("\t")
    # Line 2 holds the column types, line 3 the table name and its keys.
    return [dict(zip(names, line.split("\t"))) for line in lines[3:] if line]


def check_zip(zip_path, web_src):
    with zipfile.ZipFile(zip_path) as z:
        names = z.namelist()
        files = {n for n in names if not n.endswith("/")}
        want_web = {"Vardeen/web/" + str(p.relative_to(web_src)) for p in web_src.rglob("*") if p.is_file()}
        check({"Vardeen/vardeen.exe", "Vardeen/vardeen-inspect.exe"} <= files, "zip: the two programs in Vardeen/")
        check({n for n in files if n.startswith("Vardeen/web/")} == want_web,
              "zip: Vardeen/web/ holds exactly the web interface's %d files" % len(want_web))
        check(all(z.read(n) == (web_src / n[len("Vardeen/web/"):]).read_bytes() for n in want_web),
              "zip: the web files byte for byte")
        check({"Vardeen/winpe/discpin-x64.exe", "Vardeen/winpe/discpin-x86.exe"} <= files,
              "zip: both builds of the attach tool in winpe/")
        check(not [n for n in files if not n.startswith(("Vardeen/web/", "Vardeen/winpe/")) and
                   n not in ("Vardeen/vardeen.exe", "Vardeen/vardeen-inspect.exe")],
              "zip: nothing else")


def check_msi(msi, web_src):
    services = msi_table(msi, "ServiceInstall")
    check(len(services) == 1, "MSI: one service")
    s = services[0] if services else {}
    check(s.get("Name") == "Vardeen" and s.get("Arguments") == "--service" and s.get("Component_") == "Program",
          "MSI: service \"Vardeen\" started with --service, with the program's component")
    check(s.get("ServiceType") == "16" and s.get("StartType") == "2" and not s.get("StartName"),
          "MSI: its own process, started automatically, as the local system")
    controls = msi_table(msi, "ServiceControl")
    c = controls[0] if controls else {}
    # 1 start on install, 2 stop on install, 32 stop on removal, 128 delete
    # on removal.
    check(c.get("Name") == "Vardeen" and c.get("Event") == "163" and c.get("Wait") == "1",
          "MSI: the service is started on install, stopped and removed on removal (event %s)" % c.get("Event"))

    files = msi_table(msi, "File")
    components = {r["Component"]: r for r in msi_table(msi, "Component")}
    dirs = {r["Directory"]: r for r in msi_table(msi, "Directory")}
    exe = [f for f in files if f["FileName"].endswith("vardeen.exe") and "inspect" not in f["FileName"]]
    check(len(exe) == 1 and exe[0]["Component_"] == "Program", "MSI: vardeen.exe in the program's component")
    install = dirs.get("INSTALLDIR", {})
    check(components.get("Program", {}).get("Directory_") == "INSTALLDIR" and
          install.get("Directory_Parent") == "ProgramFiles64Folder" and install.get("DefaultDir") == "Vardeen",
          "MSI: installed into Program Files\\Vardeen")
    web_count = sum(1 for p in web_src.rglob("*") if p.is_file())
    check(len(files) == 4 + web_count,
          "MSI: the programs, both attach tools and the %d web files (%d files)" % (web_count, len(files)))
    check(sum(1 for f in files if f["FileName"].endswith(("discpin-x64.exe", "discpin-x86.exe"))) == 2,
          "MSI: discpin-x64.exe and discpin-x86.exe")
    check(msi_table(msi, "RemoveFile") == [] and msi_table(msi, "CreateFolder") == [] and
          not any("vardeen" in d.get("DefaultDir", "").lower() and d["Directory"] != "INSTALLDIR" and
                  d.get("Directory_Parent") in ("TARGETDIR", "WindowsVolume") for d in dirs.values()),
          "MSI: nothing about the data directory C:\\Vardeen, which stays on removal")

    actions = {r["Action"]: r for r in msi_table(msi, "CustomAction")}
    seq = {r["Action"]: r for r in msi_table(msi, "InstallExecuteSequence")}
    add, remove, find = actions.get("FirewallAdd", {}), actions.get("FirewallRemove", {}), actions.get("FindNetsh", {})
    check(find.get("Target") == "[System64Folder]netsh.exe" and find.get("Source") == "NETSH",
          "MSI: netsh from the system folder")
    check(add.get("Source") == "NETSH" and add.get("Target") ==
          'advfirewall firewall add rule name="Vardeen" dir=in action=allow program="[INSTALLDIR]vardeen.exe" '
          'enable=yes', "MSI: firewall rule for the installed program")
    check(remove.get("Source") == "NETSH" and 'delete rule name="Vardeen"' in remove.get("Target", ""),
          "MSI: firewall rule removed again")
    for name, row in (("FirewallAdd", add), ("FirewallRemove", remove)):
        t = int(row.get("Type", "0"))
        # 50 exe named by a property, 0x400 deferred, 0x800 as the system.
        check(t & 0x3F == 50 and t & 0x400 and t & 0x800, "MSI: %s deferred, as the system (type %d)" % (name, t))

    def at(action):
        return int(seq.get(action, {}).get("Sequence", "-1"))

    check(at("FindNetsh") < at("InstallInitialize") < at("FirewallRemove") < at("RemoveFiles") < at("InstallFiles")
          < at("FirewallAdd") < at("InstallFinalize"), "MSI: the firewall steps inside the install script, in order")
    check(seq.get("FirewallAdd", {}).get("Condition") == 'NOT REMOVE="ALL"' and
          seq.get("FirewallRemove", {}).get("Condition") == 'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE',
          "MSI: add on install, remove on removal but not when an upgrade removes the old version")
    check(0 < at("InstallServices") < at("StartServices") and 0 < at("StopServices") < at("DeleteServices"),
          "MSI: the service actions are sequenced")


def run_portable(build, zip_path, web_src):
    work = build / "package-test"
    prefix = work / "prefix"
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    closed = "127.0.0.1:%d" % free_port()
    for var in ("VARDEEN_IPXE_BOOT_HOST", "VARDEEN_CODE_HOST", "VARDEEN_BUSYBOX_HOST"):
        env[var] = closed
    if prefix.exists():
        subprocess.run([WINESERVER, "-k"], env=env, capture_output=True, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=env, capture_output=True, timeout=60)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    subprocess.run([WINE, "wineboot", "-i"], env=env, capture_output=True, timeout=300)
    subprocess.run([WINESERVER, "-w"], env=env, timeout=300)
    try:
        with zipfile.ZipFile(zip_path) as z:
            z.extractall(prefix / "drive_c" / "Portable")
        port = free_port()
        out = open(work / "portable.out", "wb")
        nbd_port = free_port()
        proc = subprocess.Popen([WINE, "C:\\Portable\\Vardeen\\vardeen.exe", "--no-gui", "--data",
                                 "C:\\portable-data", "--port", str(port), "--dhcp", "off", "--ip", "127.0.0.1",
                                 "--nbd-port", str(nbd_port)], env=env, stdout=out, stderr=subprocess.STDOUT)
        body = None
        deadline = time.time() + 60
        while time.time() < deadline and proc.poll() is None:
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                c.request("GET", "/")
                r = c.getresponse()
                body = (r.status, r.read())
                break
            except OSError:
                time.sleep(0.3)
        check(body is not None and body[0] == 200 and body[1] == (web_src / "index.html").read_bytes(),
              "the unpacked program serves the web interface from its own web/ folder")
        status = stop(proc)
        out.close()
        check(status == 0, "the unpacked program stops with status 0 (got %d)" % status)
        # It knows itself as the packaged program: the firewall step ran
        # (wine's netsh answers it; the build tree's program never logs it).
        log = (work / "portable.out").read_text("utf-8", "replace")
        check(log.count("APP   firewall-regel oprettet") + log.count("APP   kunne ikke oprette firewall-regel") == 1,
              "the unpacked program ran the firewall step once")
    finally:
        subprocess.run([WINESERVER, "-k"], env=env, capture_output=True, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=env, capture_output=True, timeout=60)


def sc_state(env):
    r = subprocess.run([WINE, "sc", "query", "Vardeen"], env=env, capture_output=True, timeout=60)
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        if "STATE" in line:
            return line.split(":", 1)[1].split()[-1]
    return None


def http_status(port, timeout=3):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        c.request("GET", "/api/state")
        r = c.getresponse()
        r.read()
        return r.status, r.getheader("Server", "")
    except OSError:
        return None, ""


def wait_until(what, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = what()
        if value:
            return value
        time.sleep(0.3)
    return what()


def run_msi(build, msi):
    """Installs the MSI under wine, whose service manager runs services: the
    service starts with --service and serves; a stop control stops it; the
    removal takes the service away and leaves the data directory."""
    work = build / "msi-test"
    prefix = work / "prefix"
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    if prefix.exists():
        subprocess.run([WINESERVER, "-k"], env=env, capture_output=True, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=env, capture_output=True, timeout=60)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    subprocess.run([WINE, "wineboot", "-i"], env=env, capture_output=True, timeout=300)
    subprocess.run([WINESERVER, "-w"], env=env, timeout=300)
    port, nbd_port, closed = free_port(), free_port(), free_port()
    # The service reads the default data directory; its settings keep it on
    # loopback and off the default ports, and its downloads at a closed port.
    data = prefix / "drive_c" / "Vardeen"
    data.mkdir(parents=True)
    (data / "config.json").write_text(json.dumps(
        {"http_port": port, "nbd_port": nbd_port, "dhcp_mode": "off", "server_ip": "127.0.0.1"}))
    shutil.copy2(msi, work / "vardeen.msi")
    msi_path = "Z:" + str(work / "vardeen.msi").replace("/", "\\")
    # Wine ends its service processes once no other program of the prefix
    # runs: one waits meanwhile.
    keeper = subprocess.Popen([WINE, "cmd", "/c", "ping -n 300 127.0.0.1 > nul"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(2)
        r = subprocess.run([WINE, "msiexec", "/i", msi_path, "/qn"], env=env, capture_output=True, timeout=300)
        check(r.returncode == 0, "MSI: installed under wine (status %d)" % r.returncode)
        installed = prefix / "drive_c" / "Program Files" / "Vardeen"
        check((installed / "vardeen.exe").is_file() and (installed / "web" / "index.html").is_file() and
              (installed / "winpe" / "discpin-x64.exe").is_file(), "MSI: the program in Program Files\\Vardeen")
        status, server = wait_until(lambda: http_status(port)[0] and http_status(port))
        check(status == 200 and server.startswith("Vardeen/"), "MSI: the service answers HTTP (%s)" % status)
        check(sc_state(env) == "RUNNING", "MSI: the service manager reports it running")
        cmdline = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
        check(any(l.strip().endswith("vardeen.exe --service") for l in cmdline.splitlines()),
              "MSI: the service was started with --service")
        subprocess.run([WINE, "sc", "stop", "Vardeen"], env=env, capture_output=True, timeout=60)
        check(wait_until(lambda: sc_state(env) == "STOPPED"), "a stop control stops the service")
        log = (data / "vardeen.log").read_bytes().decode("utf-8", "replace")
        check(log.count("APP   stopper") == 1, "the service logged \"stopper\" once")
        check(wait_until(lambda: http_status(port, 1)[0] is None, 10), "the stopped service no longer answers")
        r = subprocess.run([WINE, "msiexec", "/x", msi_path, "/qn"], env=env, capture_output=True, timeout=300)
        check(r.returncode == 0, "MSI: removed (status %d)" % r.returncode)
        check(sc_state(env) is None, "MSI: the service is gone")
        check(not (installed / "web").exists() and not (installed / "winpe").exists(),
              "MSI: the program's folders are gone")
        check((data / "config.json").is_file() and (data / "vardeen.log").is_file(),
              "MSI: C:\\Vardeen with its settings and log stays")
    finally:
        keeper.kill()
        keeper.wait()
        subprocess.run([WINESERVER, "-k"], env=env, capture_output=True, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=env, capture_output=True, timeout=60)


def main():
    build = Path(sys.argv[1]).resolve()
    web_src = Path(sys.argv[2]).resolve() / "vardeen" / "web"
    version = sys.argv[3]
    zip_path = build / ("vardeen-%s-windows-x64.zip" % version)
    msi = build / ("vardeen-%s-x64.msi" % version)
    check_zip(zip_path, web_src)
    check_msi(msi, web_src)
    run_portable(build, zip_path, web_src)
    run_msi(build, msi)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
