#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

namespace kelto {

// The route one envelope took.
enum class Weg { relay, naehe, liegt };

QString toString(Weg weg);  // "Weg.relay"
QString name(Weg weg);      // "relay"

// The outcome of one route choice. The caller keeps both flags with the pending message,
// so that an envelope that is, or may be, at the relay never also goes over the radio.
struct Wegbescheid {
  Weg weg = Weg::liegt;
  QString grund;                 // "gegangen", or why nothing certain went out
  bool beimRelay = false;        // the envelope was, or may have been, handed to the relay
  bool schonInDerNaehe = false;  // the envelope was, or may have been, sent over the radio

  bool operator==(const Wegbescheid&) const = default;
};

QString toString(const Wegbescheid& bescheid);  // "relay: gegangen"

// An outlet of the route choice (the relay, the nearby radio, or one that is never ready).
class Ausgang {
 public:
  virtual ~Ausgang() = default;
  // Can it take an envelope for this address now? Synchronous, no waiting.
  virtual bool bereitFuer(const QString& adresse) = 0;
  // Completes when the envelope is out; fails by throwing.
  virtual QCoro::Task<> schicke(const QString& adresse, const QByteArray& umschlag, bool inDerNaehe) = 0;
};

// Implemented by outlet failures that can tell that nothing left the device. A failure
// that does not implement it counts as "something may have gone out".
class Ausgangsfehler {
 public:
  virtual ~Ausgangsfehler() = default;
  virtual bool nichtsHinaus() const = 0;
};

// Chooses the route of one envelope to one device of a peer and makes at most one attempt
// through one outlet. Holds no state between calls and never fails: every failure of an
// outlet becomes an outcome with `Weg::liegt`. The outlets must outlive the call.
class Wegwahl {
 public:
  Wegwahl(Ausgang& relayAusgang, Ausgang& naheAusgang, bool nurNahbereich)
      : _relay(relayAusgang), _nahe(naheAusgang), _nurNahbereich(nurNahbereich) {}

  // `schonBeimRelay` and `schonInDerNaehe` are the flags of earlier attempts.
  QCoro::Task<Wegbescheid> schicke(QString adresse, QByteArray umschlag, bool schonBeimRelay,
                                   bool schonInDerNaehe) const;

 private:
  struct Versuch {
    Weg weg;
    QString kontext;
    bool beimRelay = false;
    bool inDerNaehe = false;
  };
  static QCoro::Task<Wegbescheid> _versuche(Ausgang& ausgang, QString adresse, QByteArray umschlag,
                                            bool schonInDerNaehe, Versuch versuch);

  Ausgang& _relay;
  Ausgang& _nahe;
  bool _nurNahbereich;
};

}  // namespace kelto
