#!/usr/bin/env python3
"""The layer check on small source trees: each case is one file with one include."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "tools" / "lint" / "check_layers.py"

# (file, included header, whether the check must refuse it)
CASES = [
    ("core/net/http_client.cpp", "core/wire/payload.h", True),
    ("core/net/netzweg.h", "core/wire/envelope.h", True),
    ("core/net/netzweg.cpp", "core/zahlung/base58.h", True),
    ("core/net/netzweg.cpp", "core/net/roh_socket.h", False),
    ("core/net/netzweg.cpp", "base/json.h", False),
    ("core/wire/payload.cpp", "core/net/http_client.h", True),
    ("core/wire/payload.cpp", "core/zahlung/zahlungsanfrage.h", False),
    ("core/wire/geraeteliste/liste.cpp", "core/crypto/bip39.h", False),
    ("core/models/message.cpp", "core/zahlung/base58.h", True),
    ("core/errors/fehler.cpp", "core/crypto/bip39.h", True),
    ("core/zahlung/zeichen.cpp", "core/models/zeit.h", False),
    ("core/store/schema.cpp", "core/wire/payload.h", True),
    ("core/store/chat_repository/repo.cpp", "core/zahlung/zahlungsbeleg.h", False),
    ("core/store/sicherung/inhalt.cpp", "core/lock/tresor.h", True),
    ("core/crypto/bip39.cpp", "core/lock/tresor.h", True),
    ("core/lock/tresor.cpp", "core/store/schema.h", False),
    ("core/net/relay_client/client.cpp", "core/wire/envelope.h", False),
    ("core/net/relay_client/client.cpp", "core/net/ws_leitung.h", False),
    ("core/kern.cpp", "core/wire/payload.h", False),
    ("base/json.cpp", "core/errors/fehler.h", True),
    ("signal/session.cpp", "base/crypto.h", False),
    ("main/home_anbindung.h", "oberflaeche/home/home_dienste.h", False),
    ("main/main.cpp", "app_state/app_state.h", False),
    ("app_state/app_state.cpp", "oberflaeche/home/home_dienste.h", True),
    ("app_state/app_state.cpp", "main/home_anbindung.h", True),
    ("oberflaeche/home/home.cpp", "main/home_anbindung.h", True),
]


def run_check(file: str, header: str) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / file
        path.parent.mkdir(parents=True)
        path.write_text(f'#include "{header}"\n', encoding="utf-8")
        return subprocess.run([sys.executable, str(CHECK), tmp], capture_output=True, text=True)


class LayerCheck(unittest.TestCase):
    def test_cases(self):
        for file, header, refused in CASES:
            with self.subTest(file=file, header=header):
                result = run_check(file, header)
                self.assertEqual(result.returncode, 1 if refused else 0, result.stdout + result.stderr)
                if refused:
                    self.assertIn(f"{file} -> {header}", result.stdout)


if __name__ == "__main__":
    unittest.main()
