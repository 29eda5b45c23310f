#!/usr/bin/python3
"""Runs a command in a world whose system certificate bundle also trusts a fresh test
certificate authority, as a machine that has it installed would: the web view (GnuTLS
through GLib) and libcurl both read /etc/ssl/certs/ca-certificates.crt. Run it inside a
mount namespace of its own (unshare -m): the extended bundle is bind-mounted over the
system's there alone. The command finds the authority in EW_TEST_CA_DIR.

    unshare -m trusted_world.py COMMAND...
"""
import os
import shutil
import subprocess
import sys
import tempfile

BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def make_authority(folder, name):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", f"/CN={name}", "-keyout", os.path.join(folder, "ca.key"),
                    "-out", os.path.join(folder, "ca.pem"), "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign"], check=True, capture_output=True)


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = tempfile.mkdtemp(prefix="ew-trust-")
    try:
        make_authority(folder, "Emberwick Test Authority")
        bundle = os.path.join(folder, "bundle.crt")
        with open(bundle, "wb") as out:
            with open(BUNDLE, "rb") as system:
                out.write(system.read())
            with open(os.path.join(folder, "ca.pem"), "rb") as ours:
                out.write(b"\n" + ours.read())
        # Private to this namespace: the machine's own bundle is never touched.
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        subprocess.run(["mount", "--bind", bundle, BUNDLE], check=True)
        env = dict(os.environ, EW_TEST_CA_DIR=folder)
        return subprocess.run(sys.argv[1:], env=env).returncode
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
