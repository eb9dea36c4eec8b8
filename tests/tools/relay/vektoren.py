#!/usr/bin/env python3
"""Writes vektoren.json: the exact bytes every signature of the relay protocol covers, for fixed
inputs, built here from the protocol's rules alone (labels, concatenation, canonical JSON),
independently of the C++ code that the server and the client share."""
import base64
import hashlib
import json
import pathlib

LOGIN = b"KELTO-RELAY-ANMELDUNG-V1\n"
DEVICE_LOGIN = b"KELTO-GERAET-ANMELDUNG-V1\n"
REGISTRATION = b"KELTO-RELAY-REGISTRIERUNG-V1\n"
DEVICE_LIST = b"KELTO-GERAETELISTE-V1\n"
JOIN = b"KELTO-BEITRITT-V1\n"
PREKEY = b"KELTO-PREKEY-V1\n"


def address(key: bytes) -> str:
    return base64.b32encode(key + hashlib.sha256(key).digest()[:3]).decode().lower().rstrip("=")


def b64(b: bytes) -> str:
    return base64.b64encode(b).decode()


def compact(value) -> bytes:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=True).encode()


IDENTITY = bytes(range(32))
ADDRESS = address(IDENTITY)
NONCE = bytes([0xA5]) * 32
KEYS = {i: bytes([i]) * 32 for i in (1, 2, 3, 9)}

# A bundle whose one-time keys are given out of order; the canonical form sorts them.
BUNDLE = {
    "device_id": 2,
    "user_id": ADDRESS,
    "identity_key": b64(IDENTITY),
    "registration_id": 77,
    "signed_prekey_id": 5,
    "signed_prekey": "BVNQSw==",
    "signed_prekey_sig": "U0lH",
    "one_time_prekeys": [{"key_id": 9, "public_key": "T05F"}, {"key_id": 3, "public_key": "VFdP"}],
    "kyber_prekey_id": 11,
    "kyber_prekey": "S1lC",
    "kyber_prekey_sig": "S1NJ",
    "one_time_kyber_prekeys": [
        {"key_id": 20, "public_key": "SzIw", "signature": "UzIw"},
        {"key_id": 12, "public_key": "SzEy", "signature": "UzEy"},
    ],
}


def canonical_bundle(b) -> bytes:
    out = {}
    if "device_id" in b:
        out["device_id"] = b["device_id"]
    out["identity_key"] = b["identity_key"]
    out["kyber_prekey"] = b["kyber_prekey"]
    out["kyber_prekey_id"] = b["kyber_prekey_id"]
    out["kyber_prekey_sig"] = b["kyber_prekey_sig"]
    out["one_time_kyber_prekeys"] = [
        [k["key_id"], k["public_key"], k["signature"]] for k in sorted(b["one_time_kyber_prekeys"], key=lambda k: k["key_id"])
    ]
    out["one_time_prekeys"] = [[k["key_id"], k["public_key"]] for k in sorted(b["one_time_prekeys"], key=lambda k: k["key_id"])]
    out["registration_id"] = b["registration_id"]
    out["signed_prekey"] = b["signed_prekey"]
    out["signed_prekey_id"] = b["signed_prekey_id"]
    out["signed_prekey_sig"] = b["signed_prekey_sig"]
    out["user_id"] = b["user_id"]
    return compact(out)


def list_text(epoch, entries, signer, time) -> bytes:
    return compact({
        "adresse": ADDRESS,
        "epoche": epoch,
        "geraete": [[i, b64(KEYS[i]), ""] for i in sorted(entries)],
        "unterzeichner": signer,
        "v": 1,
        "zeit": time,
    })


def join_text(device, proof, key, time) -> bytes:
    return compact({
        "adresse": ADDRESS, "device_id": device, "info": "", "nachweis": b64(proof), "schluessel": b64(key),
        "v": 1, "zeit": time,
    })


canonical = canonical_bundle(BUNDLE)
named_login = LOGIN + b"localhost\n" + ADDRESS.encode() + b"\n2\n" + NONCE
registration_named = REGISTRATION + b"localhost\n" + NONCE + hashlib.sha256(canonical).digest()
vectors = {
    "adresse": ADDRESS,
    "nonce": NONCE.hex(),
    "bundle": BUNDLE,
    "kanonisches_buendel": canonical.hex(),
    "registrierung_benannt": registration_named.hex(),
    "registrierung_unbenannt": (NONCE + hashlib.sha256(canonical).digest()).hex(),
    "registrierung_mitzeichnung": (DEVICE_LOGIN + registration_named).hex(),
    "anmeldung_benannt_geraet_2": named_login.hex(),
    "anmeldung_unbenannt_ohne_geraet": NONCE.hex(),
    "anmeldung_unbenannt_geraet_5": (NONCE + (5).to_bytes(4, "big")).hex(),
    "anmeldung_mitzeichnung": (DEVICE_LOGIN + named_login).hex(),
    "vorschluessel_nachweis": (PREKEY + ADDRESS.encode() + b"\n2\n5\nBVNQSw==").hex(),
    # Epoch 1: devices 1 and 2; epoch 2: device 2 removes itself; epoch 3: device 9 resets to itself.
    "listen": [
        {"epoche": 1, "geraete": [1, 2], "unterzeichner": 1, "zeit": 1700000000,
         "signiert": (DEVICE_LIST + list_text(1, [2, 1], 1, 1700000000)).hex()},
        {"epoche": 2, "geraete": [1], "unterzeichner": 2, "zeit": 1700000100,
         "signiert": (DEVICE_LIST + list_text(2, [1], 2, 1700000100)).hex()},
        {"epoche": 3, "geraete": [9], "unterzeichner": 9, "zeit": 1700000200,
         "signiert": (DEVICE_LIST + list_text(3, [9], 9, 1700000200)).hex()},
    ],
    "beitritt": {"geraet": 3, "nachweis": (bytes([7]) * 32).hex(), "zeit": 1700000300,
                 "signiert": (JOIN + join_text(3, bytes([7]) * 32, KEYS[3], 1700000300)).hex()},
}
pathlib.Path(__file__).with_name("vektoren.json").write_text(json.dumps(vectors, indent=1) + "\n")
