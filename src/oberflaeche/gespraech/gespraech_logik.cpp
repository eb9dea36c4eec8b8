/*
 * Turns messages, reactions, lifetimes and error keys into what the conversation screens show:
 * text keys, finished strings, menu entries and a scroll decision. Callers pass in the current
 * time, the text lookup and the services, so no function here reads a clock. Small checks carry
 * the larger results: the recall check feeds the edit check, both feed the menu, and the waiting
 * check steers the display order. The scroll decision works on a record that its caller keeps
 * between builds.
 */
#include "oberflaeche/gespraech/gespraech_logik.h"

#include "oberflaeche/kit/text/formatierung.h"

#include <QRegularExpression>

#include <algorithm>
#include <utility>

namespace kelto::gespraech {

namespace {
constexpr std::int64_t kTagMs = 24LL * 3600 * 1000;
}

std::optional<QString> fehlerSchluessel(const QString& fehler) {
  static const std::pair<const char*, const char*> tabelle[] = {
      {"zuLang", "tooLong"},
      {"nichtMehrMoeglich", "notPossible"},
      {"geplantVorbei", "schedulePast"},
      {"mikrofonNein", "micDenied"},
      {"mikrofonDauerhaft", "micDeniedForever"},
      {"aufnahmeFehler", "micFailed"},
      {"lagerVoll", "attachFull"},
      {"tagesmenge", "attachQuota"},
      {"anhangKaputt", "attachBroken"},
      {"anhangNetz", "attachNet"},
      {"anhangFehler", "attachNet"},
      {"anhangWeb", "attachWeb"},
      {"anhangLaeuft", "attachBusy"},
      {"anhangKeineApp", "attachNoApp"},
      {"anhangUnlesbar", "attachUnreadable"},
      {"anhangFehlt", "attachMissing"},
      {"nurNahbereich", "nearOnlyNoAttach"},
      {"anhangZuGross:", "attachTooBig"},
      {"metaNichtEntfernt", "metaNotRemoved"},
      {"gruppeVoll", "groupFull"},
      {"phraseUngueltig", "phraseInvalid"},
      {"adresseUngueltig", "badAddress"},
      {"pushFremd", "pushForeign"},
      {"sicherungPasstNicht", "backupWrong"},
  };
  for (const auto& [key, text] : tabelle) {
    const QString k = QString::fromLatin1(key);
    // A table key that ends in a colon matches as a prefix, so "anhangZuGross:5" gives
    // attachTooBig; the others must match in full, so "lagerVoll:5" finds nothing.
    if (k.endsWith(u':') ? fehler.startsWith(k) : fehler == k) return QString::fromLatin1(text);
  }
  return std::nullopt;
}

void vergissAltenFehler(GespraechDienste& st) {
  if (st.fehler()) st.vergissFehler();
}

bool istSprachName(const QString& name) {
  static const QRegularExpression muster(QStringLiteral("^Sprachnachricht-\\d{8}-\\d{6}\\.m4a$"));
  return muster.match(name).hasMatch();
}

QString auszug(const GNachricht& n, const GespraechDienste& st, const Texte& t) {
  // Checked before the kind, so a revoked message of any kind shows the deletion text and not its
  // body.
  if (n.widerrufen) return t(QStringLiteral("deletedMsg"));
  switch (n.art) {
    case GNachricht::Art::anhang:
      if (istSprachName(n.body)) return t(QStringLiteral("voice"));
      return t(QStringLiteral("attachment")) + QStringLiteral(": ") + n.body;
    case GNachricht::Art::umfrage: {
      const auto frage = st.umfrageFrage(n.body);
      // A poll body that does not parse gives an empty excerpt, without the label.
      return frage ? t(QStringLiteral("poll")) + QStringLiteral(": ") + *frage : QString();
    }
    case GNachricht::Art::zahlung:
      return (QStringList{t(QStringLiteral("payReq"))} + st.zahlungsTeile(n.body, false)).join(QStringLiteral(" · "));
    case GNachricht::Art::zahlungsbeleg:
      return (QStringList{t(QStringLiteral("paySent"))} + st.zahlungsTeile(n.body, true)).join(QStringLiteral(" · "));
    case GNachricht::Art::text:
      break;
  }
  return formatierung::Merker::gemeinsam().schlicht(n.id, n.body);
}

Marke lieferMarke(GNachricht::Status status) {
  switch (status) {
    case GNachricht::Status::sending:
      return {QStringLiteral("◷"), false};
    case GNachricht::Status::sent:
      return {QStringLiteral("✓"), false};
    case GNachricht::Status::delivered:
      return {QStringLiteral("✓✓"), false};
    case GNachricht::Status::read:
      return {QStringLiteral("✓✓"), true};
    case GNachricht::Status::failed:
      break;
  }
  return {QStringLiteral("!"), false};
}

QString statusSchluessel(GNachricht::Status status) {
  switch (status) {
    case GNachricht::Status::sending:
      return QStringLiteral("msgSending");
    case GNachricht::Status::sent:
      return QStringLiteral("msgSent");
    case GNachricht::Status::delivered:
      return QStringLiteral("msgDelivered");
    case GNachricht::Status::read:
      return QStringLiteral("msgRead");
    case GNachricht::Status::failed:
      break;
  }
  return QStringLiteral("msgFailed");
}

// The due time alone does not tell, as it is still set on messages that went out; any status but
// sending, failed included, ends the waiting.
bool wartetGeplant(const GNachricht& n) { return n.faelligMs && n.status == GNachricht::Status::sending; }

// Takes the scheduled messages that went out from the list and puts each back before the first
// message later than its due time. Among messages sent at 100, 200 and 300, one due at 200 lands
// between 200 and 300; with none later it goes to the end.
QList<GNachricht> inSendeFolge(QList<GNachricht> verlauf) {
  const auto ausgegangen = [](const GNachricht& n) { return n.faelligMs && !wartetGeplant(n); };
  QList<GNachricht> verschoben;
  // Read through a const view: a loop over the list itself would detach it, copying the whole
  // history that the state shares with the caller and making the caller's comparison with
  // its last history a full one.
  for (const GNachricht& n : std::as_const(verlauf)) {
    if (ausgegangen(n)) verschoben << n;
  }
  if (verschoben.isEmpty()) return verlauf;
  verlauf.removeIf(ausgegangen);
  for (const GNachricht& n : verschoben) {
    // Waiting texts stand where they were written: their time says nothing of that place.
    const auto stelle = std::find_if(verlauf.begin(), verlauf.end(), [&n](const GNachricht& m) {
      return !wartetGeplant(m) && m.gesendetMs > *n.faelligMs;
    });
    // The place is searched anew for each message, because an insert makes older iterators
    // invalid.
    verlauf.insert(stelle, n);
  }
  return verlauf;
}

QList<Chip> reaktionsChips(const QList<std::pair<QString, QString>>& reaktionen, const QString& eigeneAdresse) {
  QList<Chip> chips;
  // Looked up before the loop, since a chip is marked as own only when it is created. From X by A,
  // Y by oneself and X by B come X with count 2 and Y with count 1, marked as own.
  const auto eigene = eigeneReaktion(reaktionen, eigeneAdresse);
  for (const auto& [wer, text] : reaktionen) {
    auto it = std::find_if(chips.begin(), chips.end(), [&](const Chip& c) { return c.text == text; });
    if (it == chips.end()) {
      chips.append({text, 1, eigene == text});
    } else {
      ++it->anzahl;
    }
  }
  return chips;
}

std::optional<QString> eigeneReaktion(const QList<std::pair<QString, QString>>& reaktionen,
                                      const QString& eigeneAdresse) {
  for (const auto& [wer, text] : reaktionen) {
    if (wer == eigeneAdresse) return text;
  }
  return std::nullopt;
}

bool widerrufbar(const GNachricht& n, std::int64_t jetztMs) {
  // A difference of exactly 86,400,000 ms still passes and one more does not; a sending time ahead
  // of the given time gives a negative difference and passes too.
  return n.eigen && !n.widerrufen && jetztMs - n.gesendetMs <= kTagMs;
}

bool bearbeitbar(const GNachricht& n, std::int64_t jetztMs) {
  return widerrufbar(n, jetztMs) && n.art == GNachricht::Art::text;
}

// A revoked message keeps only deleteMe, plus msgInfo for an own one in a group, because the edit
// and recall checks refuse it as well. Another person's text, neither pinned nor starred, gives
// reply, pinMsg, star, copyMsg and deleteMe.
QStringList menueEintraege(const GNachricht& n, bool gruppe, std::int64_t jetztMs) {
  QStringList e;
  if (!n.widerrufen) {
    e << QStringLiteral("reply") << (n.angeheftetMs ? QStringLiteral("unpinMsg") : QStringLiteral("pinMsg"))
      << (n.sternMs ? QStringLiteral("unstar") : QStringLiteral("star"));
  }
  if (n.eigen && gruppe) e << QStringLiteral("msgInfo");
  if (!n.widerrufen && n.art == GNachricht::Art::text) e << QStringLiteral("copyMsg");
  if (bearbeitbar(n, jetztMs)) e << QStringLiteral("edit");
  if (widerrufbar(n, jetztMs)) e << QStringLiteral("deleteAll");
  e << QStringLiteral("deleteMe");
  return e;
}

bool istWarnend(const QString& eintrag) {
  return eintrag == QLatin1StringView("deleteAll") || eintrag == QLatin1StringView("deleteMe");
}

// Values between the choices fall to one of them: 1800 gives 1h, 7200 gives 24h and 90000 gives
// 7d. Zero is off and differs from none, which follows the default.
QString chatFristSchluessel(std::optional<std::int64_t> sekunden) {
  if (!sekunden) return QStringLiteral("std");
  if (*sekunden == 0) return QStringLiteral("off");
  if (*sekunden <= 3600) return QStringLiteral("1h");
  if (*sekunden > 86400) return QStringLiteral("7d");
  return QStringLiteral("24h");
}

std::optional<std::int64_t> fristWert(const QString& schluessel) {
  if (schluessel == QLatin1StringView("off")) return 0;
  if (schluessel == QLatin1StringView("1h")) return 3600;
  if (schluessel == QLatin1StringView("24h")) return 86400;
  if (schluessel == QLatin1StringView("7d")) return 604800;
  return std::nullopt;
}

// The last group may be shorter: 12 characters give 5, 5 and 2, and an empty number gives no
// group.
QStringList pruefnummerGruppen(const QString& nummer) {
  QStringList gruppen;
  for (qsizetype i = 0; i < nummer.size(); i += 5) gruppen << nummer.mid(i, 5);
  return gruppen;
}

QString fristText(std::optional<std::int64_t> sekunden, const Texte& t) {
  if (!sekunden) return t(QStringLiteral("off"));
  // Whole hours, rounded down: 7199 s count as 1 and read h1, 7200 s count as 2 and read h24, and
  // 90000 s count as 25 and read d7.
  const std::int64_t stunden = *sekunden / 3600;
  if (stunden <= 1) return t(QStringLiteral("h1"));
  if (stunden > 24) return t(QStringLiteral("d7"));
  return t(QStringLiteral("h24"));
}

QStringList hinweisTeile(bool screenshotSperre, std::optional<std::int64_t> fristSekunden, bool nurNahbereich,
                         const Texte& t) {
  QStringList teile;
  if (nurNahbereich) teile << t(QStringLiteral("nearOnlyWaiting"));
  if (screenshotSperre) teile << t(QStringLiteral("hintShot"));
  teile << t(QStringLiteral("hintEnc"));
  if (fristSekunden) teile << t(QStringLiteral("hintEph")) + fristText(fristSekunden, t);
  return teile;
}

Halt haltUnten(HaltLage& lage, const QString& chatId, int anzahl, const QString& letzteId, bool autoScroll) {
  const bool andererChat = lage.scrollChat != chatId;
  // Leaves the sent flag set, so a rebuild that comes before the sent message appears does not use
  // it up.
  if (!andererChat && anzahl == lage.letzteAnzahl && letzteId == lage.letzteId) return Halt::nichts;
  // A chat opened before its history was loaded is opened once the history comes.
  const bool erstGeladen = !andererChat && lage.letzteAnzahl == 0;
  // Overwritten only now, since both comparisons above need the values of the previous build.
  lage.scrollChat = chatId;
  lage.letzteAnzahl = anzahl;
  lage.letzteId = letzteId;
  // Cleared on every change, even when the result is a jump or nothing, so that an old send cannot
  // make a later message glide.
  const bool gesendet = std::exchange(lage.geradeGesendet, false);
  if (andererChat || erstGeladen) return Halt::springen;
  if (!autoScroll) return Halt::nichts;
  return gesendet ? Halt::gleitenImmer : Halt::gleitenWennNah;
}

// The first date is today even when the offer falls on tomorrow, and the last is 365 days ahead.
// At 23:30:45 the offer is 00:30 on the next day, its seconds dropped.
PlanStart planStart(const QDateTime& jetzt) {
  const QDateTime spaeter = jetzt.addSecs(3600);
  const QDate heute = jetzt.date();
  return {spaeter.date(), QTime(spaeter.time().hour(), spaeter.time().minute()), heute,
          jetzt.addSecs(31'536'000).date()};
}

}  // namespace kelto::gespraech
