/*
 * Runs a fixed chain of connection probes and turns each outcome into a step with a German text, a
 * reason code and, where timed, a duration. The run loop hands each network probe as a closure to
 * a timing helper, which lets it race a timer on one shared completer, so the first to finish
 * decides the step. Probes signal failure only by throwing; two parallel handler ladders then
 * translate the exception into text and reason. Some reasons are recovered by comparing message
 * texts, so the thrown and the compared string must come from the same constant. A missing
 * identity, nearby-only mode, a dead proxy or a closed relay ends the run early.
 */
#include "core/verbindungstest/verbindungstest.h"

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/async/spawn.h"
#include "base/secret.h"
#include "core/anhang/lager_client.h"
#include "core/net/netz_fehler.h"
#include "core/net/relay_client/relay_client.h"
#include "core/net/roh_socket.h"

#include <QTcpSocket>

namespace kelto {

namespace {

using Messung = std::optional<Verbindungstest::Fehlschlag>;

// The operation is a by-value parameter and so lives in this coroutine's frame. What its closure
// owns therefore stays alive until the operation ends, even when _messen has long returned with a
// time-out.
QCoro::Task<> melde(std::function<QCoro::Task<>()> operation, async::Completer<Messung> ergebnis) {
  try {
    co_await operation();
    ergebnis.complete(std::nullopt);
  } catch (...) {
    // A result after the time-out finds the completer done and is dropped.
    const std::exception_ptr fehler = std::current_exception();
    ergebnis.complete(
        Verbindungstest::Fehlschlag{Verbindungstest::_lesbar(fehler), Verbindungstest::_grund(fehler), {}});
  }
}

// What the SOCKS probe found wrong, as it says so.
struct SocksBefund {
  // Shown to the user and also the key by which _grund finds the reason again, so the texts must
  // differ from one another.
  const char* text;
  SchrittGrund grund;
};
constexpr SocksBefund kAbgelehnt{"Verbindung abgelehnt", SchrittGrund::socksAbgelehnt};
constexpr SocksBefund kStumm{"keine Antwort", SchrittGrund::socksStumm};
constexpr SocksBefund kKeinSocks{"dort laeuft kein SOCKS5-Proxy", SchrittGrund::keinSocks};

SocksException socksFehler(const SocksBefund& befund) { return SocksException(QString::fromLatin1(befund.text)); }

// One string for throwing and for comparing: _grund tells relayZu from relayFehler by this text
// alone, so a literal of its own at a throw site would end up as relayFehler.
const QString& relayZuText() {
  static const QString text = QStringLiteral("keine offene Verbindung zum Relay");
  return text;
}

// Only looks at the present state and does not try to connect. A null relay counts as closed.
QCoro::Task<> relayOffen(std::shared_ptr<RelayClient> relay) {
  if (!relay || !relay->isConnected()) throw RelayException(relayZuText());
  co_return;
}

// The fetched bundle is dropped; that the call ends without an exception is the whole proof. It
// does not check for null, so relayOffen has to pass first.
QCoro::Task<> angemeldet(std::shared_ptr<RelayClient> relay, QString adresse) {
  co_await relay->fetchBundle(std::move(adresse));
}

// Rounds down: 12000 ms gives "12", 1500 ms gives "1".
QString sekunden(std::chrono::milliseconds dauer) {
  return QString::number(std::chrono::duration_cast<std::chrono::seconds>(dauer).count());
}

}  // namespace

QString toString(Befund befund) {
  switch (befund) {
    case Befund::gut:
      return QStringLiteral("Befund.gut");
    case Befund::schlecht:
      return QStringLiteral("Befund.schlecht");
    case Befund::uebersprungen:
      return QStringLiteral("Befund.uebersprungen");
    case Befund::hinweis:
      return QStringLiteral("Befund.hinweis");
  }
  // Reached only by a value outside the enumerators; it gives a null string.
  return {};
}

// The limit holds for each timed step, not for the run. With the proxy probe there are four such
// steps, so a run may last several times this long.
Verbindungstest::Verbindungstest(std::shared_ptr<TestUmgebung> umgebung, std::chrono::milliseconds schrittGrenze)
    : _umgebung(std::move(umgebung)), _grenze(schrittGrenze) {}

// Stored before the callback runs, so schritte() already holds the step inside it and keeps it if
// the callback throws. An empty callback is allowed.
void Verbindungstest::_melde(const std::function<void(const Schritt&)>& melde, Schritt schritt) {
  _schritte.push_back(schritt);
  if (melde) melde(schritt);
}

QCoro::Task<std::pair<std::optional<Verbindungstest::Fehlschlag>, std::chrono::milliseconds>> Verbindungstest::_messen(
    std::function<QCoro::Task<>()> operation) {
  async::Clock& uhr = async::systemClock();
  const std::int64_t start = uhr.nowMicros();
  async::Completer<Messung> ergebnis;
  async::spawn(melde(std::move(operation), ergebnis), QStringLiteral("Verbindungstest"));
  // Holds its own copies of the completer and the seconds and no `this`, so it needs nothing from
  // the waiting coroutine. With the default limit the text ends in "12 Sekunden" and werte is
  // {"12"}.
  std::function<void()> zuSpaet = [ergebnis, s = sekunden(_grenze)]() mutable {
    ergebnis.complete(Fehlschlag{QStringLiteral("keine Antwort innerhalb von ") + s + QStringLiteral(" Sekunden"),
                                 SchrittGrund::keineAntwort,
                                 {s}});
  };
  const async::TimerHandle wecker = uhr.after(_grenze, std::move(zuSpaet));
  Messung text = co_await ergebnis;
  const auto dauer = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::microseconds(async::systemClock().nowMicros() - start));
  co_return std::make_pair(std::move(text), dauer);
}

// Rethrows to sort by type. Handlers are tried from the top, so a derived type must stand before
// its base. A new type needs a branch here and in _grund, or text and reason drift apart.
QString Verbindungstest::_lesbar(std::exception_ptr fehler) {
  try {
    std::rethrow_exception(fehler);
  } catch (const LagerVoll&) {
    return QStringLiteral("das Zwischenlager ist voll");
  } catch (const LagerException& e) {
    return e.message();
  } catch (const RelayException& e) {
    return e.reason();
  } catch (const SocksException& e) {
    return e.message();
  } catch (const SocketException& e) {
    return e.message();
  } catch (const TlsHandshakeException&) {
    return QStringLiteral("TLS-Handschlag gescheitert");
  } catch (const HttpException& e) {
    return e.message();
  } catch (const KeltoException& e) {
    return e.name();
  } catch (...) {
    return QStringLiteral("Fehler");
  }
}

SchrittGrund Verbindungstest::_grund(std::exception_ptr fehler) {
  try {
    std::rethrow_exception(fehler);
  } catch (const LagerVoll&) {
    return SchrittGrund::lagerVoll;
  } catch (const LagerException&) {
    return SchrittGrund::lagerFehler;
  } catch (const RelayException& e) {
    return e.reason() == relayZuText() ? SchrittGrund::relayZu : SchrittGrund::relayFehler;
  } catch (const SocksException& e) {
    // Finds the probe's own findings by text: "keine Antwort" gives socksStumm. A SocksException
    // with another message falls through to netzFehler.
    for (const SocksBefund& b : {kAbgelehnt, kStumm, kKeinSocks}) {
      if (e.message() == QLatin1StringView(b.text)) return b.grund;
    }
    return SchrittGrund::netzFehler;
  } catch (const SocketException&) {
    return SchrittGrund::netzFehler;
  } catch (const TlsHandshakeException&) {
    return SchrittGrund::tlsFehler;
  } catch (const HttpException&) {
    return SchrittGrund::httpFehler;
  } catch (...) {
    return SchrittGrund::unbekannt;
  }
}

// 52 draws from 32 characters make 260 random bits. The bound is written out because sizeof would
// also count the closing null and give 33.
QString Verbindungstest::_kennung() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  QString kennung;
  kennung.reserve(52);
  for (int i = 0; i < 52; ++i) kennung.append(QLatin1Char(kAlphabet[randomUniform(32)]));
  return kennung;
}

// Static and with its target by value, because it may still run after the time-out was reported.
QCoro::Task<> Verbindungstest::_pruefeSocks(SocksZiel ziel) {
  auto tcp = std::make_unique<QTcpSocket>();
  try {
    co_await netz_detail::verbindeTcp(*tcp, QStringLiteral("127.0.0.1"), static_cast<quint16>(ziel.port),
                                      std::chrono::duration_cast<std::chrono::milliseconds>(kSocksGrenze), Frist{});
  } catch (const SocketException&) {
    throw socksFehler(kAbgelehnt);
  } catch (const async::TimeoutException&) {
    // A connect that times out counts as refused; kStumm is kept for a peer that accepted the
    // connection and then said nothing.
    throw socksFehler(kAbgelehnt);
  }
  // Dropped at the end in every case, which aborts the connection.
  const auto socket = std::make_unique<RohSocket>(std::move(tcp));
  // The SOCKS5 greeting: version 5, one method offered, method 0 (no authentication). The expected
  // answer is 05 00.
  socket->add(QByteArray::fromHex("050100"));
  QByteArray antwort;
  try {
    socket->setzeFrist(Frist::in(kSocksGrenze, QStringLiteral("keine Antwort")));
    co_await socket->flush();
    // The two bytes may arrive separately, and each read gets a fresh 4 s. Connect, flush and two
    // reads may thus take up to 16 s, so the default step limit of 12 s can strike first.
    while (antwort.size() < 2) {
      socket->setzeFrist(Frist::in(kSocksGrenze, QStringLiteral("keine Antwort")));
      const QByteArray stueck = co_await socket->lies();
      if (stueck.isEmpty()) break;
      antwort += stueck;
    }
  } catch (const async::TimeoutException&) {
    throw socksFehler(kStumm);
  } catch (const SocketException&) {
    // A reset counts like an ended stream: what arrived decides.
  }
  // The size is tested first, which keeps both index accesses in range. A lone 05 followed by the
  // end of the stream fails here too; bytes after the second are ignored.
  if (antwort.size() < 2 || antwort[0] != 0x05 || antwort[1] != 0x00) {
    throw socksFehler(kKeinSocks);
  }
}

QCoro::Task<> Verbindungstest::_lagerDurchstich(std::shared_ptr<TestUmgebung> umgebung) {
  // Fresh name and content for every run, so matching bytes cannot stem from an earlier probe.
  const QString kennung = _kennung();
  const QByteArray inhalt = randomBytes(kProbeGroesse);
  const std::shared_ptr<RelayClient> relay = umgebung->relay();
  if (!relay) throw RelayException(relayZuText());
  Marke marke = co_await relay->holeMarke(kennung, kProbeGroesse);
  const std::shared_ptr<LagerClient> lager = umgebung->lagerClient();
  std::exception_ptr fehler;
  try {
    co_await lager->lege(std::move(marke), inhalt);
    const QByteArray zurueck = co_await lager->hole(kennung, kProbeGroesse);
    // Checked before the content so that the text can name the count: 60 bytes back give "zurueck
    // kamen 60 statt 64 Byte".
    if (zurueck.size() != kProbeGroesse) {
      throw LagerException(QStringLiteral("zurueck kamen %1 statt %2 Byte").arg(zurueck.size()).arg(kProbeGroesse));
    }
    if (zurueck != inhalt) throw LagerException(QStringLiteral("die Bytes kamen veraendert zurueck"));
  } catch (...) {
    // Kept rather than handled here, because co_await is not allowed inside a handler and the
    // clean-up below has to wait. It is rethrown after that.
    fehler = std::current_exception();
  }
  co_await lager->wirfWeg(kennung);
  lager->schliesse();
  if (fehler) std::rethrow_exception(fehler);
}

// The lambdas refer to this object and to the coroutine's frame, so the object must stay alive
// until the task has ended.
QCoro::Task<Testbericht> Verbindungstest::lauf(std::function<void(const Schritt&)> melde) {
  const auto schritt = [&](const char* pruefung, Befund befund, std::optional<QString> text = std::nullopt,
                           std::optional<std::chrono::milliseconds> dauer = std::nullopt,
                           SchrittGrund grund = SchrittGrund::keiner, QStringList werte = {},
                           SchrittGrund ursache = SchrittGrund::keiner) {
    _melde(melde,
           Schritt{QString::fromLatin1(pruefung), befund, std::move(text), dauer, grund, std::move(werte), ursache});
  };
  // A timed step: good without a failure, else bad with the failure's text and reason.
  const auto gemessen = [&](const char* pruefung, const std::optional<Fehlschlag>& fehler,
                            std::chrono::milliseconds dauer) {
    if (!fehler) {
      schritt(pruefung, Befund::gut, std::nullopt, dauer);
      return;
    }
    schritt(pruefung, Befund::schlecht, fehler->text, dauer, fehler->grund, fehler->werte);
  };
  const auto ueberspringe = [&](std::initializer_list<const char*> pruefungen) {
    for (const char* p : pruefungen) schritt(p, Befund::uebersprungen);
  };

  const std::optional<QString> adresse = _umgebung->eigeneAdresse();
  if (!adresse) {
    schritt("pruefIdentitaet", Befund::schlecht, QStringLiteral("keine Identitaet auf diesem Geraet"), std::nullopt,
            SchrittGrund::keineIdentitaet);
    co_return Testbericht{};
  }
  schritt("pruefIdentitaet", Befund::gut);

  // The radio's outcome never ends the run. With 3 contacts, 1 of them in range, werte is {"3",
  // "1"}.
  if (!_umgebung->naheAn()) {
    schritt("pruefFunk", Befund::uebersprungen, QStringLiteral("der Schalter steht auf aus"), std::nullopt,
            SchrittGrund::funkAus);
  } else if (_umgebung->naheLaeuft()) {
    const QString kontakte = QString::number(_umgebung->naheKontakte());
    const QString nah = QString::number(_umgebung->naheInReichweite());
    schritt("pruefFunk", Befund::gut, kontakte + QStringLiteral(" Kontakte, ") + nah + QStringLiteral(" in Reichweite"),
            std::nullopt, SchrittGrund::funkLaeuft, {kontakte, nah});
  } else {
    schritt("pruefFunk", Befund::schlecht, QStringLiteral("der Schalter steht auf an, der Funk laeuft aber nicht"),
            std::nullopt, SchrittGrund::funkSteht);
  }

  // pruefTor is not listed as skipped: that step appears only when a proxy is set and probed.
  if (_umgebung->nurNahbereich()) {
    schritt("pruefNahbereich", Befund::hinweis);
    ueberspringe({"pruefRelay", "pruefAngemeldet", "pruefLager"});
    co_return Testbericht{};
  }

  if (const std::optional<SocksZiel> ziel = Netzweg::socksZiel) {
    std::function<QCoro::Task<>()> probe = [ziel = *ziel] { return _pruefeSocks(ziel); };
    const auto [fehler, dauer] = co_await _messen(std::move(probe));
    const QString ort = ziel->host + QLatin1Char(':') + QString::number(ziel->port);
    if (fehler) {
      // The outer reason is torStumm and the probe's own reason goes into ursache. A time-out at
      // the default limit gives werte {ort, "12"} with keineAntwort, a refusal {ort} with
      // socksAbgelehnt.
      schritt("pruefTor", Befund::schlecht,
              QStringLiteral("Tor ist an, aber auf ") + ort + QStringLiteral(" antwortet kein Orbot (") + fehler->text +
                  QStringLiteral("). Orbot starten oder Tor in den Einstellungen ausschalten."),
              dauer, SchrittGrund::torStumm, QStringList{ort} + fehler->werte, fehler->grund);
      ueberspringe({"pruefRelay", "pruefAngemeldet", "pruefLager"});
      co_return Testbericht{};
    }
    schritt("pruefTor", Befund::gut, QStringLiteral("Orbot antwortet auf ") + ort, dauer, SchrittGrund::torAntwortet,
            {ort});
  }

  const std::shared_ptr<RelayClient> relay = _umgebung->relay();
  std::function<QCoro::Task<>()> offen = [relay] { return relayOffen(relay); };
  const auto [relayFehler, relayDauer] = co_await _messen(std::move(offen));
  gemessen("pruefRelay", relayFehler, relayDauer);
  // Beyond this point the relay is not null, which angemeldet relies on.
  if (relayFehler) {
    ueberspringe({"pruefAngemeldet", "pruefLager"});
    co_return Testbericht{};
  }

  std::function<QCoro::Task<>()> bundle = [relay, a = *adresse] { return angemeldet(relay, a); };
  const auto [bundleFehler, bundleDauer] = co_await _messen(std::move(bundle));
  gemessen("pruefAngemeldet", bundleFehler, bundleDauer);

  // Runs even if pruefAngemeldet failed, so one run reports on both. The probe asks the
  // environment for the relay again instead of using the one held here.
  std::function<QCoro::Task<>()> lager = [umgebung = _umgebung] { return _lagerDurchstich(umgebung); };
  const auto [lagerFehler, lagerDauer] = co_await _messen(std::move(lager));
  gemessen("pruefLager", lagerFehler, lagerDauer);
  co_return Testbericht{};
}

}  // namespace kelto
