#pragma once

// A radio simulator for the nearby transport: a shared medium with several devices, each
// serving "kelto/nahfunk" and "kelto/nahfunk_ereignisse" in its own channel registry with
// the method and event contract of a platform radio, so the program cannot tell it apart.
#include "base/async/completer.h"
#include "base/channels.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kelto::test {

class Funkraum;

class FunkGeraet {
 public:
  FunkGeraet(Funkraum& raum, QString id);
  FunkGeraet(const FunkGeraet&) = delete;
  FunkGeraet& operator=(const FunkGeraet&) = delete;

  ChannelRegistry& kanaele() { return _kanaele; }
  const QString& id() const { return _id; }

  // The largest chunk this device's mailbox takes; larger ones are refused with
  // FUNK "ZU_GROSS:<mtu>" before anything is delivered.
  int mtu = 512;
  // Chunks for which this returns true are lost on the way.
  std::function<bool(const QByteArray&)> verliere;
  // Failures to answer the next call of a method with (code, message).
  QHash<QString, std::pair<QString, QString>> naechsterFehler;
  QVariantMap zustand{
      {QStringLiteral("vorhanden"), true}, {QStringLiteral("an"), true}, {QStringLiteral("rechte"), true}};

  // What the program did.
  QStringList aufrufe;
  QList<QList<QByteArray>> sendungen;  // the chunks of every "sende" call
  QList<QByteArray> werbung;
  // When set, an advertisement waits for it before it takes effect; `beworben` counts those done.
  std::optional<async::Completer<>> werbeTor;
  int beworben = 0;
  bool sucht = false;
  bool postfach = false;

  // Delivers an event to this device's listeners, as the native side would.
  void ereignis(const QVariant& e);

 private:
  QCoro::Task<QVariant> _rufe(QString methode, QVariant argument);

  Funkraum& _raum;
  QString _id;
  ChannelRegistry _kanaele;
  std::vector<std::pair<ChannelRegistry::EventSink, std::shared_ptr<bool>>> _hoerer;
};

// The medium: every device is in range of every other unless separated.
class Funkraum {
 public:
  FunkGeraet& neu(const QString& id);
  FunkGeraet* finde(const QString& id);
  void trenne(const QString& a, const QString& b);
  bool inReichweite(const QString& a, const QString& b) const;
  // Every scanning device sees every advertising device in range.
  void sichtungen();
  // A link between two devices comes up or goes down ("gegenstelle" on both sides).
  void verbindung(const QString& a, const QString& b, bool verbunden);

 private:
  std::vector<std::unique_ptr<FunkGeraet>> _geraete;
  QList<std::pair<QString, QString>> _getrennt;
};

}  // namespace kelto::test
