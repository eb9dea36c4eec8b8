#pragma once

#include "base/channels.h"
#include "base/errors.h"
#include "core/lock/unlock_factor.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kelto {

// Which protected key of the platform's key store wraps the values.
enum class GeraeteArt { biometrie, geraetesperre };

// Whether the key store can be used, and why not.
struct GeraeteStand {
  bool ok = false;
  std::optional<QString> grund;
};

// The key store is not available here.
KELTO_FAILURE_KIND(GeraetKannNicht, KeltoException);

// The biometric check or the device credential failed or was cancelled.
class AnmeldungFehlgeschlagen : public KeltoException {
 public:
  AnmeldungFehlgeschlagen(QString message, bool abgebrochen)
      : KeltoException(QStringLiteral("AnmeldungFehlgeschlagen"), std::move(message)), _abgebrochen(abgebrochen) {}
  bool abgebrochen() const noexcept { return _abgebrochen; }

 private:
  bool _abgebrochen;
};

// The application side of the platform key store behind the channel
// "kelto/schluesselfach". The native side holds one protected key per kind and wraps and
// unwraps small values with it; each wrapped value lies in a file of its own
// (key + ".bin") in the application-support folder. Where no native side serves the
// channel, every call ends in "not available".
class GeraeteFach final : public SchluesselAblage {
 public:
  static constexpr auto kKanal = "kelto/schluesselfach";
  static QString keinSpeicherText();

  GeraeteFach(GeraeteArt art, QString verzeichnis, ChannelRegistry& kanaele = ChannelRegistry::instance());

  static QString artText(GeraeteArt art);
  // The application state maps the device-credential kind to `geraetesperre`, every
  // other kind to `biometrie`.
  static GeraeteArt artFuer(UnlockFactorKind kind);

  QCoro::Task<GeraeteStand> verfuegbar();
  QCoro::Task<std::optional<SecretBytes>> lies(QString key) override;
  QCoro::Task<> schreibe(QString key, SecretBytes value) override;
  // Never fails.
  QCoro::Task<> loesche(QString key) override;

  // The paths of the key-store value files in `verzeichnis`.
  static QStringList dateienIn(const QString& verzeichnis);
  // Deletes every key-store value file in `verzeichnis` and both kinds' native keys;
  // ignores every error.
  static QCoro::Task<> loescheAlles(QString verzeichnis, ChannelRegistry& kanaele = ChannelRegistry::instance());

 private:
  QString _pfadFuer(const QString& key) const;
  QCoro::Task<SecretBytes> _rufe(QString methode, SecretBytes bytes);

  GeraeteArt _art;
  QString _verzeichnis;
  ChannelRegistry& _kanaele;
};

}  // namespace kelto
