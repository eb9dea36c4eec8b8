/*
 * Converts a wallet record to its JSON byte form and back, and moves that form in and out of the
 * secret storage. Reading parses the bytes, copies the words into secret bytes, builds the record
 * and keeps it only if the words pass Bip39::validate. The storage class interprets nothing; it
 * passes the bytes through under one fixed entry name, so its users serialise before writing and
 * parse after reading.
 */
#include "core/wallet/wallet_daten.h"

#include "base/json.h"
#include "core/crypto/bip39.h"

#include <cstring>

namespace kelto::wallet {

namespace {

void wipeAll(QStringList& liste) {
  for (QString& wort : liste) wipe(wort);
  liste.clear();
}

SecretBytes bytesVon(QByteArrayView teil) {
  return SecretBytes(reinterpret_cast<const std::uint8_t*>(teil.data()), static_cast<std::size_t>(teil.size()));
}

}  // namespace

QStringList WalletDaten::woerterListe() const {
  QString text = QString::fromUtf8(_woerter.view());
  QStringList liste = text.split(QLatin1Char(' '));
  // Has to happen before the wipe below: a word without a buffer of its own would share memory
  // with the text being wiped.
  for (QString& wort : liste) wort.detach();  // a text of one word comes back shared
  wipe(text);
  return liste;
}

SecretBytes WalletDaten::alsJson() const {
  // Only the address needs JSON escaping; the words are written straight into secret bytes.
  const QByteArray vorne = QByteArrayLiteral("{\"v\":1,\"w\":\"");
  const QByteArray hinten = QByteArrayLiteral("\",\"n\":") +
                            json::compact(json::Json(netz::code(_netz).toStdString())) + QByteArrayLiteral(",\"e\":") +
                            json::compact(json::Json(_esplora.toStdString())) + QByteArrayLiteral("}");
  // The exact final size, so the buffer never has to grow. The front part is 12 bytes, so the
  // words start at offset 12 and the rest follows directly after them.
  SecretBytes aus(static_cast<std::size_t>(vorne.size() + hinten.size()) + _woerter.size());
  std::memcpy(aus.data(), vorne.constData(), static_cast<std::size_t>(vorne.size()));
  std::memcpy(aus.data() + vorne.size(), _woerter.data(), _woerter.size());
  std::memcpy(aus.data() + vorne.size() + _woerter.size(), hinten.constData(), static_cast<std::size_t>(hinten.size()));
  return aus;
}

// A missing record and a damaged one look the same to the caller.
std::optional<WalletDaten> WalletDaten::lies(const std::optional<SecretBytes>& text) {
  if (!text) return std::nullopt;
  try {
    return _lies(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<WalletDaten> WalletDaten::_lies(const SecretBytes& text) {
  std::optional<json::Json> wert = json::tryParse(text.view());
  if (!wert) return std::nullopt;
  // Filled in rather than returned at once, so that an unknown network code or words that fail
  // validation still lead to the wipe at the end.
  std::optional<WalletDaten> ergebnis;
  if (wert->is_object()) {
    const auto v = wert->find("v");
    const auto w = wert->find("w");
    const auto n = wert->find("n");
    const auto e = wert->find("e");
    // Each iterator is compared with end() before it is dereferenced, so the order of these
    // conditions matters.
    if (v != wert->end() && v->is_number() && *v == 1 && w != wert->end() && w->is_string() && n != wert->end() &&
        n->is_string() && e != wert->end() && e->is_string()) {
      const std::optional<BitcoinNetz> netz = netz::vonCode(QString::fromStdString(n->get<std::string>()));
      SecretBytes woerter = bytesVon(QByteArrayView(w->get_ref<const std::string&>()));
      if (netz) {
        WalletDaten daten(std::move(woerter), *netz, QString::fromStdString(e->get<std::string>()));
        QStringList liste = daten.woerterListe();
        if (Bip39::validate(liste)) ergebnis.emplace(std::move(daten));
        wipeAll(liste);
      }
    }
    // The parsed words lie in the tree's own string; wipe it before the tree goes.
    if (w != wert->end() && w->is_string()) {
      std::string& roh = w->get_ref<std::string&>();
      wipe(roh.data(), roh.size());
    }
  }
  return ergebnis;
}

QCoro::Task<std::optional<SecretBytes>> GeraeteWalletAblage::lies() {
  co_return co_await _speicher.lies(QString::fromLatin1(kEintrag));
}

QCoro::Task<> GeraeteWalletAblage::schreibe(SecretBytes text) {
  co_await _speicher.schreibe(QString::fromLatin1(kEintrag), std::move(text));
}

QCoro::Task<> GeraeteWalletAblage::loesche() { co_await _speicher.loesche(QString::fromLatin1(kEintrag)); }

}  // namespace kelto::wallet
