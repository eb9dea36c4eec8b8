/*
 * Checks the short beacons by which contacts recognise each other nearby: the time windows, how a
 * beacon is computed, how a table built from contacts maps a beacon back to an address, and how a
 * long list is advertised in turns. The recognition test gives each user a real key pair and lets
 * one side compute the beacon while the other looks it up. Both sides reach the same secret only
 * because each combines its own private key with the other's public key.
 */
#include "core/nah/leuchtfeuer.h"

#include "base/crypto.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace kelto {
namespace {

// The "Z" at the end of the texts makes Qt read them as UTC, so the windows do not depend on the
// machine's time zone.
std::int64_t utc(const char* text) {
  return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs).toMSecsSinceEpoch();
}

// A user with a real identity key pair; the nearby secret with another user is the X25519
// agreement, the same from both sides.
struct Nutzer {
  QString adresse;
  crypto::X25519KeyPair paar = crypto::x25519Generate();

  // The entry `ich` would hold for this user: this user's public key, and the secret computed from
  // the private key of `ich`.
  NahKontakt alsKontaktVon(const Nutzer& ich) const {
    return {adresse, paar.publicKey,
            std::make_shared<const SecretBytes>(crypto::x25519(ich.paar.privateKey.view(), paar.publicKey))};
  }
  // The beacon this user advertises for `fuer` in the window of `millis`.
  QByteArray feuerFuer(const Nutzer& fuer, std::int64_t millis) const {
    const SecretBytes s = crypto::x25519(paar.privateKey.view(), fuer.paar.publicKey);
    // The sender's own public key goes into the beacon. Since the secret is the same both ways,
    // this is what makes the two directions differ.
    return leuchtfeuer::fuerFenster(leuchtfeuer::fensterFuer(millis), s.view(), paar.publicKey);
  }
};

TEST(Leuchtfeuer, WindowsAreFifteenMinutes) {
  // The last millisecond before a quarter hour, so adding 1 must move to the next window.
  const std::int64_t vorher = utc("2026-12-14T14:59:59.999Z");
  EXPECT_EQ(leuchtfeuer::fensterFuer(vorher) + 1, leuchtfeuer::fensterFuer(vorher + 1));
  EXPECT_EQ(leuchtfeuer::fensterFuer(vorher + 1), (vorher + 1) / 900000);
  // The three windows come in ascending order with the current one in the middle.
  const auto um = leuchtfeuer::fensterUmZeit(vorher + 1);
  EXPECT_EQ(um[0] + 1, um[1]);
  EXPECT_EQ(um[2] - 1, um[1]);
}

TEST(Leuchtfeuer, BeaconIsTheTruncatedMacOverLabelKeyAndWindow) {
  const QByteArray geheimnis(32, '\x11');
  const QByteArray schluessel(32, '\x22');
  QByteArray daten = QByteArray(kLeuchtfeuerEtikett) + schluessel;
  // The window number enters as eight bytes, highest first: 0x1234 ends in 12 34 after six zero
  // bytes.
  daten += QByteArray::fromHex("0000000000001234");
  EXPECT_EQ(leuchtfeuer::fuerFenster(0x1234, geheimnis, schluessel), crypto::hmacSha256(geheimnis, daten).left(6));
}

TEST(Leuchtfeuer, UsersRecogniseEachOtherAcrossAWindowEdge) {
  const Nutzer ich{QStringLiteral("ich")};
  const Nutzer p{QStringLiteral("p")};
  const Nutzer q{QStringLiteral("q")};
  // One second before the edge, so the second round below needs the beacons of the following
  // window, which the table must already hold.
  const std::int64_t gebaut = utc("2026-12-14T14:59:59.000Z");
  const LeuchtfeuerTabelle meine = LeuchtfeuerTabelle::baue({p.alsKontaktVon(ich), q.alsKontaktVon(ich)}, gebaut);
  const LeuchtfeuerTabelle vonQ = LeuchtfeuerTabelle::baue({ich.alsKontaktVon(q)}, gebaut);

  for (const char* zeit : {"2026-12-14T14:59:59.000Z", "2026-12-14T15:00:00.000Z"}) {
    SCOPED_TRACE(zeit);
    const std::int64_t jetzt = utc(zeit);
    EXPECT_EQ(meine.wer(p.feuerFuer(ich, jetzt)), QStringLiteral("p"));
    EXPECT_EQ(meine.wer(q.feuerFuer(ich, jetzt)), QStringLiteral("q"));
    EXPECT_EQ(vonQ.wer(ich.feuerFuer(q, jetzt)), QStringLiteral("ich"));
    // What I advertise for P is not what P advertises for me, and Q cannot place it.
    EXPECT_NE(ich.feuerFuer(p, jetzt), p.feuerFuer(ich, jetzt));
    EXPECT_EQ(vonQ.wer(ich.feuerFuer(p, jetzt)), std::nullopt);
    // Hearing my own beacon for P must not look like P being near.
    EXPECT_EQ(meine.wer(ich.feuerFuer(p, jetzt)), std::nullopt);
    EXPECT_TRUE(meine.giltNoch(jetzt));
  }
  // Two windows later the table no longer serves; one window later it still does.
  EXPECT_TRUE(meine.giltNoch(utc("2026-12-14T15:14:59.999Z")));
  // Built in the window from 14:45, the table serves through the one from 15:00 and ends exactly
  // when the one from 15:15 begins.
  EXPECT_FALSE(meine.giltNoch(utc("2026-12-14T15:15:00.000Z")));
  // Two contacts with three windows each.
  EXPECT_EQ(meine.erwartet().size(), 6);
  EXPECT_EQ(meine.wer("kurz"), std::nullopt);
}

TEST(Leuchtfeuer, AdvertisedSetRotatesByForty) {
  QList<QByteArray> neunzig;
  // The first byte carries the beacon's number, which nummern reads back to name the chosen ones.
  for (int i = 0; i < 90; ++i) neunzig.append(QByteArray(6, static_cast<char>(i)));
  const auto nummern = [](const QList<QByteArray>& feuer) {
    QList<int> n;
    for (const QByteArray& f : feuer) n.append(static_cast<std::uint8_t>(f[0]));
    return n;
  };
  const auto bereich = [](int von, int bis) {
    QList<int> n;
    for (int i = von; i <= bis; ++i) n.append(i);
    return n;
  };
  int versatz = 0;
  EXPECT_EQ(nummern(leuchtfeuer::auswahl(neunzig, versatz)), bereich(0, 39));
  versatz = leuchtfeuer::naechsterVersatz(90, versatz);
  EXPECT_EQ(nummern(leuchtfeuer::auswahl(neunzig, versatz)), bereich(40, 79));
  versatz = leuchtfeuer::naechsterVersatz(90, versatz);
  // Starting at 80, the ten left at the end are followed by the first thirty, which again makes
  // forty. The next offset is 120 - 90 = 30.
  EXPECT_EQ(nummern(leuchtfeuer::auswahl(neunzig, versatz)), bereich(80, 89) + bereich(0, 29));
  versatz = leuchtfeuer::naechsterVersatz(90, versatz);
  EXPECT_EQ(nummern(leuchtfeuer::auswahl(neunzig, versatz)), bereich(30, 69));

  // Forty or fewer are all advertised and never rotate.
  const QList<QByteArray> vierzig = neunzig.mid(0, 40);
  EXPECT_EQ(leuchtfeuer::auswahl(vierzig, 0), vierzig);
  EXPECT_EQ(leuchtfeuer::naechsterVersatz(40, 0), 0);
  EXPECT_EQ(leuchtfeuer::auswahl(neunzig.mid(0, 3), 0), neunzig.mid(0, 3));
  EXPECT_TRUE(leuchtfeuer::auswahl({}, 0).isEmpty());
}

}  // namespace
}  // namespace kelto
