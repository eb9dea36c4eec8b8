#!/usr/bin/env python3
"""Writes the vault fixtures of this folder with an independent implementation (Python's
cryptography package), so the tests check the C++ code against bytes it did not make.
Run once; the outputs are checked in."""
import base64
import json
import os
import pathlib

from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.argon2 import Argon2id

HIER = pathlib.Path(__file__).parent
ENTROPIE = bytes(range(0x10, 0x20))
LABEL_V1 = b"KELTO-FACH-v1-AD|"
LABEL_V2 = b"KELTO-FACH-v2-AD|"


def b64(b: bytes) -> str:
    return base64.b64encode(b).decode()


def kek(passwort: bytes, salz: bytes, speicher: int, runden: int) -> bytes:
    return Argon2id(salt=salz, length=32, iterations=runden, lanes=1, memory_cost=speicher).derive(passwort)


def fach(kennung: str, passwort: bytes, fassung: int) -> dict:
    salz = os.urandom(16)
    speicher, runden = 64, 1
    kdf = {"algorithm": "argon2id", "memory": speicher, "iterations": runden, "parallelism": 1, "salt": b64(salz)}
    koerper = f"{kennung}|passphrase|argon2id:{speicher}:{runden}:1:{b64(salz)}|-".encode()
    aad = LABEL_V1 + koerper if fassung == 1 else LABEL_V2 + koerper + b"|-"
    nonce = os.urandom(12)
    versiegelt = AESGCM(kek(passwort, salz, speicher, runden)).encrypt(nonce, ENTROPIE, aad)
    return {"id": kennung, "kind": "passphrase", "label": "Passwort", "createdAt": 1600000000000, "kdf": kdf,
            "nonce": b64(nonce), "cipherText": b64(versiegelt[:-16]), "mac": b64(versiegelt[-16:])}


def schreibe(name: str, tresor: dict) -> None:
    (HIER / name).write_text(json.dumps(tresor, indent=2))


# A file written before format 2 existed: version 1, no settings MAC, one format-1 slot.
schreibe("fassung1.json", {"version": 1, "lockDelaySeconds": 300, "backgroundPollMinutes": 60,
                           "slots": [fach("Zm9ybWF0LWVpbnMx", "Sommerwiese-42-Kelto".encode(), 1)]})

# A passphrase slot whose KEK came from the low byte of each UTF-16 code unit.
text = "Grüße-ä-Kelto-7"
niedrig = bytes(ord(c) & 0xFF for c in text)
schreibe("alt_utf16.json", {"version": 2, "lockDelaySeconds": 0, "backgroundPollMinutes": 15,
                            "slots": [fach("YWx0LXV0ZjE2LWth", niedrig, 2)]})
