#pragma once

#include <QtGlobal>

#include <chrono>
#include <cstddef>
#include <cstdint>

// The fixed limits and periods of the server, named once.
namespace kelto::relay::grenzen {

// Registration challenges: lifetime, outstanding nonces per (address, device) and requesting
// peer, per requesting peer for all devices, and in all. A device's slots are the asking peer's
// own: other peers cannot use them up. A registration tries its own peer's nonces and at most
// kChallengesGeprueft of other peers'.
inline constexpr std::int64_t kChallengeFrist = 60;
inline constexpr std::size_t kChallengesJePeer = 4;
inline constexpr std::size_t kChallengesJePeerGesamt = 64;
inline constexpr std::size_t kChallengesGeprueft = 64;
inline constexpr std::size_t kChallengesMax = 100000;
inline constexpr std::size_t kNonceBytes = 32;

// Sizes on the wire: an XEdDSA signature, a raw public key, a serialised EC public key.
inline constexpr qsizetype kSignaturBytes = 64;
inline constexpr qsizetype kSchluesselBytes = 32;
inline constexpr qsizetype kEcSchluesselBytes = 33;

// Periodic sweep of expired state.
inline constexpr std::chrono::seconds kFegeTakt{30};
// Parts of pieces that never became whole are removed after this many seconds.
inline constexpr std::int64_t kTeilFrist = 600;

// One-time key stock per device, and the counts below which the device is told.
inline constexpr int kEcVorrat = 400;
inline constexpr int kKyberVorrat = 100;
inline constexpr int kEcKnapp = 20;
inline constexpr int kKyberKnapp = 5;
inline constexpr std::size_t kEinmalEcMax = 1000;
inline constexpr std::size_t kEinmalKyberMax = 200;
inline constexpr std::int64_t kMax32 = 4294967295;
inline constexpr std::int64_t kRegistrierungIdMax = 16380;
inline constexpr std::int64_t kGeraetMax = 127;
// What a registration's request alone decides (its body parsed, its one-time keys read, their
// signatures verified, its canonical bytes hashed) is worked out on a worker thread of its own
// (`kPruefFaeden`), so that a flood of registrations takes that thread, not the loop's; the
// worker takes it a part at a time (an EC key some 2 us, a Kyber key some 12 us, a signature some
// 0.1 ms, parsing some 6 us a KiB, writing and hashing some 4 us a KiB) and gives up between parts
// when the relay stops.
inline constexpr std::size_t kEcSchluesselJeSchritt = 25;
inline constexpr std::size_t kKyberSchluesselJeSchritt = 5;
inline constexpr qsizetype kJsonJeSchritt = 8 * 1024;   // bytes of the body parsed
inline constexpr qsizetype kHashJeSchritt = 16 * 1024;  // bytes of the canonical bundle written and hashed
inline constexpr int kPruefFaeden = 1;
// A registration under way holds about this many times its body (the body, its parsed tree and
// the keys read from it); of the bound of what all hold (--registrierungen-bytes) one peer may
// take this part.
inline constexpr std::int64_t kRegistrierungAufwand = 4;
inline constexpr std::int64_t kRegistrierungenAnteil = 4;

// Request bodies.
inline constexpr std::int64_t kChallengeKoerper = 1024;
inline constexpr std::int64_t kRegistrierungKoerper = 1 << 20;
inline constexpr std::int64_t kListenKoerper = 16 * 1024;
inline constexpr std::int64_t kBeitrittKoerper = 8 * 1024;
inline constexpr std::int64_t kSteuerKoerper = 1 << 20;

// Device lists and join requests. A list of an identity none of whose devices is registered
// goes after kListeOhneGeraetFrist: a client registers right after its first list.
inline constexpr std::chrono::seconds kSchonfrist{60};
inline constexpr std::int64_t kListeOhneGeraetFrist = 3600;
inline constexpr std::int64_t kBeitrittFrist = 600;
inline constexpr std::int64_t kBeitritteJeAdresse = 8;

// Lines.
inline constexpr std::chrono::seconds kAnmeldeFrist{30};
inline constexpr std::chrono::seconds kPingTakt{30};
inline constexpr std::int64_t kPongFrist = 90;
inline constexpr int kVorAnmeldungMax = 20;
inline constexpr std::int64_t kRahmenMax = 512 * 1024;  // a frame, and a message of frames
inline constexpr std::int64_t kUmschlagMax = 262144;
inline constexpr std::int64_t kIdMax = 64;
inline constexpr std::size_t kEmpfangenMax = 1000;
inline constexpr qsizetype kPushEndpunktMax = 2048;
inline constexpr std::size_t kLeitungenJePeer = 100;
// Lines that have not logged in, over all peers: about 50 KiB each under TLS, so 25 MiB at most.
// Past it the one that was idle longest is reset.
inline constexpr int kUnangemeldetMax = 512;
inline constexpr std::int64_t kFehlerFenster = 60'000'000;  // microseconds
inline constexpr double kFehlerRahmenMax = 20;
inline constexpr std::chrono::seconds kUmordnungFrist{1};

// What one peer can make the relay hold. A frame larger than kRahmenMax is refused from its
// header, before its payload is read. A socket holds at most its read buffer of unread bytes; the
// rest waits in the kernel. Output waiting to be written above kAusgabeMax stops reading from
// that peer (no more requests, frames or deliveries are taken) until it fell to half; when it
// did not within kAbflussFrist, the connection is aborted. A close the peer does not complete
// ends in an abort after kSchlussGnade.
inline constexpr qint64 kLeitungLesepuffer = kRahmenMax + 64 * 1024;
inline constexpr qint64 kHttpLesepuffer = 64 * 1024;
inline constexpr qint64 kAusgabeMax = 1 << 20;
inline constexpr std::chrono::seconds kAbflussFrist{30};
// Answers to a peer's earlier requests that it left unread, in the front's buffer and the
// kernel's send queue, above which its next request is not read; checked again every
// kUngelesenTakt until they fell to half. The same kAbflussFrist ends a peer that never reads.
inline constexpr qint64 kAntwortenUngelesenMax = 64 * 1024;
inline constexpr std::chrono::milliseconds kUngelesenTakt{20};
inline constexpr std::chrono::seconds kSchlussGnade{10};
// After a line's close frame and our end of the stream, what the peer still sends is read up to
// this many bytes, enough for its answering close frame, to notice when it ends its side; beyond
// that nothing more is read until the grace ends the connection.
inline constexpr qint64 kNachlaufLesen = 16 * 1024;
// HTTP connections of one listener held after their closing answer while the peer may still be
// sending (see "nachlauf_bytes" below): each holds at most kGehaltenLesepuffer unread bytes, and
// past kGehaltenMax of them the oldest is reset, so peers that connect again and again cannot
// pile them up within the grace.
inline constexpr std::size_t kGehaltenMax = 256;
inline constexpr qint64 kGehaltenLesepuffer = 16 * 1024;
// Requests the HTTP front answers in one turn of the event loop, of one connection and of all;
// pipelined requests beyond these wait for a later turn, after the other peers and the
// deliveries had theirs.
inline constexpr std::size_t kAnfragenJeVerbindung = 4;
inline constexpr std::size_t kAnfragenJeRunde = 8;
// Deliveries out on a line and not yet confirmed: this many ciphertext bytes besides the count of
// --fenster.
inline constexpr std::int64_t kUnterwegsBytesMax = 16 << 20;

// The default budget of bytes a logged-in line may send in text frames ("nachrichten_bytes"):
// past it, the relay stops reading the line until the budget refilled, so frames wait in the
// kernel and nothing is refused. The rate lies above the message limit at ordinary sizes (5000
// frames/s of about 1.5 KiB are 7.5 MB/s) and leaves the relay's one thread free for other
// lines when a device sends nothing but the largest frames, each of which costs milliseconds to
// take in. The burst lets a few of the largest messages through at once (six of 256 KiB in
// base64); a burst of many megabytes, taken in at once, held the relay's thread for tens of
// milliseconds per commit on a disk while the batches grew with each commit's time.
inline constexpr double kNachrichtenBytesRate = 12.0 * (1 << 20);
inline constexpr double kNachrichtenBytesSchub = 2.0 * (1 << 20);

// The default budget of bytes the HTTP front reads and drops, from all peers together, after
// answers that close their connections ("nachlauf_bytes"). Such a peer may still be sending a
// body that was refused from its head; reading on lets it finish and read the answer, where a
// reset could overtake it. Past the budget those connections are not read until it refilled or
// their grace ended, so peers that stream on and connect again cannot keep the relay copying.
// At the rate a refused piece of 32 MiB is read within 4 s, inside the grace.
inline constexpr double kNachlaufBytesRate = 8.0 * (1 << 20);
inline constexpr double kNachlaufBytesSchub = 1.0 * (1 << 20);
// TLS handshakes per client address ("handschlaege"): each costs the loop about a millisecond,
// most of it building the connection's TLS context. Past the burst a peer's new connections wait
// unread for their turn at this rate (at most a hundredth of the loop), so a peer that connects
// again whenever it is refused or closed cannot take the thread; a client's few lines and
// requests stay within the burst.
inline constexpr double kHandschlagRate = 10;
inline constexpr double kHandschlagSchub = 50;

// Every frame a line reads, of any kind and before login as well, costs the line (the device
// once logged in) and its peer one frame of "leitung_rahmen" and its bytes on the wire of
// "nachrichten_bytes". A line whose budgets are spent is not read until they refilled; one that
// would wait longer than kDrosselFrist for its frame budget, or spent it more than
// kRahmenUeberMax times, is closed, and its peer waits kStrafe before it opens another line. The frame rate lies above
// the message limit, so that a client's receipts and pings fit beside its messages.
inline constexpr double kLeitungRahmenRate = 10000;
inline constexpr double kLeitungRahmenSchub = 40000;
inline constexpr std::int64_t kDrosselFrist = 2'000'000;  // microseconds
inline constexpr int kRahmenUeberMax = 8;
inline constexpr std::chrono::seconds kStrafe{60};
// A message sent in fragments must be whole within this time. What the unfinished messages of
// one peer announced, on all its lines together, may not pass kUnfertigJePeer; every local peer
// counts as one when loopback peers are spared.
inline constexpr std::chrono::seconds kStueckelFrist{10};
inline constexpr std::int64_t kUnfertigJePeer = 8 << 20;

// Open descriptors. Connections, HTTP and lines together, stay below the process's open-file limit
// (its soft limit raised to the hard one at start) by an eighth of it, at least kDeskriptorRand,
// and at most kVerbindungenMax are open. A listener accepts at most kAnnahmenJeRunde connections
// a turn of the loop; when accept ran out of descriptors, it tries again once a connection went,
// or after kAnnahmePause when descriptors of other kinds (files) were freed.
inline constexpr std::int64_t kVerbindungenMax = 16384;
inline constexpr std::int64_t kDeskriptorRand = 64;
inline constexpr std::int64_t kDeskriptorRandTeil = 8;
inline constexpr int kAnnahmenJeRunde = 64;
inline constexpr std::chrono::milliseconds kAnnahmePause{500};

// Close codes of lines.
namespace schluss {
inline constexpr int kNormal = 1000;
inline constexpr int kWeg = 1001;            // the relay stops, forgot everything, or no pong came
inline constexpr int kNurText = 1003;        // a binary frame
inline constexpr int kRegelverstoss = 1008;  // login refused or late, too many bad frames
inline constexpr int kStoerung = 1011;       // a fault hook ends the line
inline constexpr int kEigeneAb = 4000;       // the relay's own codes start here
inline constexpr int kErsetzt = 4000;        // a newer login of the same device
inline constexpr int kUnbekannt = 4401;      // the device is not registered
inline constexpr int kNichtGelistet = 4410;  // the device is not (or no longer) listed
}  // namespace schluss

// Group commit: a batch is written at this many messages, or on the next turn of the loop.
inline constexpr std::size_t kStapelMax = 256;
// A batch takes at most this many bytes of ciphertext of one peer, and always its first waiting
// message: writing one peer's largest messages takes milliseconds on a disk, and another peer's
// message should not wait for all of them in the same commit. The rest goes into the next batch.
inline constexpr qsizetype kStapelJePeer = 512 * 1024;
// Confirmed deliveries alone wait this long for their commit: they go with the next batch of
// messages, which usually comes sooner. Lost with a crash, they are only delivered once more,
// and their receiver drops them by id.
inline constexpr std::chrono::milliseconds kQuittungenSpaetestens{1000};

// Push nudges: at most one per device in this many seconds; the record keeps the newest ones
// for a while.
inline constexpr std::int64_t kAnstossAbstand = 60;
inline constexpr std::int64_t kAnstossAufbewahrung = 3600;
inline constexpr std::size_t kAnstoesseMax = 1000;

// Storage.
inline constexpr std::int64_t kStueckMax = 33554448;  // one 32 MiB piece and its 16-byte tag
// A piece goes out of its file in portions of this size, the next once less than one waits to be
// written; the kernel takes no more than one portion beyond what is on its way to the reader.
inline constexpr qint64 kStromTeil = 64 * 1024;
// A request body must arrive within 30 s plus its declared size at this rate.
inline constexpr std::int64_t kKoerperRateMin = 64 * 1024;
// Tokens whose account an upload is charged to, the newest ones (an entry takes some 300 bytes);
// an upload with an older token counts toward its peer's share and the capacity alone.
inline constexpr std::size_t kMarkenInhaberMax = 50000;
inline constexpr std::int64_t kTagesFenster = 86400;
inline constexpr qsizetype kMarkenSchluessel = 32;

}  // namespace kelto::relay::grenzen
