#pragma once

#include "base/secret.h"
#include "core/secret_store/secret_store.h"
#include "core/wallet/adresse.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kelto::wallet {

// The one record a wallet keeps on the device: its words, its network and its Esplora server.
// The words stay in secret bytes (UTF-8, joined by single blanks).
class WalletDaten {
 public:
  WalletDaten(SecretBytes woerter, BitcoinNetz netz, QString esplora)
      : _woerter(std::move(woerter)), _netz(netz), _esplora(std::move(esplora)) {}

  // The words joined by single blanks.
  const SecretBytes& woerter() const { return _woerter; }
  // The words as a list, for the seed and for showing them; the caller wipes it after use.
  QStringList woerterListe() const;
  BitcoinNetz netz() const { return _netz; }
  const QString& esplora() const { return _esplora; }

  // {"v":1,"w":"...","n":"...","e":"..."}, compact, keys in this order.
  SecretBytes alsJson() const;
  // The stored form back; none on any fault (never throws).
  static std::optional<WalletDaten> lies(const std::optional<SecretBytes>& text);

 private:
  static std::optional<WalletDaten> _lies(const SecretBytes& text);

  SecretBytes _woerter;
  BitcoinNetz _netz;
  QString _esplora;
};

// Where the record is kept.
class WalletAblage {
 public:
  virtual ~WalletAblage() = default;
  virtual QCoro::Task<std::optional<SecretBytes>> lies() = 0;
  virtual QCoro::Task<> schreibe(SecretBytes text) = 0;
  virtual QCoro::Task<> loesche() = 0;
};

// The record in the operating system's secret storage under "kelto_wallet_v1". Failures of
// the storage (no secret service) reach the caller; there is no plain-file fallback.
class GeraeteWalletAblage final : public WalletAblage {
 public:
  static constexpr auto kEintrag = "kelto_wallet_v1";
  explicit GeraeteWalletAblage(SchluesselAblage& speicher) : _speicher(speicher) {}

  QCoro::Task<std::optional<SecretBytes>> lies() override;
  QCoro::Task<> schreibe(SecretBytes text) override;
  QCoro::Task<> loesche() override;

 private:
  SchluesselAblage& _speicher;
};

}  // namespace kelto::wallet
