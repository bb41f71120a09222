#!/usr/bin/env python3
"""The Linux side of the real-OpenVPN end-to-end test.

quillmoor.exe runs under Wine and starts "openvpn.exe", which in this test
is qm_openvpn_relay.exe: Wine cannot hand the pipes of a Windows program to
a Linux process, so the relay carries them over a TCP connection on the
loopback address to this agent, which runs Debian's real openvpn.

The agent, run as root:
  - makes a private network namespace (loopback only) that holds every
    OpenVPN process it starts, so that nothing touches the machine's own
    network; with --loopback, where no namespace can be made, they run on
    the machine's own loopback address instead, each server on a port that
    is free there, and the proxies are not started;
  - makes a certificate authority, keys and certificates with the openssl
    command: a valid and an expired server certificate, a client key in
    the clear, encrypted as a traditional PEM key, encrypted as PKCS #8,
    and a PKCS #12 file;
  - starts the OpenVPN servers in the namespace (see SERVERS; --servers
    picks some of them), and the proxies that clients reach the TCP server
    through (see PROXIES), when that server runs:
    Debian's tinyproxy for HTTP, with and without Basic authentication,
    and Dante for SOCKS 5;
  - serves relay connections: each names the client profile to run through
    the configuration file that quillmoor.exe passed (PROFILES); the client
    openvpn runs in the namespace on a pseudo-terminal, because Linux
    OpenVPN asks for passphrases and passwords only on a terminal;
  - serves control connections of the test: pause and resume a server,
    wait until no client runs;
  - writes a record of every relay session into a folder that the test
    reads;
  - stops every process it started and deletes the namespace when it ends,
    however it ends, and bounds its own lifetime.

Only the Python standard library is used.

The frames on a connection are one type byte, a 4-byte big-endian length
and the payload:
  relay -> agent   H  hello: the command line, a NUL, the working folder
                   I  one chunk read from the relay's standard input
                   E  the relay's standard input has ended
                   S  the exit event was signalled: stop openvpn
  agent -> relay   O  output of openvpn
                   X  openvpn has ended: its exit code in decimal
  test -> agent    K  a control command (text)
  agent -> test    A  the answer to it: "ok" or "error: ..."
"""

import argparse
import atexit
import base64
import binascii
import collections
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time

# The secrets of the client profiles; the test types the same ones.
PEM_PASSPHRASE = "pem-Quill-1"
PKCS8_PASSPHRASE = "p8-Quill-2"
PKCS12_PASSPHRASE = "p12-Quill-3"
AUTH_USER = "alice"
AUTH_PASSWORD = "tulip-7"
# The Basic authentication of the HTTP proxy that asks for it.
PROXY_USER = "qmproxy"
PROXY_PASSWORD = "gate-Quill-4"

# The one-time codes the two-factor servers accept, and the state id the
# dynamic one hands out with its challenge.
STATIC_CODE = "271828"
DYNAMIC_CODE = "314159"
CHALLENGE_STATE = "qm-state-42"
DYNAMIC_QUESTION = "Enter the code from your token"

# Non-ASCII secrets, as OpenVPN 2.4 and newer take them: UTF-8 bytes. Each
# holds a letter of code page 850 and the euro sign, which it lacks.
UTF8_PASSPHRASE = "Gr\u00fc\u00dfe-\u20ac-\u043a\u043b\u044e\u0447"
UTF8_AUTH_USER = "J\u00f6rg \u00c5str\u00f6m"
UTF8_AUTH_PASSWORD = "p\u00e4ss-\u20ac"


def login_server(port, script):
    """A server without client certificates: user name and password, checked
    by the script (a path, with {check_script} or {pki} filled in later)."""
    return {
        "port": port,
        "cert": "server.crt",
        "lines": [
            "keepalive 1 5",
            "verify-client-cert none",
            "username-as-common-name",
            "script-security 2",
            "auth-user-pass-verify %s via-file" % script,
        ],
    }


# The servers, all on 127.0.0.1 inside the namespace. Each runs with a tun
# device that is never configured: no address of the pool is assigned to
# any interface, and the clients run with --dev null.
SERVERS = {
    # Valid certificate; clients authenticate with their certificate.
    "main": {"port": 11941, "cert": "server.crt", "lines": ["keepalive 1 5"]},
    # The same key with a certificate that expired in 2021.
    "expired": {"port": 11942, "cert": "server-expired.crt", "lines": ["keepalive 1 5"]},
    # No client certificate: user name and password, checked by a script.
    "auth": login_server(11943, "{check_script}"),
    # Two-factor logins. "challenge" takes the static challenge's answer,
    # which OpenVPN sends as "SCRV1:<base64 password>:<base64 code>";
    # "crv1" answers the right password with a dynamic challenge (the
    # AUTH_FAILED reason "CRV1:R,E:state:<base64 user>:question") and takes
    # "CRV1::state::code". Both log what they were given.
    "challenge": login_server(11946, "{pki}/check-static.sh"),
    "crv1": login_server(11947, "{pki}/check-dynamic.sh"),
    # Its own server, so that pausing it disturbs no other connection. Its
    # pushed keepalive makes a client restart 3 s after the server went
    # silent.
    "restart": {"port": 11944, "cert": "server.crt", "lines": ["keepalive 1 3"]},
    # Over TCP, which HTTP proxies carry; the proxy profiles reach it.
    "tcp": {"port": 11945, "cert": "server.crt", "lines": ["keepalive 1 5"], "proto": "tcp-server"},
}

# The proxies on 127.0.0.1 inside the namespace. A client names the one it
# goes through with the proxy options that quillmoor.exe put on its command
# line (--http-proxy HOST PORT [AUTHFILE], --socks-proxy HOST PORT).
PROXIES = {
    "http": {"port": 13129, "program": "tinyproxy"},
    "http-auth": {"port": 13128, "program": "tinyproxy", "auth": True},
    "socks": {"port": 11080, "program": "danted"},
}

CLIENT_CERT = ["cert client.crt", "key client.key"]

# Client profiles by the name of the configuration file that quillmoor.exe
# passes (without its extension): the server and the lines that differ.
PROFILES = {
    "plain": ("main", CLIENT_CERT),
    "pem": ("main", ["cert client.crt", "key client-pem.key"]),
    "pkcs8": ("main", ["cert client.crt", "key client-pkcs8.key"]),
    "pkcs12": ("main", ["pkcs12 client.p12"]),
    # Keys whose passphrase the test changes through quillmoor.exe: it
    # copies client-pem.key and client.p12 there first.
    "pemchange": ("main", ["cert client.crt", "key client-pem-change.key"]),
    "pkcs12change": ("main", ["pkcs12 client-change.p12"]),
    "auth": ("auth", ["auth-user-pass"]),
    "pemutf8": ("main", ["cert client.crt", "key client-utf8.key"]),
    "authutf8": ("auth", ["auth-user-pass"]),
    "static": ("challenge", ["auth-user-pass", 'static-challenge "Enter OTP" 1']),
    "dynamic": ("crv1", ["auth-user-pass", "auth-retry interact"]),
    "dynamicnoretry": ("crv1", ["auth-user-pass"]),
    # The credentials from a file: OpenVPN asks nothing on its input.
    "dynamicfile": ("crv1", ["auth-user-pass login-alice.txt"]),
    "expired": ("expired", CLIENT_CERT),
    "restart": ("restart", CLIENT_CERT + ["ping 1", "ping-restart 3"]),
    # Any proxy options of the command line go to this client.
    "proxied": ("tcp", CLIENT_CERT),
    # The demo of scripts/run.sh.
    "demo": ("main", CLIENT_CERT),
}

SESSION_LIMIT = 300  # seconds one client may run, unless --session-limit says otherwise
STOP_GRACE = 10  # seconds between SIGTERM and SIGKILL
COMMAND_LIMIT = 60  # seconds for one openssl or ip command

LOCK = threading.Lock()


def log(message):
    sys.stdout.write("%s agent: %s\n" % (time.strftime("%H:%M:%S"), message))
    sys.stdout.flush()


def run(args, **kwargs):
    """Runs a command to its end, bounded; fails loudly."""
    result = subprocess.run(
        args, stdin=subprocess.DEVNULL, capture_output=True, timeout=COMMAND_LIMIT, **kwargs
    )
    if result.returncode != 0:
        raise RuntimeError(
            "%s failed (%d): %s" % (" ".join(args), result.returncode, result.stderr.decode(errors="replace"))
        )
    return result.stdout.decode(errors="replace")


# ---------------------------------------------------------------------------
# Frames.


class Channel:
    """Framed messages on a socket; sends are serialised."""

    def __init__(self, sock):
        self.sock = sock
        self.send_lock = threading.Lock()
        self.buffer = b""

    def send(self, kind, payload=b""):
        with self.send_lock:
            self.sock.sendall(kind + struct.pack(">I", len(payload)) + payload)

    def _fill(self, count):
        while len(self.buffer) < count:
            data = self.sock.recv(65536)
            if not data:
                return False
            self.buffer += data
        return True

    def receive(self):
        """The next frame as (kind, payload); None at the end of the stream."""
        if not self._fill(5):
            return None
        kind = self.buffer[:1]
        (length,) = struct.unpack(">I", self.buffer[1:5])
        if length > 16 * 1024 * 1024 or not self._fill(5 + length):
            return None
        payload = self.buffer[5 : 5 + length]
        self.buffer = self.buffer[5 + length :]
        return kind, payload

    def has_frame(self):
        if len(self.buffer) < 5:
            return False
        (length,) = struct.unpack(">I", self.buffer[1:5])
        return len(self.buffer) >= 5 + length


def split_command_line(text):
    """Splits a Windows command line the way the C run-time does for the
    simple lines quillmoor.exe writes: blanks separate, double quotes group,
    a backslash escapes a double quote."""
    args, current, quoted, have = [], [], False, False
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text) and text[i + 1] == '"':
            current.append('"')
            have = True
            i += 2
            continue
        if c == '"':
            quoted = not quoted
            have = True
        elif c in " \t" and not quoted:
            if have:
                args.append("".join(current))
            current, have = [], False
        else:
            current.append(c)
            have = True
        i += 1
    if have:
        args.append("".join(current))
    return args


# ---------------------------------------------------------------------------
# The agent.


class Agent:
    def __init__(self, options):
        self.workdir = os.path.abspath(options.workdir)
        self.pki = os.path.join(self.workdir, "pki")
        self.records = os.path.abspath(options.records) if options.records else None
        self.port_file = os.path.abspath(options.port_file)
        self.deadline = time.monotonic() + options.lifetime
        self.namespace = "qmvpn-%d" % os.getpid()
        self.namespace_made = False
        self.loopback = options.loopback
        self.session_limit = options.session_limit
        self.server_names = [n for n in SERVERS if options.servers is None or n in options.servers.split(",")]
        self.ports = {name: SERVERS[name]["port"] for name in self.server_names}
        self.servers = {}  # name -> Popen (OpenVPN servers and proxies)
        self.wine_prefix = os.path.abspath(options.wine_prefix) if options.wine_prefix else None
        self.proxies_missing = None  # why the proxies do not run, if they do not
        self.sessions = {}  # seq -> Session
        self.seq = 0
        self.cleaned = False
        self.listener = None

    # -- set-up ------------------------------------------------------------

    def inside(self, args):
        """A command line that runs in the namespace (as it is with
        --loopback)."""
        return args if self.loopback else ["ip", "netns", "exec", self.namespace] + args

    def choose_ports(self):
        """On the machine's own loopback address: a port for each server
        that nothing uses there now."""
        for name in self.server_names:
            kind = socket.SOCK_STREAM if SERVERS[name].get("proto") == "tcp-server" else socket.SOCK_DGRAM
            with socket.socket(socket.AF_INET, kind) as probe:
                probe.bind(("127.0.0.1", 0))
                self.ports[name] = probe.getsockname()[1]
        log("ports on the loopback address: %s" % ", ".join("%s %d" % p for p in self.ports.items()))

    def remove_stale_namespaces(self):
        """Namespaces of earlier agents that were killed before they could
        clean up: the agent whose pid names them is gone."""
        try:
            listing = run(["ip", "netns", "list"])
        except (RuntimeError, OSError, subprocess.TimeoutExpired):
            return
        for line in listing.splitlines():
            match = re.match(r"^(qmvpn-(\d+))\b", line)
            if not match:
                continue
            pid = int(match.group(2))
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    alive = b"agent.py" in f.read()
            except OSError:
                alive = False
            if not alive:
                log("removing the namespace %s of an agent that is gone" % match.group(1))
                self.delete_namespace(match.group(1))

    def make_namespace(self):
        run(["ip", "netns", "add", self.namespace])
        self.namespace_made = True
        # For run.sh, which deletes it should this agent be killed.
        with open(os.path.join(self.workdir, "namespace"), "w") as f:
            f.write(self.namespace + "\n")
        run(["ip", "netns", "exec", self.namespace, "ip", "link", "set", "lo", "up"])
        log("namespace %s" % self.namespace)

    def make_pki(self):
        os.makedirs(os.path.join(self.pki, "issued"), exist_ok=True)
        p = self.pki
        with open(os.path.join(p, "ca.cnf"), "w") as f:
            f.write(
                "[ ca ]\ndefault_ca = test_ca\n"
                "[ test_ca ]\ndir = .\ndatabase = index.txt\nnew_certs_dir = issued\n"
                "serial = serial\ndefault_md = sha256\npolicy = any_name\nunique_subject = no\n"
                "[ any_name ]\ncommonName = supplied\n"
                "[ ca_ext ]\nbasicConstraints = critical, CA:TRUE\n"
                "keyUsage = critical, keyCertSign, cRLSign\nsubjectKeyIdentifier = hash\n"
                "[ server_ext ]\nbasicConstraints = CA:FALSE\n"
                "keyUsage = digitalSignature, keyAgreement\nextendedKeyUsage = serverAuth\n"
                "[ client_ext ]\nbasicConstraints = CA:FALSE\n"
                "keyUsage = digitalSignature, keyAgreement\nextendedKeyUsage = clientAuth\n"
            )
        open(os.path.join(p, "index.txt"), "w").close()
        with open(os.path.join(p, "serial"), "w") as f:
            f.write("1000\n")

        def ossl(*args):
            run(["openssl"] + list(args), cwd=p)

        def new_key(name):
            ossl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", name)

        def sign(csr, out, ext, *dates):
            ossl("ca", "-batch", "-config", "ca.cnf", "-notext", "-in", csr, "-out", out,
                 "-extensions", ext, *dates)

        new_key("ca.key")
        ossl("req", "-new", "-key", "ca.key", "-subj", "/CN=Quillmoor Test CA", "-out", "ca.csr")
        sign("ca.csr", "ca.crt", "ca_ext", "-selfsign", "-keyfile", "ca.key",
             "-startdate", "20200101000000Z", "-enddate", "20491231000000Z")
        signer = ["-cert", "ca.crt", "-keyfile", "ca.key"]
        new_key("server.key")
        ossl("req", "-new", "-key", "server.key", "-subj", "/CN=qm-test-server", "-out", "server.csr")
        sign("server.csr", "server.crt", "server_ext", *signer, "-days", "3650")
        sign("server.csr", "server-expired.crt", "server_ext", *signer,
             "-startdate", "20210101000000Z", "-enddate", "20210201000000Z")
        new_key("client.key")
        ossl("req", "-new", "-key", "client.key", "-subj", "/CN=qm-test-client", "-out", "client.csr")
        sign("client.csr", "client.crt", "client_ext", *signer, "-days", "3650")
        ossl("pkey", "-in", "client.key", "-traditional", "-aes256",
             "-passout", "pass:" + PEM_PASSPHRASE, "-out", "client-pem.key")
        ossl("pkey", "-in", "client.key", "-aes256",
             "-passout", "pass:" + PKCS8_PASSPHRASE, "-out", "client-pkcs8.key")
        # The openssl command takes the passphrase's UTF-8 bytes as they are.
        ossl("pkey", "-in", "client.key", "-traditional", "-aes256",
             "-passout", "pass:" + UTF8_PASSPHRASE, "-out", "client-utf8.key")
        ossl("pkcs12", "-export", "-in", "client.crt", "-inkey", "client.key", "-certfile", "ca.crt",
             "-name", "qm-test-client", "-passout", "pass:" + PKCS12_PASSPHRASE, "-out", "client.p12")
        check = os.path.join(p, "check-user.sh")
        with open(check, "w", encoding="utf-8") as f:
            # via-file: the file holds the user name and the password, a line
            # each. Compared byte for byte: the non-ASCII pair passes only as
            # UTF-8.
            f.write(
                "#!/bin/sh\n"
                "{ IFS= read -r user; IFS= read -r password; } < \"$1\"\n"
                "{ [ \"$user\" = '%s' ] && [ \"$password\" = '%s' ]; } ||\n"
                "  { [ \"$user\" = '%s' ] && [ \"$password\" = '%s' ]; }\n"
                % (AUTH_USER, AUTH_PASSWORD, UTF8_AUTH_USER, UTF8_AUTH_PASSWORD)
            )
        os.chmod(check, 0o755)
        b64 = lambda text: base64.b64encode(text.encode()).decode()
        scripts = {
            "check-static.sh": (
                "#!/bin/sh\n"
                "{ IFS= read -r user; IFS= read -r password; } < \"$1\"\n"
                "printf '%%s %%s\\n' \"$user\" \"$password\" >> %s/verify-challenge.log\n"
                "[ \"$user\" = '%s' ] && [ \"$password\" = 'SCRV1:%s:%s' ]\n"
                % (self.workdir, AUTH_USER, b64(AUTH_PASSWORD), b64(STATIC_CODE))
            ),
            "check-dynamic.sh": (
                "#!/bin/sh\n"
                "{ IFS= read -r user; IFS= read -r password; } < \"$1\"\n"
                "printf '%%s %%s\\n' \"$user\" \"$password\" >> %s/verify-crv1.log\n"
                "[ \"$user\" = '%s' ] || exit 1\n"
                "[ \"$password\" = 'CRV1::%s::%s' ] && exit 0\n"
                "if [ \"$password\" = '%s' ]; then\n"
                "  printf '%%s' 'CRV1:R,E:%s:%s:%s' > \"$auth_failed_reason_file\"\n"
                "fi\n"
                "exit 1\n"
                % (self.workdir, AUTH_USER, CHALLENGE_STATE, DYNAMIC_CODE, AUTH_PASSWORD,
                   CHALLENGE_STATE, b64(AUTH_USER), DYNAMIC_QUESTION)
            ),
        }
        scripts["login-alice.txt"] = "%s\n%s\n" % (AUTH_USER, AUTH_PASSWORD)
        for name, text in scripts.items():
            with open(os.path.join(p, name), "w", encoding="utf-8") as f:
                f.write(text)
            os.chmod(os.path.join(p, name), 0o755)
        log("certificates and keys in %s" % p)

    def write_configs(self):
        check_script = os.path.join(self.pki, "check-user.sh")
        for name in self.server_names:
            server = SERVERS[name]
            lines = [
                "server 10.213.77.0 255.255.255.0",
                "topology subnet",
                "dev tun",
                "ifconfig-noexec",
                "route-noexec",
                "proto %s" % server.get("proto", "udp"),
                "local 127.0.0.1",
                "port %d" % self.ports[name],
                "ca ca.crt",
                "cert %s" % server["cert"],
                "key server.key",
                "dh none",
                "verb 3",
            ] + [line.format(check_script=check_script, pki=self.pki) for line in server["lines"]]
            with open(os.path.join(self.pki, "server-%s.conf" % name), "w") as f:
                f.write("\n".join(lines) + "\n")
        for name, (server, extra) in PROFILES.items():
            if server not in self.ports:
                continue
            lines = [
                "client",
                "dev null",
                "ifconfig-noexec",
                "route-noexec",
                "proto %s" % ("tcp-client" if SERVERS[server].get("proto") == "tcp-server" else "udp"),
                "remote 127.0.0.1 %d" % self.ports[server],
                "nobind",
                "remote-cert-tls server",
                "ca ca.crt",
                "connect-retry 1",
                "verb 3",
            ] + extra
            with open(os.path.join(self.pki, "client-%s.conf" % name), "w") as f:
                f.write("\n".join(lines) + "\n")

    def start_servers(self):
        for name in self.server_names:
            log_path = os.path.join(self.workdir, "server-%s.log" % name)
            with open(log_path, "wb") as out:
                self.servers[name] = subprocess.Popen(
                    self.inside(["openvpn", "--config", "server-%s.conf" % name]),
                    cwd=self.pki, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                    start_new_session=True,
                )
        limit = time.monotonic() + 30
        for name, process in self.servers.items():
            log_path = os.path.join(self.workdir, "server-%s.log" % name)
            while True:
                with open(log_path, "rb") as f:
                    if b"Initialization Sequence Completed" in f.read():
                        break
                if process.poll() is not None or time.monotonic() > limit:
                    with open(log_path, "rb") as f:
                        tail = f.read()[-2000:].decode(errors="replace")
                    raise RuntimeError("the OpenVPN server %s did not come up:\n%s" % (name, tail))
                time.sleep(0.05)
            log("server %s up on port %d (pid %d)" % (name, self.ports[name], process.pid))

    def start_proxies(self):
        """tinyproxy and danted in the namespace, each in the foreground with
        a configuration of its own; where one is not installed the proxy
        tests skip, saying why."""
        if self.loopback or "tcp" not in self.server_names:
            self.proxies_missing = "not started (%s)" % (
                "no namespace of their own" if self.loopback else "no server for them")
            log("no proxies: %s" % self.proxies_missing)
            return
        missing = sorted({p["program"] for p in PROXIES.values() if not shutil.which(p["program"])})
        if missing:
            self.proxies_missing = "not installed: " + ", ".join(missing)
            log("no proxies (%s)" % self.proxies_missing)
            return
        for name, proxy in PROXIES.items():
            conf = os.path.join(self.workdir, "proxy-%s.conf" % name)
            proxy_log = os.path.join(self.workdir, "proxy-%s.log" % name)
            if proxy["program"] == "tinyproxy":
                lines = [
                    "Port %d" % proxy["port"],
                    "Listen 127.0.0.1",
                    "Timeout 60",
                    'LogFile "%s"' % proxy_log,
                    "LogLevel Info",
                    "MaxClients 20",
                    "Allow 127.0.0.1",
                    "ConnectPort %d" % SERVERS["tcp"]["port"],
                ]
                if proxy.get("auth"):
                    lines.append("BasicAuth %s %s" % (PROXY_USER, PROXY_PASSWORD))
                args = ["tinyproxy", "-d", "-c", conf]
            else:
                lines = [
                    "logoutput: %s" % proxy_log,
                    "internal: 127.0.0.1 port = %d" % proxy["port"],
                    "external: 127.0.0.1",
                    "clientmethod: none",
                    "socksmethod: none",
                    "user.privileged: root",
                    "user.unprivileged: nobody",
                    "client pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n log: error\n}",
                    "socks pass {\n from: 127.0.0.0/8 to: 127.0.0.1/32 port = %d\n command: connect\n"
                    " log: connect error\n}" % SERVERS["tcp"]["port"],
                ]
                args = ["danted", "-f", conf]
            with open(conf, "w") as f:
                f.write("\n".join(lines) + "\n")
            with open(os.path.join(self.workdir, "proxy-%s.out" % name), "wb") as out:
                self.servers["proxy-" + name] = subprocess.Popen(
                    self.inside(args),
                    cwd=self.workdir, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                    start_new_session=True,
                )
        limit = time.monotonic() + 30
        wanted = {"127.0.0.1:%d" % p["port"] for p in PROXIES.values()}
        while True:
            listening = set(run(self.inside(["ss", "-Htln"])).split())
            if wanted <= listening:
                break
            dead = [n for n, p in self.servers.items() if n.startswith("proxy-") and p.poll() is not None]
            if dead or time.monotonic() > limit:
                # The other tests still run; the proxy tests skip, saying why.
                self.proxies_missing = "did not come up: %s (see proxy-*.out)" % ", ".join(
                    dead or sorted(wanted - listening))
                log("no proxies: " + self.proxies_missing)
                for name in [n for n in self.servers if n.startswith("proxy-")]:
                    process = self.servers.pop(name)
                    if process.poll() is None:
                        process.kill()
                    process.wait(timeout=5)
                return
            time.sleep(0.05)
        log("proxies up: %s" % ", ".join("%s on %d" % (n, p["port"]) for n, p in PROXIES.items()))

    def windows_to_unix(self, path):
        """The Linux file behind a Windows path of the test's Wine prefix:
        Z: is the root, C: the prefix's drive_c; each folder is matched
        ignoring case, as Windows does."""
        match = re.match(r"^([A-Za-z]):\\(.*)$", path)
        if not match or self.wine_prefix is None:
            return path
        drive = match.group(1).lower()
        current = "/" if drive == "z" else os.path.join(self.wine_prefix, "dosdevices", drive + ":")
        for part in [p for p in match.group(2).split("\\") if p]:
            exact = os.path.join(current, part)
            if not os.path.exists(exact) and os.path.isdir(current):
                for entry in os.listdir(current):
                    if entry.lower() == part.lower():
                        exact = os.path.join(current, entry)
                        break
            current = exact
        return current

    def proxy_arguments(self, args):
        """The proxy options after the configuration file, for the Linux
        client: the credentials file's Windows path becomes its Linux one."""
        extra = []
        for i, arg in enumerate(args):
            if arg == "--http-proxy" and len(args) >= i + 3:
                extra += args[i:i + 3]
                if len(args) >= i + 4 and not args[i + 3].startswith("--"):
                    extra.append(self.windows_to_unix(args[i + 3]))
            elif arg == "--socks-proxy" and len(args) >= i + 3:
                extra += args[i:i + 3]
        return extra

    def listen(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.5)
        port = self.listener.getsockname()[1]
        temporary = self.port_file + ".new"
        with open(temporary, "w") as f:
            f.write("%d\n" % port)
        os.replace(temporary, self.port_file)
        log("listening on 127.0.0.1:%d" % port)

    # -- serving -----------------------------------------------------------

    def serve(self):
        while time.monotonic() < self.deadline:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            conn.settimeout(None)
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()
        log("lifetime over")

    def handle(self, conn):
        channel = Channel(conn)
        try:
            first = channel.receive()
            if first is None:
                return
            kind, payload = first
            if kind == b"H":
                self.relay_session(channel, payload)
            elif kind == b"K":
                self.control_session(channel, payload)
            else:
                log("unknown first frame %r" % kind)
        except (OSError, RuntimeError, ValueError, subprocess.TimeoutExpired) as e:
            log("connection ended: %s" % e)
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def next_record(self):
        with LOCK:
            self.seq += 1
            seq = self.seq
        return seq, Record(self.records, seq)

    def relay_session(self, channel, hello):
        cmdline, _, cwd = hello.decode("utf-8", errors="replace").partition("\0")
        seq, record = self.next_record()
        record.write("cmdline", cmdline)
        record.write("cwd", cwd)
        args = split_command_line(cmdline)
        if "--version" in args:
            record.write("config", "--version")
            result = subprocess.run(["openvpn", "--version"], stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=COMMAND_LIMIT)
            channel.send(b"O", result.stdout + result.stderr)
            channel.send(b"X", str(result.returncode).encode())
            record.write("exit", str(result.returncode))
            return
        config = args[args.index("--config") + 1] if "--config" in args[:-1] else ""
        name = re.split(r"[\\/]", config)[-1].rsplit(".", 1)[0]
        record.write("config", name)
        if "--service" in args[:-1]:
            record.write("event", args[args.index("--service") + 1])
        if name not in PROFILES or PROFILES[name][0] not in self.ports:
            channel.send(b"O", ("agent: no client profile for the config '%s'\r\n" % config).encode())
            channel.send(b"X", b"1")
            record.write("exit", "1")
            return
        extra = self.proxy_arguments(args)
        if extra:
            record.write("proxy", " ".join(extra))
        session = Session(self, seq, name, channel, record, extra)
        with LOCK:
            self.sessions[seq] = session
        try:
            session.run()
        finally:
            with LOCK:
                del self.sessions[seq]

    def control_session(self, channel, first):
        paused = set()
        frame = (b"K", first)
        try:
            while frame is not None:
                kind, payload = frame
                if kind == b"K":
                    channel.send(b"A", self.control(payload.decode(errors="replace"), paused).encode())
                frame = channel.receive()
        finally:
            for name in paused:
                self.signal_server(name, signal.SIGCONT)

    def control(self, command, paused):
        words = command.split()
        if not words:
            return "error: empty command"
        if words[0] in ("pause", "resume") and len(words) == 2 and words[1] in self.servers:
            if words[0] == "pause":
                self.signal_server(words[1], signal.SIGSTOP)
                paused.add(words[1])
            else:
                self.signal_server(words[1], signal.SIGCONT)
                paused.discard(words[1])
            log("server %s %sd" % (words[1], words[0]))
            return "ok"
        if words[0] == "idle" and len(words) == 2:
            limit = time.monotonic() + float(words[1])
            while True:
                with LOCK:
                    busy = ["%s (pid %d)" % (s.name, s.pid) for s in self.sessions.values()]
                if not busy or time.monotonic() > limit:
                    return "ok" if not busy else "error: still running: " + ", ".join(busy)
                time.sleep(0.05)
        if words[0] == "ping":
            return "ok"
        if words[0] == "proxies" and len(words) == 1:
            return "ok" if self.proxies_missing is None else "error: " + self.proxies_missing
        if words[0] == "verify_log" and len(words) == 2 and words[1] in ("challenge", "crv1"):
            # What the server's verify script was given, a line per login:
            # "ok", a line end and the lines.
            try:
                with open(os.path.join(self.workdir, "verify-%s.log" % words[1]), "rb") as f:
                    return "ok\n" + f.read().decode(errors="replace")
            except FileNotFoundError:
                return "ok\n"
            except OSError as e:
                return "error: %s" % e
        if words[0] == "proxy_log" and len(words) == 2 and words[1] in PROXIES:
            # What the proxy logged, its last lines; "ok" and then the text.
            try:
                with open(os.path.join(self.workdir, "proxy-%s.log" % words[1]), "rb") as f:
                    text = f.read()[-6000:].decode(errors="replace")
            except OSError as e:
                return "error: %s" % e
            return "ok\n" + text
        return "error: unknown command: " + command

    def signal_server(self, name, sig):
        process = self.servers.get(name)
        if process is not None and process.poll() is None:
            os.kill(process.pid, sig)

    # -- clean-up ----------------------------------------------------------

    def delete_namespace(self, namespace):
        for _ in range(3):
            try:
                pids = run(["ip", "netns", "pids", namespace]).split()
            except (RuntimeError, OSError, subprocess.TimeoutExpired):
                pids = []
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (OSError, ValueError):
                    pass
            if not pids:
                break
            time.sleep(0.2)
        try:
            run(["ip", "netns", "del", namespace])
        except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
            log("cannot delete the namespace %s: %s" % (namespace, e))

    def cleanup(self):
        if self.cleaned:
            return
        self.cleaned = True
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        with LOCK:
            sessions = list(self.sessions.values())
        for session in sessions:
            session.terminate()
        for process in self.servers.values():
            if process.poll() is None:
                os.kill(process.pid, signal.SIGCONT)
                process.terminate()
        for process in [s.process for s in sessions if s.process] + list(self.servers.values()):
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=5)
        if self.namespace_made:
            self.delete_namespace(self.namespace)
            self.namespace_made = False
        try:
            os.remove(self.port_file)
        except OSError:
            pass
        log("stopped everything")


class Record:
    """The record of one relay session: "key value" lines, written at once."""

    def __init__(self, folder, seq):
        self.path = os.path.join(folder, "session-%04d.txt" % seq) if folder else None
        self.write("seq", str(seq))

    def write(self, key, value=""):
        if self.path is None:
            return
        with open(self.path, "a", encoding="utf-8", errors="replace") as f:
            f.write("%s %s\n" % (key, value.replace("\n", " ")))


# The prompt of Linux OpenVPN: a text that begins with "Enter " and ends with
# a colon, without a line end.
PROMPT = re.compile(rb"(^|\n)(Enter [^\n]*:|CHALLENGE: [^\n]*)\s*$")


class Session:
    """One client openvpn on a pseudo-terminal, relayed to one relay."""

    def __init__(self, agent, seq, name, channel, record, extra=()):
        self.agent = agent
        self.extra = list(extra)
        self.seq = seq
        self.name = name
        self.channel = channel
        self.record = record
        self.process = None
        self.pid = 0
        self.stopping_since = None
        self.killed = False

    def terminate(self):
        """SIGTERM, the way OpenVPN on Windows reacts to its exit event."""
        if self.process is not None and self.process.poll() is None and self.stopping_since is None:
            self.stopping_since = time.monotonic()
            os.kill(self.process.pid, signal.SIGTERM)

    def waiting_on_terminal(self):
        """openvpn sits in a read(2) on its terminal. Linux OpenVPN flushes
        the terminal's input after it has printed a prompt (tcsetattr with
        TCSAFLUSH), so an answer typed before that would be lost; OpenVPN on
        Windows reads an answer that is already waiting in its pipe."""
        try:
            with open("/proc/%d/syscall" % self.pid) as f:
                fields = f.read().split()
            if len(fields) < 2 or fields[0] != "0":  # read on x86-64
                return False
            target = os.readlink("/proc/%d/fd/%d" % (self.pid, int(fields[1], 16)))
            return target == "/dev/tty" or target.startswith("/dev/pts/")
        except (OSError, ValueError):
            return False

    def run(self):
        master, slave = os.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        try:
            # setsid -c: a session of its own with the terminal as its
            # controlling terminal, where OpenVPN asks its questions.
            # ip netns exec and setsid exec in place: the pid is openvpn's.
            self.process = subprocess.Popen(
                self.agent.inside(["setsid", "-c", "openvpn", "--config", "client-%s.conf" % self.name])
                + self.extra,
                cwd=self.agent.pki, stdin=slave, stdout=slave, stderr=slave, close_fds=True,
            )
        finally:
            os.close(slave)
        self.pid = self.process.pid
        self.record.write("pid", str(self.pid))
        log("session %d: client %s, pid %d" % (self.seq, self.name, self.pid))
        try:
            self.relay(master)
        finally:
            os.close(master)
            if self.process.poll() is None:
                self.process.kill()
            code = self.process.wait()
        if code < 0:
            code = 128 - code
        self.record.write("exit", str(code))
        log("session %d: client %s ended with %d" % (self.seq, self.name, code))
        try:
            self.channel.send(b"X", str(code).encode())
        except OSError:
            pass

    def relay(self, master):
        started = time.monotonic()
        answers = collections.deque()
        prompts = 0  # prompts seen and not yet answered
        line = b""  # output since the last line end
        master_open = sock_open = True
        exited_at = None
        while True:
            now = time.monotonic()
            if self.process.poll() is not None:
                exited_at = exited_at or now
                # The output ends when the last holder of the terminal is gone.
                if not master_open or now - exited_at > 2:
                    return
            if now - started > self.agent.session_limit:
                self.record.write("timeout")
                self.terminate()
            if self.stopping_since is not None and now - self.stopping_since > STOP_GRACE and not self.killed:
                self.killed = True
                self.record.write("killed")
                self.process.kill()
            waiting = [master] if master_open else []
            if sock_open:
                waiting.append(self.channel.sock)
            quick = (answers and prompts > 0) or (sock_open and self.channel.has_frame())
            ready, _, _ = select.select(waiting, [], [], 0.02 if quick else 0.25)
            if master in ready:
                try:
                    data = os.read(master, 65536)
                except OSError:  # EIO: no process holds the terminal any more
                    data = b""
                if not data:
                    master_open = False
                else:
                    self.record.write("output", binascii.hexlify(data).decode())
                    if sock_open:
                        try:
                            self.channel.send(b"O", data)
                        except OSError:
                            sock_open = False
                            self.terminate()
                    line = (line + data).rsplit(b"\n", 1)[-1][-512:]
                    if PROMPT.search(line):
                        prompts += 1
                        line = b""
            if sock_open and (self.channel.sock in ready or self.channel.has_frame()):
                frame = self.channel.receive()
                if frame is None:
                    # The relay is gone (killed, or its own program ended).
                    sock_open = False
                    self.record.write("relay_gone")
                    self.terminate()
                else:
                    kind, payload = frame
                    if kind == b"I":
                        self.record.write("input", binascii.hexlify(payload).decode())
                        answers.append(payload)
                    elif kind == b"E":
                        # OpenVPN on Windows reads the end of its pipe when
                        # it asks next: here the end of input on the terminal.
                        self.record.write("stdin_end")
                        answers.append(None)
                    elif kind == b"S":
                        self.record.write("stop")
                        self.terminate()
            if answers and prompts > 0 and master_open and self.waiting_on_terminal():
                # One chunk read by OpenVPN on Windows is one answer: here
                # one line on the terminal.
                answer = answers.popleft()
                os.write(master, b"\x04" if answer is None else answer.rstrip(b"\r\n") + b"\n")
                prompts -= 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workdir", required=True, help="folder for keys, configurations and logs")
    parser.add_argument("--port-file", required=True, help="written with the port once ready")
    parser.add_argument("--records", help="folder for the session records")
    parser.add_argument("--lifetime", type=float, default=900, help="seconds until the agent ends itself")
    parser.add_argument("--wine-prefix", help="the Wine prefix of the test, for the paths of credentials files")
    parser.add_argument("--session-limit", type=float, default=SESSION_LIMIT,
                        help="seconds one client may run (default %(default)s)")
    parser.add_argument("--servers", help="the servers to start, separated by commas (default: all)")
    parser.add_argument("--loopback", action="store_true",
                        help="no namespace: servers on free ports of the machine's loopback address")
    options = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("agent: must run as root (network namespaces, tun devices)")
    unknown = set(options.servers.split(",")) - set(SERVERS) if options.servers else set()
    if unknown:
        sys.exit("agent: no such server: %s" % ", ".join(sorted(unknown)))
    os.makedirs(options.workdir, exist_ok=True)
    if options.records:
        os.makedirs(options.records, exist_ok=True)

    agent = Agent(options)
    atexit.register(agent.cleanup)

    def on_signal(signum, _frame):
        log("signal %d" % signum)
        sys.exit(128 + signum)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    try:
        if agent.loopback:
            agent.choose_ports()
        else:
            agent.remove_stale_namespaces()
            agent.make_namespace()
        agent.make_pki()
        agent.write_configs()
        agent.start_servers()
        agent.start_proxies()
        agent.listen()
        agent.serve()
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        log("failed: %s" % e)
        agent.cleanup()
        sys.exit(1)
    finally:
        agent.cleanup()


if __name__ == "__main__":
    main()
