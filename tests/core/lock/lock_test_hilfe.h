#pragma once

#include "base/async/completer.h"
#include "base/channels.h"
#include "base/crypto.h"
#include "base/secret.h"
#include "core/secret_store/installation.h"
#include "core/secret_store/secret_store.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QStringList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace kelto::test {

inline SecretBytes entropieMuster(std::uint8_t start = 0x10) {
  SecretBytes e(16);
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(start + i);
  return e;
}

inline QByteArray dateiBytes(const QString& pfad) {
  QFile datei(pfad);
  if (!datei.open(QIODevice::ReadOnly)) return {};
  return datei.readAll();
}

inline void schreibeDatei(const QString& pfad, const QByteArray& inhalt) {
  QFile datei(pfad);
  ASSERT_TRUE(datei.open(QIODevice::WriteOnly | QIODevice::Truncate));
  datei.write(inhalt);
}

// The platform's secret storage in memory, with a switch that makes every call fail.
class SpeicherImSpeicher final : public SchluesselAblage {
 public:
  QCoro::Task<std::optional<SecretBytes>> lies(QString key) override {
    pruefe();
    if (!eintraege.contains(key)) co_return std::nullopt;
    co_return SecretBytes::copyOf(eintraege.value(key));
  }
  QCoro::Task<> schreibe(QString key, SecretBytes value) override {
    pruefe();
    if (schreibenScheitert) throw SichererSpeicherException(QStringLiteral("keine Sammlung zum Speichern"));
    eintraege.insert(key, value.toByteArrayUnsafe());
    co_return;
  }
  QCoro::Task<> loesche(QString key) override {
    pruefe();
    eintraege.remove(key);
    co_return;
  }

  QHash<QString, QByteArray> eintraege;
  bool kaputt = false;
  bool schreibenScheitert = false;  // answers, but cannot store (no login keyring)

 private:
  void pruefe() const {
    if (kaputt) throw SichererSpeicherException(QStringLiteral("kein Dienst"));
  }
};

// The operating system's secret storage in memory as the Secret Service keeps it: every entry
// under a service name and a key, and a store per service (`dienst`). `stirbtNach`: the
// process ends after that many more changes (writes and deletions): the change after them
// stores nothing, and it and every later call fail, as when the program stopped there.
// `tor`: while set, every call waits for it (a service that answers late). `gesperrt`: the
// keyring is locked: a search still lists every service, but its entries refuse to be read,
// written or deleted until it is unlocked.
class SchluesselbundImSpeicher {
 public:
  std::shared_ptr<SchluesselAblage> dienst(const QString& name) { return std::make_shared<Fach>(*this, name); }
  InstallationsAblage::Dienste dienste() {
    return [this](const QString& name) { return dienst(name); };
  }
  // Lists the services that hold a key, as the desktop's storage answers a search.
  InstallationsAblage::Verzeichnis verzeichnis() {
    return [this](QString key) { return diensteMit(std::move(key)); };
  }
  QCoro::Task<QStringList> diensteMit(QString key) {
    lebt();
    QStringList dienste;
    for (auto it = eintraege.cbegin(); it != eintraege.cend(); ++it) {
      if (it->contains(key)) dienste.append(it.key());
    }
    co_return dienste;
  }
  // The keys stored under a service.
  QStringList namen(const QString& dienst) const { return eintraege.value(dienst).keys(); }

  QMap<QString, QMap<QString, QByteArray>> eintraege;  // service -> key -> value
  std::optional<int> stirbtNach;
  bool tot = false;
  bool gesperrt = false;
  std::optional<async::Completer<>> tor;

 private:
  class Fach final : public SchluesselAblage {
   public:
    Fach(SchluesselbundImSpeicher& bund, QString name) : _bund(bund), _name(std::move(name)) {}
    QCoro::Task<std::optional<SecretBytes>> lies(QString key) override {
      if (_bund.tor) co_await *_bund.tor;
      _bund.lebt();
      _bund.offen();
      const QMap<QString, QByteArray> fach = _bund.eintraege.value(_name);
      if (!fach.contains(key)) co_return std::nullopt;
      co_return SecretBytes::copyOf(fach.value(key));
    }
    QCoro::Task<> schreibe(QString key, SecretBytes value) override {
      if (_bund.tor) co_await *_bund.tor;
      _bund.aendert();
      _bund.eintraege[_name].insert(key, value.toByteArrayUnsafe());
      co_return;
    }
    QCoro::Task<> loesche(QString key) override {
      if (_bund.tor) co_await *_bund.tor;
      _bund.aendert();
      if (_bund.eintraege.contains(_name)) {
        _bund.eintraege[_name].remove(key);
        if (_bund.eintraege[_name].isEmpty()) _bund.eintraege.remove(_name);
      }
      co_return;
    }

   private:
    SchluesselbundImSpeicher& _bund;
    QString _name;
  };

  void lebt() const {
    if (tot) throw SichererSpeicherException(QStringLiteral("Prozess beendet"));
  }
  void offen() const {
    if (gesperrt) throw SichererSpeicherException(QStringLiteral("Schluesselbund gesperrt"));
  }
  void aendert() {
    lebt();
    offen();
    if (!stirbtNach) return;
    if (*stirbtNach == 0) {
      tot = true;
      lebt();
    }
    --*stirbtNach;
  }
};

// The native side of "kelto/schluesselfach" as a platform would serve it: one random key
// per kind wraps values with AES-256-GCM; "lies" first asks for the check, which the test
// can make fail or cancel. `vorDemPrompt` runs when the user would be asked (a test moves
// its clock there).
class SchluesselfachSimulator {
 public:
  explicit SchluesselfachSimulator(ChannelRegistry& kanaele) : _kanaele(kanaele) {
    ChannelRegistry::Handler handler = [this](QString methode, QVariant arg) -> QCoro::Task<QVariant> {
      co_return antworte(methode, arg.toMap());
    };
    _kanaele.setHandler(QStringLiteral("kelto/schluesselfach"), std::move(handler));
  }
  ~SchluesselfachSimulator() { _kanaele.removeHandler(QStringLiteral("kelto/schluesselfach")); }

  QStringList aufrufe;                // "methode:art"
  std::optional<QString> fehlerCode;  // answer every call with this error
  QString fehlerText;
  std::function<void()> vorDemPrompt;
  QHash<QString, QByteArray> schluessel;  // per kind

 private:
  QVariant antworte(const QString& methode, const QVariantMap& arg) {
    const QString art = arg.value(QStringLiteral("art")).toString();
    aufrufe << methode + QLatin1Char(':') + art;
    if (fehlerCode) throw ChannelException(*fehlerCode, fehlerText);
    if (methode == QStringLiteral("verfuegbar")) return QVariantMap{{QStringLiteral("ok"), true}};
    if (methode == QStringLiteral("loesche")) {
      schluessel.remove(art);
      return true;
    }
    const QByteArray wert = arg.value(QStringLiteral("wert")).toByteArray();
    if (methode == QStringLiteral("schreibe")) {
      if (vorDemPrompt) vorDemPrompt();
      if (!schluessel.contains(art)) schluessel.insert(art, randomBytes(32));
      const QByteArray nonce = randomBytes(12);
      return nonce + crypto::aesGcmSeal(schluessel.value(art), nonce, wert);
    }
    if (methode == QStringLiteral("lies")) {
      if (vorDemPrompt) vorDemPrompt();
      if (!schluessel.contains(art)) throw ChannelException(QStringLiteral("KEIN_SCHLUESSEL"), QString());
      return crypto::aesGcmOpen(schluessel.value(art), wert.first(12), wert.mid(12));
    }
    throw ChannelException(QStringLiteral("UNBEKANNT"), methode);
  }

  ChannelRegistry& _kanaele;
};

}  // namespace kelto::test
