#pragma once

#include "oberflaeche/sicherheit/sicherheit.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

// The parts of the identity screens that the screens of this folder share.
namespace kelto {

// The signed-out notice, with " by <name>" when the signing-out device is known.
QString abgemeldetText(const Home& h, const std::optional<QString>& von);
// The copy button for recovery words (secret clipboard) and, while copied, its notice.
QList<QWidget*> woerterKopierknopf(Sicherheit& s, const QStringList& woerter, bool kopiert,
                                   std::function<void()> nachKopie);

void registriereIdentitaet(Sicherheit& s);
void registriereWiederherstellung(Sicherheit& s);
void registriereSperre(Sicherheit& s);
void registriereEigeneId(Sicherheit& s);
void registriereZugriff(Sicherheit& s);
void registriereEinrichten(Sicherheit& s);

// The two transport chips (USB, NFC) of the security key.
QWidget* wegZeile(Sicherheit& s);

// The factor rows (onboarding or settings form) and, when set, the message under them.
QWidget* zugriffsBlock(Sicherheit& s, bool onboarding);
// What the factor rows show: which factors are there, which one is being set up, its message.
QString zugriffsStand(const Sicherheit& s);

}  // namespace kelto
