#pragma once

#include "oberflaeche/gespraech/gespraech_dienste.h"

namespace kelto {

class AppState;
class Message;

// The conversation screens' reads over the application state's fields. The operations
// (send, edit, react, pin, star, revoke, delete, safety number, lifetime, presence) and the
// reads the state does not hold yet come with its conversation operations.
class GespraechLeser : public GespraechLesen {
 public:
  explicit GespraechLeser(AppState& app) : _app(app) {}

  static GNachricht ansicht(const Message& m);

  QList<GNachricht> verlaufVon(const QString& chatId) const override;
  QList<GNachricht> angeheftete(const QString& chatId) const override;
  std::optional<GGruppe> gruppeZu(const QString& chatId) const override;
  bool istGruppenId(const QString& chatId) const override;
  bool istNotizen(const QString& chatId) const override;
  std::optional<std::int64_t> fristFuer(const QString& chatId) const override;
  bool screenshotSperre() const override;
  GEinstellungen einstellungen() const override;
  std::optional<QString> fehler() const override;
  std::optional<QString> anhangChat() const override;
  std::optional<QString> anhangLaeuft() const override;
  bool spracheVerfuegbar() const override;
  QList<std::pair<QString, QString>> reaktionenZu(const QString& chatId, const QString& id) const override;
  std::optional<GNachricht> bezugVon(const QString& chatId, const GNachricht& n) const override;
  QString eigeneAdresse() const override;
  QList<GKontakt> kontakte() const override;
  QString adresseFormatiert(const QString& adresse) const override;
  std::optional<QString> umfrageFrage(const QString& body) const override;
  bool nimmNeu(const QString& id) override;

 private:
  AppState& _app;
};

}  // namespace kelto
