/*
 * Decides for each envelope whether it goes out by the relay, goes out nearby or stays lying, and
 * tries at most one outlet per call. Wegwahl::schicke picks the outlet, and _versuche turns the
 * attempt, even a failed one, into a Wegbescheid. Its two flags record whether the envelope may
 * already be out by relay or nearby, which matters because an envelope that was at the relay is
 * barred from the radio.
 */
#include "core/nah/wegwahl.h"

#include "base/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace kelto {

QString name(Weg weg) {
  switch (weg) {
    case Weg::relay:
      return QStringLiteral("relay");
    case Weg::naehe:
      return QStringLiteral("naehe");
    case Weg::liegt:
      break;
  }
  return QStringLiteral("liegt");
}

QString toString(Weg weg) { return QStringLiteral("Weg.") + name(weg); }

QString toString(const Wegbescheid& bescheid) { return name(bescheid.weg) + QStringLiteral(": ") + bescheid.grund; }

namespace {

// The text of a failure: its string form, or for a thrown value that is no exception the
// name of its type.
QString fehlerText(const std::exception_ptr& fehler) {
  try {
    std::rethrow_exception(fehler);
  } catch (const KeltoException& e) {
    return e.text();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    // Valid only inside a handler, where an exception is current. A thrown int, for example, ends
    // up as the text "int"; if demangling fails, the raw type name is used.
    const std::type_info* typ = abi::__cxa_current_exception_type();
    if (!typ) return QStringLiteral("unbekannt");
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> lesbar(abi::__cxa_demangle(typ->name(), nullptr, nullptr, &status),
                                                        std::free);
    return QString::fromUtf8(status == 0 && lesbar ? lesbar.get() : typ->name());
  }
}

// True only if the outlet itself reports that nothing left. With any other failure the envelope
// has to be treated as possibly sent.
bool nichtsHinaus(const std::exception_ptr& fehler) {
  try {
    std::rethrow_exception(fehler);
  } catch (const Ausgangsfehler& e) {
    return e.nichtsHinaus();
  } catch (...) {
    return false;
  }
}

}  // namespace

QCoro::Task<Wegbescheid> Wegwahl::_versuche(Ausgang& ausgang, QString adresse, QByteArray umschlag,
                                            bool schonInDerNaehe, Versuch versuch) {
  std::exception_ptr fehler;
  try {
    co_await ausgang.schicke(adresse, umschlag, versuch.inDerNaehe);
  } catch (...) {
    fehler = std::current_exception();
  }
  if (!fehler) {
    // schonBeimRelay is not needed here: the radio attempts are reached only when it is false, and
    // a relay attempt brings its own true in versuch.
    co_return Wegbescheid{versuch.weg, QStringLiteral("gegangen"), versuch.beimRelay,
                          versuch.inDerNaehe || schonInDerNaehe};
  }
  const bool nichts = nichtsHinaus(fehler);
  // A radio attempt that fails with nothing sent leaves the nearby flag at schonInDerNaehe; if it
  // fails in an unclear way, the flag becomes true.
  co_return Wegbescheid{Weg::liegt, versuch.kontext + QStringLiteral(": ") + fehlerText(fehler),
                        versuch.beimRelay && !nichts, (versuch.inDerNaehe && !nichts) || schonInDerNaehe};
}

QCoro::Task<Wegbescheid> Wegwahl::schicke(QString adresse, QByteArray umschlag, bool schonBeimRelay,
                                          bool schonInDerNaehe) const {
  const auto liegt = [&](const char* grund, bool beimRelay) {
    return Wegbescheid{Weg::liegt, QString::fromUtf8(grund), beimRelay, schonInDerNaehe};
  };
  if (_nurNahbereich) {
    if (schonBeimRelay) {
      co_return liegt(
          "nur in der Naehe, aber dieser Umschlag war schon beim Relay — ueber die Naehe waere er moeglicherweise "
          "zweimal draussen",
          true);
    }
    if (_nahe.bereitFuer(adresse)) {
      co_return co_await _versuche(
          _nahe, adresse, umschlag, schonInDerNaehe,
          {Weg::naehe, QStringLiteral("nur in der Naehe, und die Uebertragung ging schief"), false, true});
    }
    co_return liegt("nur in der Naehe, und der Empfaenger ist nicht in Reichweite", false);
  }
  // schonBeimRelay is not asked here, so an envelope that was at the relay before may be offered
  // to it again; only the radio is closed to it.
  if (_relay.bereitFuer(adresse)) {
    // Only the relay is tried: after a failed relay attempt the relay may hold the
    // envelope already, so the radio is not consulted.
    Wegbescheid b = co_await _versuche(_relay, adresse, umschlag, schonInDerNaehe,
                                       {Weg::relay, QStringLiteral("der Relay hat abgelehnt"), true, false});
    // Weg::relay comes back only on success, since _versuche reports a failure as Weg::liegt.
    if (b.weg == Weg::relay) co_return b;
    co_return Wegbescheid{
        Weg::liegt,
        b.grund + QString::fromUtf8(" — kein Wechsel auf die Naehe, weil die Nachricht schon unterwegs sein koennte"),
        true, schonInDerNaehe};
  }
  if (schonBeimRelay) {
    co_return liegt("kein Relay — und ueber die Naehe darf dieser Umschlag nicht mehr, er war dort schon einmal", true);
  }
  // Past the check above, the envelope has not been at the relay. An earlier nearby attempt does
  // not stop another one.
  if (_nahe.bereitFuer(adresse)) {
    co_return co_await _versuche(_nahe, adresse, umschlag, schonInDerNaehe,
                                 {Weg::naehe, QStringLiteral("kein Relay, und die Naehe ging schief"), false, true});
  }
  co_return liegt("kein Weg offen", false);
}

}  // namespace kelto
