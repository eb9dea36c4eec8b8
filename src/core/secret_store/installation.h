#pragma once

#include "base/async/serial_executor.h"
#include "core/secret_store/secret_store.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kelto {

// The entries of one installation, that is one data folder, in the operating system's secret
// storage. The storage keeps an entry under a service name and a key. Every installation has
// a service of its own, "kelto-" followed by its id, and keeps its entries there under their
// usual keys ("kelto_identity_entropy_v1", "kelto_wallet_v1"); so a second data folder never
// sees the first one's identity, and deleting or wiping one leaves the other's entries alone.
// The id (32 hexadecimal digits, random) is made once and kept in the file
// "kelto-installation" in the data folder.
//
// Before installations were told apart, every data folder kept its entries under the service
// "kelto". An installation that has no id yet takes those over only when they are its own:
// the identity entropy there opens this folder's database, or, when there is no entropy
// there, this folder's vault file seals an identity (the wallet record then goes with it).
// Otherwise it starts empty and the old entries stay for the installation they belong to.
// Taking over is a move that loses nothing if the process ends at any point: the id is
// written first, with a mark that the move is open; then each entry is written under the new
// service, read back and only then deleted under the old one; the mark goes last. A start
// that finds the mark finishes the move.
//
// An id file lost on its own (copied without it, left out by a backup) must not turn a folder
// with an identity into a fresh one. When the file is missing but the folder holds a
// database, a vault file or a key file, the installation looks for its own service among
// the "kelto-" ones that hold an identity: the one whose entropy opens this folder's
// database, as the old entries are checked. That id is written back. When none opens it,
// every call fails with InstallationsdateiException and nothing is written. A damaged id file
// beside such files is searched for the same way; without them it is an error as well. An
// entry the storage would not read (a locked keyring) may be the folder's own: the failure
// then says so, and the next call searches again. Only `beginneNeu`, which the person
// chooses, then makes a new id.
//
// Nothing touches the folder or the storage before the first call; that call finds or makes
// the id (and finishes a move), and every later call uses the result. A failure of the
// storage or of the id file on the way reaches that call, and the next call tries again.
class InstallationsAblage final : public SchluesselAblage {
 public:
  // Makes the platform's store for one service name.
  using Dienste = std::function<std::shared_ptr<SchluesselAblage>(const QString& dienst)>;
  // The names of the services in the platform's storage that hold an entry under `key`.
  using Verzeichnis = std::function<QCoro::Task<QStringList>(QString key)>;

  static constexpr auto kAlterDienst = "kelto";
  static constexpr auto kDatei = "kelto-installation";

  InstallationsAblage(QString datenOrdner, Dienste dienste, Verzeichnis verzeichnis);

  // Gives the folder a new id whatever its id file says: its entries begin empty. For the
  // person who chose to restore the identity from its words or to start over. The id stays in
  // memory until the first entry is written; only then is it written to the id file, so a
  // person who backs out, or whose keyring refuses that entry, leaves the folder as it was.
  // When that first entry is the identity entropy and a "kelto-" service holds the same, that
  // service is the folder's own from before: the folder takes it up again with every entry in
  // it (its wallet record too). An entry the keyring will not read (locked) fails the write.
  QCoro::Task<> beginneNeu();
  // Drops the id of `beginneNeu` while nothing was written under it: the next call looks for
  // the folder's id as at the first.
  void verwirfNeu();

  QCoro::Task<std::optional<SecretBytes>> lies(QString key) override;
  QCoro::Task<> schreibe(QString key, SecretBytes value) override;
  QCoro::Task<> loesche(QString key) override;

  // This installation's service name, once a call has found or made the id.
  const std::optional<QString>& dienst() const { return _dienst; }

 private:
  QCoro::Task<SchluesselAblage*> _eigene();
  QCoro::Task<> _richteEin();
  QCoro::Task<> _richteNeuEin();
  QCoro::Task<bool> _gehoertDazu(SchluesselAblage& alt, std::optional<SecretBytes> entropie);
  QCoro::Task<bool> _oeffnetDatenbank(std::optional<SecretBytes> entropie);
  struct Suche {
    std::optional<QString> id;
    bool unvollstaendig = false;  // an entry could not be read
  };
  QCoro::Task<Suche> _sucheEigene();
  QCoro::Task<std::optional<QString>> _sucheMitWert(SecretBytes wert);
  QCoro::Task<> _legeNeuAn(QString key, SecretBytes value);
  bool _hatIdentitaetsDateien() const;
  QCoro::Task<> _zieheUm(SchluesselAblage& alt, SchluesselAblage& neu);
  QCoro::Task<> _schreibeDatei(QString kennung, bool umzugOffen);

  QString _ordner;
  Dienste _dienste;
  Verzeichnis _verzeichnis;
  std::optional<QString> _dienst;
  std::shared_ptr<SchluesselAblage> _eigeneAblage;
  std::optional<QString> _neuUngeschrieben;  // the id of beginneNeu until its first entry
  async::SerialExecutor _einrichtung;
};

namespace installation {
// The database file "kelto.db" in `ordner`, joined with "/" whatever the platform.
QString datenbankIn(const QString& ordner);
}  // namespace installation

}  // namespace kelto
