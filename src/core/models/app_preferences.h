#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

namespace kelto {

// The user's settings; each field lives under its own meta key. The defaults are the
// values of a new database and of an absent key.
class AppPreferences {
 public:
  struct Werte {
    bool readReceipts = true;
    std::optional<std::chrono::seconds> messageLifetime{};
    bool blockScreenshots = true;
    bool nurNahbereich = false;
    bool naheAn = false;
    bool autoScroll = true;
    bool tippAnzeige = false;
    std::optional<QString> panikFach{};
    std::optional<QString> fassungSpaeter{};
    std::optional<QString> fassungGemeldet{};
    QString thema = QStringLiteral("nocturne");
    std::int64_t themaWandern = 0;  // minutes, 0 for never
    std::optional<QString> sprache{};
    bool entschluesseln = true;
    bool tor = false;
    std::int64_t torPort = 9050;
    bool tarnverkehr = false;
    bool ruheAn = false;
    std::int64_t ruheVon = 1320;  // minutes after midnight, local time
    std::int64_t ruheBis = 420;
  };

  // Replacements of copyWith: null keeps the old value. `loescheLebensdauer`,
  // `loeschePanikFach` and `loescheSprache` clear those fields whatever else is given. `torPort` has no
  // replacement: the loaded port is always carried over.
  struct Aenderung {
    std::optional<bool> readReceipts{};
    std::optional<std::chrono::seconds> messageLifetime{};
    std::optional<bool> blockScreenshots{};
    std::optional<bool> nurNahbereich{};
    std::optional<bool> naheAn{};
    std::optional<bool> autoScroll{};
    std::optional<bool> tippAnzeige{};
    std::optional<QString> panikFach{};
    std::optional<QString> fassungSpaeter{};
    std::optional<QString> fassungGemeldet{};
    std::optional<QString> thema{};
    std::optional<std::int64_t> themaWandern{};
    std::optional<QString> sprache{};
    std::optional<bool> entschluesseln{};
    std::optional<bool> tor{};
    std::optional<bool> tarnverkehr{};
    std::optional<bool> ruheAn{};
    std::optional<std::int64_t> ruheVon{};
    std::optional<std::int64_t> ruheBis{};
    bool loescheLebensdauer = false;
    bool loeschePanikFach = false;
    bool loescheSprache = false;  // back to the system's language
  };

  AppPreferences();
  explicit AppPreferences(Werte werte) : _werte(std::move(werte)) {}

  AppPreferences copyWith(const Aenderung& aenderung) const;

  // Whether `zeit` falls in the quiet hours, judged by its hour and minute in its own
  // time zone (callers pass the local current time).
  bool inRuhezeit(const QDateTime& zeit) const;

  bool readReceipts() const { return _werte.readReceipts; }
  const std::optional<std::chrono::seconds>& messageLifetime() const { return _werte.messageLifetime; }
  bool blockScreenshots() const { return _werte.blockScreenshots; }
  bool nurNahbereich() const { return _werte.nurNahbereich; }
  bool naheAn() const { return _werte.naheAn; }
  bool autoScroll() const { return _werte.autoScroll; }
  bool tippAnzeige() const { return _werte.tippAnzeige; }
  const std::optional<QString>& panikFach() const { return _werte.panikFach; }
  const std::optional<QString>& fassungSpaeter() const { return _werte.fassungSpaeter; }
  const std::optional<QString>& fassungGemeldet() const { return _werte.fassungGemeldet; }
  const QString& thema() const { return _werte.thema; }
  std::int64_t themaWandern() const { return _werte.themaWandern; }
  const std::optional<QString>& sprache() const { return _werte.sprache; }
  bool entschluesseln() const { return _werte.entschluesseln; }
  bool tor() const { return _werte.tor; }
  std::int64_t torPort() const { return _werte.torPort; }
  bool tarnverkehr() const { return _werte.tarnverkehr; }
  bool ruheAn() const { return _werte.ruheAn; }
  std::int64_t ruheVon() const { return _werte.ruheVon; }
  std::int64_t ruheBis() const { return _werte.ruheBis; }

 private:
  Werte _werte;
};

}  // namespace kelto
