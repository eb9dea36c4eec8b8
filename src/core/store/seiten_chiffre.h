#pragma once

// The page cipher of the encrypted database. SQLCipher encrypts every page it writes with
// AES-256-CBC under a fresh IV and authenticates it with an HMAC; its OpenSSL functions look up
// the cipher and the MAC by name, allocate their contexts and take a process-wide lock for the
// IV on every page. The functions here do the same work with the same algorithms and the same
// bytes on disk, with contexts kept per thread and the IVs drawn, without a lock, from a
// ChaCha20 stream per thread keyed from the system's generator. Files written either way read
// the other way.

namespace kelto::seiten_chiffre {

// Makes these functions the ones that the next keyed connection takes (a connection keeps the
// functions it was keyed with). False, and the library's own functions stay, when the linked
// SQLCipher is not a version whose function table this file knows.
bool einrichten();

// For tests that check that files written one way read the other: while on, `einrichten` puts
// the library's own functions in place instead.
void _nurBibliothek(bool an);
// Whether the next keyed connection takes these functions.
bool _eigeneEingetragen();

}  // namespace kelto::seiten_chiffre
