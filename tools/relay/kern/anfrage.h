#pragma once

#include "base/json.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

namespace kelto::relay {

// One HTTP request as the handlers see it, independent of the front that read it.
struct Anfrage {
  QByteArray methode;  // "GET", "POST", ...
  QString pfad;        // decoded path, starting with "/"
  QString abfrage;     // the raw query without "?", empty when none
  bool mitAbfrage = false;
  QString host;  // lower case, without port, IPv6 without brackets
  QList<QPair<QByteArray, QByteArray>> kopf;
  QByteArray body;
  // A body the front wrote to this file as it arrived, instead of `body`.
  QString koerperDatei;
  // The front sends a file answer from its file (see Antwort::datei); otherwise the bytes come in
  // the body.
  bool dateiErlaubt = false;
  QHostAddress gegenstelle;  // the peer of the connection this request came on

  // The first header of that name, compared without case.
  std::optional<QByteArray> kopfWert(QByteArrayView name) const {
    for (const auto& [n, w] : kopf) {
      if (QByteArrayView(n).compare(name, Qt::CaseInsensitive) == 0) return w;
    }
    return std::nullopt;
  }
};

// One answer. A fault rule may ask for it late, cut short or not at all.
struct Antwort {
  int status = 200;
  QByteArray body;
  QByteArray inhaltsArt = "application/json; charset=utf-8";
  QList<QPair<QByteArray, QByteArray>> kopf;
  bool abbrechen = false;        // close the connection without an answer
  int verzoegerungMs = 0;        // answer late
  qsizetype abbrechenNach = -1;  // close after this many body bytes
  // The body in portions with a pause after each: first `ersterTeil` bytes (-1: `teil`), then
  // `teil` bytes each (0: the rest at once).
  qsizetype ersterTeil = -1;
  qsizetype teil = 0;
  int pauseMs = 0;
  // The body is this file of `dateiGroesse` bytes, sent in portions as the socket drains.
  QString datei;
  qint64 dateiGroesse = 0;

  static Antwort json(int status, const json::Json& wert) {
    Antwort a;
    a.status = status;
    a.body = json::compact(wert);
    return a;
  }
  static Antwort ok(const json::Json& wert) { return json(200, wert); }
  static Antwort fehler(int status, const QString& detail) {
    json::Json w = json::Json::object();
    w["detail"] = detail.toStdString();
    return json(status, w);
  }
  QString detail() const;
};

QByteArray statusText(int status);

}  // namespace kelto::relay
