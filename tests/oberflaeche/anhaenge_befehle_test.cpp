// Attachments, voice controls, slash commands, the plus menu, mentions and polls of the
// conversation view, on the fake state: the decisions as tables, then the screens.
#include "am_fenster.h"
#include "gespraech_fixture.h"
#include "oberflaeche/gespraech/anhaenge.h"
#include "oberflaeche/gespraech/anhaenge_logik.h"
#include "oberflaeche/gespraech/befehle.h"
#include "oberflaeche/gespraech/befehle_logik.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/wallet/standbild_wallet.h"
#include "oberflaeche/zahlung/zahlung.h"
#include "support/sicht_test.h"
#include "support/warte_bis.h"
#include "wie_eine_person.h"
#include "zugangs_baum.h"

#include <QAccessible>
#include <QBuffer>
#include <QLineEdit>
#include <QTimer>

#include <string_view>

#include <qcoro/qcorotimer.h>

namespace kelto::gespraech {
namespace {

using test::warteBis;

// --- decisions ---

TEST(AnhangLogik, SizeTextInDecimalUnits) {
  // Units step by 1000, not 1024, and the unit is picked before rounding: 999'999 bytes are still
  // below a megabyte, so they round to "1000 KB" instead of carrying over to "1.0 MB". The
  // gigabyte rows fix two decimals even where they are zeros, while 1'500'000 gets one decimal as
  // "1.5 MB".
  const std::pair<std::int64_t, const char*> faelle[] = {{0, "0 B"},
                                                         {999, "999 B"},
                                                         {1000, "1 KB"},
                                                         {999'999, "1000 KB"},
                                                         {1'500'000, "1.5 MB"},
                                                         {5'368'709'120, "5.37 GB"},
                                                         {1'000'000'000, "1.00 GB"}};
  for (const auto& [bytes, text] : faelle) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(anhaenge::groesseText(bytes), QString::fromUtf8(text));
  }
}

TEST(AnhangLogik, ExtensionBoxTextAndSize) {
  // What follows the last dot counts, upper-cased and cut to four characters: "archive.tar.gz"
  // gives "GZ" and "jpeg2000" gives "JPEG". A dot at the very start or the very end, or no dot at
  // all, yields the three-dot text.
  const std::tuple<const char*, const char*, double> faelle[] = {
      {"report.final.PDF", "PDF", 9}, {"archive.tar.gz", "GZ", 9},     {".bashrc", "···", 9},
      {"notes.", "···", 9},           {"photo.jpeg2000", "JPEG", 7.5}, {"ohne", "···", 9}};
  for (const auto& [name, text, groesse] : faelle) {
    SCOPED_TRACE(name);
    EXPECT_EQ(anhaenge::endungsText(QString::fromUtf8(name)), QString::fromUtf8(text));
    // The size is derived from the box text and not from the file name, so the two calls are
    // chained here. Up to three characters keep size 9, which includes the three dots; the four
    // letters of "JPEG" drop it to 7.5.
    EXPECT_EQ(anhaenge::endungsGroesse(anhaenge::endungsText(QString::fromUtf8(name))), groesse);
  }
}

TEST(AnhangLogik, ImageNamesAndRecordingTime) {
  EXPECT_TRUE(anhaenge::istBildName(QStringLiteral("IMG_1.HEIC")));
  EXPECT_TRUE(anhaenge::istBildName(QStringLiteral("a.jpg")));
  EXPECT_FALSE(anhaenge::istBildName(QStringLiteral("clip.mp4")));
  // The bare word "png" has no dot, so it is a name without an extension and no image, although
  // the word itself is an image type.
  EXPECT_FALSE(anhaenge::istBildName(QStringLiteral("png")));
  // The recording time is cut down to whole seconds, not rounded: 7'999 ms is 7 s and shows
  // "0:07". Likewise 723'900 ms is 723 s, which is 12 minutes and 3 seconds. Seconds are padded to
  // two digits, minutes are not.
  EXPECT_EQ(anhaenge::aufnahmeDauer(7'999), QStringLiteral("0:07"));
  EXPECT_EQ(anhaenge::aufnahmeDauer(60'000), QStringLiteral("1:00"));
  EXPECT_EQ(anhaenge::aufnahmeDauer(65'000), QStringLiteral("1:05"));
  EXPECT_EQ(anhaenge::aufnahmeDauer(723'900), QStringLiteral("12:03"));
}

// Encodes an image in memory, for the decoder test and for the view-once image further down. The
// buffer writes straight into the returned array, so no file is involved. The decoder test also
// relies on two calls for the same image giving the same bytes.
QByteArray pngBytes(const QImage& bild) {
  QByteArray bytes;
  QBuffer puffer(&bytes);
  puffer.open(QIODevice::WriteOnly);
  bild.save(&puffer, "PNG");
  return bytes;
}

// A PNG whose header claims huge dimensions: refused before a pixel is allocated.
TEST(AnhangLogik, ImageDecodingRefusesHugeDimensionsBeforeDecoding) {
  QImage klein(4, 3, QImage::Format_RGB32);
  klein.fill(Qt::red);
  EXPECT_EQ(anhaenge::dekodiereBild(pngBytes(klein)).size(), QSize(4, 3));
  QByteArray bombe = pngBytes(klein);
  // IHDR width and height at bytes 16..23, big-endian, then the chunk's CRC-32 over type
  // and data at 29..32, so that the header is valid and only its size is wrong.
  const auto setze = [&bombe](int at, quint32 wert) {
    // Writes the highest byte first: for 100'000, which is 0x000186a0, the bytes 00 01 86 a0 land
    // at offsets at to at + 3.
    for (int i = 0; i < 4; ++i) bombe[at + i] = static_cast<char>((wert >> (24 - 8 * i)) & 0xff);
  };
  // The bitwise CRC-32 that PNG uses, in its reflected form: start with all ones, invert at the
  // end. The term 0u - (c & 1u) is all ones when the lowest bit is set and zero otherwise, so the
  // polynomial is mixed in without a branch.
  const auto crc = [](const QByteArray& b) {
    quint32 c = 0xffffffffu;
    for (const char z : b) {
      // The cast to an unsigned byte matters where char is signed: a byte of 0x80 or more would
      // otherwise be sign-extended and flip the upper 24 bits of the sum as well.
      c ^= static_cast<quint8>(z);
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  const auto masse = [&](quint32 breite, quint32 hoehe) {
    setze(16, breite);
    setze(20, hoehe);
    // The checksum has to be written last, since it covers the width and height set just before.
    // It spans 17 bytes from offset 12: four of chunk type and thirteen of header data, ending
    // right before the checksum at 29.
    setze(29, crc(bombe.mid(12, 17)));
  };
  // Writing the true dimensions first is the control run: it has to leave the file byte for byte
  // as encoded. With a wrong checksum the later images could be refused as damaged, and the test
  // would pass without ever reaching the size limits.
  masse(4, 3);
  ASSERT_EQ(bombe, pngBytes(klein));  // the CRC is computed as the encoder does
  // Here each edge alone is already too long. The next case has edges that pass on their own but a
  // product of 256'000'000 points, so the two cases exercise two separate limits.
  masse(100'000, 100'000);
  EXPECT_TRUE(anhaenge::dekodiereBild(bombe).isNull());
  masse(16'000, 16'000);  // within each edge, over the point limit
  EXPECT_TRUE(anhaenge::dekodiereBild(bombe).isNull());
  EXPECT_TRUE(anhaenge::dekodiereBild(QByteArray("not an image")).isNull());
}

TEST(BefehleLogik, MatchingCommands) {
  // A command matches by prefix, whatever the case, and the result keeps the fixed order of the
  // full list. Once a blank follows the word, the commands that take an argument, timer and theme,
  // stay listed, while "/poll " drops out. A line break ends the matching altogether.
  const std::pair<const char*, QStringList> faelle[] = {{"/", {"timer", "verify", "poll", "theme", "shrug", "wipe"}},
                                                        {"/t", {"timer", "theme"}},
                                                        {"/TI", {"timer"}},
                                                        {"/timer 1", {"timer"}},
                                                        {"/theme am", {"theme"}},
                                                        {"/poll ", {}},
                                                        {"/ti\nx", {}},
                                                        {"hallo", {}},
                                                        {"/x", {}}};
  for (const auto& [eingabe, erwartet] : faelle) {
    SCOPED_TRACE(eingabe);
    EXPECT_EQ(befehle::passendeBefehle(QString::fromUtf8(eingabe)), erwartet);
  }
}

TEST(BefehleLogik, ParsingTimerShrugAndThemes) {
  // Parsing lower-cases both parts, skips runs of blanks and keeps one argument word, so "mehr" is
  // dropped. Commands that need the text as typed, such as shrug, therefore have to work on the
  // raw input.
  const befehle::Befehl b = befehle::zerlege(QStringLiteral("/Timer   1D  mehr"));
  EXPECT_EQ(b.wort, QStringLiteral("timer"));
  EXPECT_EQ(b.argument, QStringLiteral("1d"));
  // The result is an optional inside an optional. An empty outer one means the word is no timer
  // value, as for "2h"; an empty inner one means it was recognised but carries no number of
  // seconds, as for "std"; 0 stands for off. A day is 24 * 3600 = 86400 seconds, a week seven
  // times that.
  EXPECT_EQ(befehle::timerWert(QStringLiteral("1d")), std::optional<std::optional<std::int64_t>>(86400));
  EXPECT_EQ(befehle::timerWert(QStringLiteral("1w")), std::optional<std::optional<std::int64_t>>(604800));
  EXPECT_EQ(befehle::timerWert(QStringLiteral("aus")), std::optional<std::optional<std::int64_t>>(0));
  // This has to be an ASSERT: the next line dereferences the outer optional, which must not happen
  // when it is empty.
  ASSERT_TRUE(befehle::timerWert(QStringLiteral("std")).has_value());
  EXPECT_FALSE(befehle::timerWert(QStringLiteral("std"))->has_value());
  EXPECT_FALSE(befehle::timerWert(QStringLiteral("2h")).has_value());
  EXPECT_EQ(befehle::shrugText(QStringLiteral("/shrug well")), QStringLiteral("well ¯\\_(ツ)_/¯"));
  EXPECT_EQ(befehle::shrugText(QStringLiteral("/SHRUG")), QStringLiteral("¯\\_(ツ)_/¯"));
  // A blank between the slash and the word is accepted here. The text after the word keeps its
  // case and its inner double blank; just the ends are trimmed before the figure is appended.
  EXPECT_EQ(befehle::shrugText(QStringLiteral("/ shrug  Na  Und ")), QStringLiteral("Na  Und ¯\\_(ツ)_/¯"));
  // Each theme has an id and its display names in the languages. The lookup accepts a display name
  // in any of them and answers with the id, so "amber" gives "bernstein".
  const QList<befehle::ThemaName> themen{
      {QStringLiteral("nocturne"), {QStringLiteral("Nocturne")}},
      {QStringLiteral("bernstein"), {QStringLiteral("Amber"), QStringLiteral("Bernstein")}},
      {QStringLiteral("tief"), {QStringLiteral("Deep Sea"), QStringLiteral("Tiefsee")}}};
  EXPECT_EQ(befehle::themaZu(QStringLiteral("amber"), themen), QStringLiteral("bernstein"));
  EXPECT_EQ(befehle::themaZu(QStringLiteral("bernstein"), themen), QStringLiteral("bernstein"));
  // The argument is a single word, so a name with a blank could not be typed as it stands. Blanks
  // in the display name are ignored for this reason, and "deepsea" finds "Deep Sea".
  EXPECT_EQ(befehle::themaZu(QStringLiteral("deepsea"), themen), QStringLiteral("tief"));
  EXPECT_EQ(befehle::themaZu(QString(), themen), std::nullopt);
  EXPECT_EQ(befehle::themaZu(QStringLiteral("rot"), themen), std::nullopt);
}

TEST(BefehleLogik, MentionsMatchTheShortFormAfterTheLastAt) {
  // One's own address is among the members, so the expected lists also show that it is left out.
  // The other two keep the order of the member list.
  const QStringList mitglieder{QStringLiteral("EIGENE"), QStringLiteral("qrstuvwx1234"),
                               QStringLiteral("abcdzzzz9876")};
  // The caller supplies the text of a mention, and matching runs against that text: the first four
  // and last four characters of the upper-cased address around an ellipsis. That is why "@qrstu"
  // finds nothing: the fifth character to match is the ellipsis.
  const auto erwaehnung = [](const QString& a) { return u'@' + data::shortId(a.toUpper()); };
  const auto passend = [&](const char* eingabe) {
    return befehle::passendeErwaehnungen(QString::fromUtf8(eingabe), mitglieder, QStringLiteral("EIGENE"), erwaehnung);
  };
  EXPECT_EQ(passend("@"), (QStringList{QStringLiteral("@QRST…1234"), QStringLiteral("@ABCD…9876")}));
  EXPECT_EQ(passend("hi @qr"), QStringList{QStringLiteral("@QRST…1234")});
  // A blank after the last @ ends the mention being typed, so nothing is offered any more. In the
  // next case the earlier "@ab" is ignored in the same way and just "@q" counts.
  EXPECT_EQ(passend("@qr x"), QStringList{});
  EXPECT_EQ(passend("@ab @q"), QStringList{QStringLiteral("@QRST…1234")});
  EXPECT_EQ(passend("@qrstu"), QStringList{});  // the full address passes the short form
  EXPECT_EQ(passend("@stu"), QStringList{});    // not from the middle
  EXPECT_EQ(passend("ohne"), QStringList{});
  // The part from the last @ onwards is replaced and the text before it stays. The blank appended
  // at the end closes the mention, so the bar has nothing left to offer afterwards.
  EXPECT_EQ(befehle::setzeErwaehnung(QStringLiteral("hi @qr"), QStringLiteral("@QRST…1234")),
            QStringLiteral("hi @QRST…1234 "));
}

TEST(BefehleLogik, VotesAndCounts) {
  // Four voters on three options: option 0 is chosen once, option 1 not at all, option 2 twice.
  // The numbers 5 and -1 lie outside the options and are skipped, so a vote with a bad index
  // neither counts nor reaches past the end of the list.
  EXPECT_EQ(befehle::stimmenJeOption(3, {{0, 2}, {2}, {5, -1}, {}}), (QList<int>{1, 0, 2}));
  // The arguments are one's present vote, the tapped option and whether several answers are
  // allowed. With one answer a tap replaces the vote or, on the chosen option, empties it; with
  // several a tap switches that option alone and leaves the others as they are.
  EXPECT_EQ(befehle::neueStimme({}, 1, false), QList<int>{1});
  EXPECT_EQ(befehle::neueStimme({1}, 2, false), QList<int>{2});  // moves
  EXPECT_TRUE(befehle::neueStimme({1}, 1, false).isEmpty());     // withdraws
  EXPECT_EQ(befehle::neueStimme({0}, 2, true), (QList<int>{0, 2}));
  EXPECT_EQ(befehle::neueStimme({0, 2}, 0, true), QList<int>{2});
}

// --- the screens ---

class AnhangTest : public GespraechTest {
 protected:
  // The file name travels as the body of the message. A card can therefore show a name even when
  // the state holds no attachment row for it, and the view-once voice test reads the name back
  // from the body.
  GNachricht anhangNachricht(const QString& id, const QString& name, bool eigen) {
    GNachricht n = nachricht(id, name, eigen);
    n.art = GNachricht::Art::anhang;
    return n;
  }
  // Builds the attachment row that belongs to a message id. A path is set just for the state in
  // which the file is there; later expectations rely on its form, "/daten/" plus the id. This
  // overload hides the fixture's own zeile, which finds a row on the screen.
  GAnhang zeile(const QString& id, const QString& name, GAnhang::Zustand z, bool einmal = false,
                std::int64_t groesse = 1'500'000) {
    GAnhang a;
    a.nachrichtId = id;
    a.name = name;
    a.groesse = groesse;
    a.zustand = z;
    a.einmal = einmal;
    if (z == GAnhang::Zustand::da) a.pfad = QStringLiteral("/daten/") + id;
    return a;
  }
  // The base class has to be named here, because the zeile above would be found first. The widget
  // is looked up anew on every call, so a test can ask again after a notification has rebuilt the
  // rows without holding a stale pointer.
  QWidget* inhalt(const QString& id) { return finde(QStringLiteral("anhang"), GespraechTest::zeile(id)); }
};

// A file name takes at most two lines of the header, each shown whole; a longer one is cut
// on the second line. Incoming and own bubbles alike.
TEST_F(AnhangTest, LongFileNamesTakeTwoLinesAtMost) {
  using Z = GAnhang::Zustand;
  struct Fall {
    const char* id;
    const char* name;
    int zeilen;
  };
  const Fall faelle[] = {
      {"kurz", "plan.pdf", 1},
      {"lang", "Sprachnachricht-20261215-103000.m4a", 2},
      {"sehr-lang", "a-rather-long-file-name-for-the-header-to-cut-after-its-second-line-somewhere-here.pdf", 2},
      {"mit-leer", "the quarterly report of the working group on long names, final version 3.pdf", 2},
  };
  QList<GNachricht> verlauf;
  for (const Fall& f : faelle) {
    const QString id = QString::fromLatin1(f.id);
    // The entry "lang" is made one's own message and the others are incoming, which puts both
    // kinds of bubble into one run.
    verlauf << anhangNachricht(id, QString::fromLatin1(f.name), id == QStringLiteral("lang"));
    st.anhaenge.insert(id, zeile(id, QString::fromLatin1(f.name), Z::angekuendigt));
  }
  st.verlauf.insert(kA, verlauf);
  oeffne();
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.id);
    auto* name = finde<TextAnsicht>(QStringLiteral("anhang-name"), inhalt(QString::fromLatin1(f.id)));
    ASSERT_NE(name, nullptr);
    // The number of lines depends on the width, so a label that has not been laid out yet would
    // make the next check meaningless.
    ASSERT_GT(name->width(), 0);
    EXPECT_EQ(name->zeilen(name->width()).size(), f.zeilen);
    // The line count alone would not notice a label squeezed by its layout. The height given must
    // reach the height the text needs at this width, or the second line would be cut off.
    EXPECT_GE(name->height(), name->heightForWidth(name->width()));
  }
  pruefeSicht(QStringLiteral("long file names"));
}

TEST_F(AnhangTest, CardsByRowState) {
  using Z = GAnhang::Zustand;
  // One message per state of a card. The message "fehlt" deliberately gets no attachment row
  // below: its card must still show the name, taken from the message, and a question mark for the
  // size.
  st.verlauf.insert(
      kA, {anhangNachricht(QStringLiteral("fehlt"), QStringLiteral("plan.pdf"), false),
           anhangNachricht(QStringLiteral("an"), QStringLiteral("plan.pdf"), false),
           anhangNachricht(QStringLiteral("da"), QStringLiteral("plan.pdf"), false),
           anhangNachricht(QStringLiteral("sprache"), QStringLiteral("Sprachnachricht-20261215-103000.m4a"), false),
           anhangNachricht(QStringLiteral("kaputt"), QStringLiteral("plan.pdf"), false),
           anhangNachricht(QStringLiteral("weg"), QStringLiteral("plan.pdf"), false),
           anhangNachricht(QStringLiteral("laedt"), QStringLiteral("plan.pdf"), false)});
  st.anhaenge.insert(QStringLiteral("an"), zeile(QStringLiteral("an"), QStringLiteral("plan.pdf"), Z::angekuendigt));
  st.anhaenge.insert(QStringLiteral("da"), zeile(QStringLiteral("da"), QStringLiteral("plan.pdf"), Z::da));
  st.anhaenge.insert(QStringLiteral("sprache"),
                     zeile(QStringLiteral("sprache"), QStringLiteral("Sprachnachricht-20261215-103000.m4a"), Z::da));
  st.anhaenge.insert(QStringLiteral("kaputt"),
                     zeile(QStringLiteral("kaputt"), QStringLiteral("plan.pdf"), Z::gescheitert));
  st.anhaenge.insert(QStringLiteral("weg"), zeile(QStringLiteral("weg"), QStringLiteral("plan.pdf"), Z::weg));
  st.anhaenge.insert(QStringLiteral("laedt"), zeile(QStringLiteral("laedt"), QStringLiteral("plan.pdf"), Z::laedt));
  // 250 of 1000 bytes is a share of 0.25, which the bar's property has to report further down.
  st.fortschritte.insert(QStringLiteral("laedt"), GFortschritt{250, 1000});
  oeffne();

  EXPECT_EQ(textVon(QStringLiteral("anhang-name"), inhalt(QStringLiteral("fehlt"))), QStringLiteral("plan.pdf"));
  EXPECT_EQ(textVon(QStringLiteral("anhang-groesse"), inhalt(QStringLiteral("fehlt"))), QStringLiteral("?"));
  EXPECT_EQ(textVon(QStringLiteral("anhang-groesse"), inhalt(QStringLiteral("an"))), QStringLiteral("1.5 MB"));
  EXPECT_EQ(finde(QStringLiteral("endung"), inhalt(QStringLiteral("an")))->property("text").toString(),
            QStringLiteral("PDF"));
  auto* holen = finde<Bedienbar>(QStringLiteral("anhang-attachGet"), inhalt(QStringLiteral("an")));
  ASSERT_NE(holen, nullptr);
  EXPECT_TRUE(holen->property("betont").toBool());
  test::klicke(holen);
  // The fake state logs each operation as its name and arguments joined by bars, here the chat and
  // the message id. Most tests in this fixture check against that log.
  EXPECT_TRUE(st.aufrufe.contains(QStringLiteral("anhangHolen|%1|an").arg(kA)));
  EXPECT_NE(finde(QStringLiteral("anhang-attachOpen"), inhalt(QStringLiteral("da"))), nullptr);
  EXPECT_EQ(textVon(QStringLiteral("anhang-hier"), inhalt(QStringLiteral("da"))), en(QStringLiteral("attachHere")));
  // This row is in the same state as "da" and differs in its id and file name. The name of a voice
  // message is what turns the open button into a play button.
  EXPECT_NE(finde(QStringLiteral("anhang-voicePlay"), inhalt(QStringLiteral("sprache"))), nullptr);
  EXPECT_NE(finde(QStringLiteral("anhang-attachAgain"), inhalt(QStringLiteral("kaputt"))), nullptr);
  EXPECT_EQ(textVon(QStringLiteral("anhang-weg-warum"), inhalt(QStringLiteral("weg"))),
            en(QStringLiteral("attachGoneWhy")));
  auto* balken = finde(QStringLiteral("anhang-balken"), inhalt(QStringLiteral("laedt")));
  ASSERT_NE(balken, nullptr);
  EXPECT_DOUBLE_EQ(balken->property("anteil").toDouble(), 0.25);
  EXPECT_EQ(balken->width(), 200);
  // The progress moves the bar: the row is rebuilt when the state notifies.
  st.fortschritte.insert(QStringLiteral("laedt"), GFortschritt{1000, 1000});
  st.anhaenge[QStringLiteral("laedt")] = zeile(QStringLiteral("laedt"), QStringLiteral("plan.pdf"), Z::da);
  st.melde();
  // The progress entry is still in the state, now at 1000 of 1000. The bar goes because the row
  // says the file is there, not because the progress was removed.
  EXPECT_EQ(finde(QStringLiteral("anhang-balken"), inhalt(QStringLiteral("laedt"))), nullptr);
  EXPECT_NE(finde(QStringLiteral("anhang-attachOpen"), inhalt(QStringLiteral("laedt"))), nullptr);
}

TEST_F(AnhangTest, ViewOnceCardsNeverShowNameSizeOrOwnViewButton) {
  using Z = GAnhang::Zustand;
  st.verlauf.insert(
      kA, {anhangNachricht(QStringLiteral("eigen"), QStringLiteral("foto.jpg"), true),
           anhangNachricht(QStringLiteral("fremd"), QStringLiteral("foto.jpg"), false),
           anhangNachricht(QStringLiteral("stimme"), QStringLiteral("Sprachnachricht-20261215-103000.m4a"), false)});
  st.anhaenge.insert(QStringLiteral("eigen"), zeile(QStringLiteral("eigen"), QStringLiteral("foto.jpg"), Z::da, true));
  st.anhaenge.insert(QStringLiteral("fremd"),
                     zeile(QStringLiteral("fremd"), QStringLiteral("foto.jpg"), Z::angekuendigt, true));
  st.anhaenge.insert(
      QStringLiteral("stimme"),
      zeile(QStringLiteral("stimme"), QStringLiteral("Sprachnachricht-20261215-103000.m4a"), Z::da, true));
  oeffne();
  // One's own view-once message reports that it was sent and offers no button, even though the
  // file is there. An incoming one has the button before it is fetched, and its label depends on
  // whether the name is that of a voice message.
  EXPECT_EQ(textVon(QStringLiteral("einmal-stand"), inhalt(QStringLiteral("eigen"))), en(QStringLiteral("onceSent")));
  EXPECT_EQ(finde(QStringLiteral("einmal-oeffnen"), inhalt(QStringLiteral("eigen"))), nullptr);
  EXPECT_EQ(finde(QStringLiteral("anhang-name"), inhalt(QStringLiteral("fremd"))), nullptr);
  EXPECT_EQ(finde<Bedienbar>(QStringLiteral("einmal-oeffnen"), inhalt(QStringLiteral("fremd")))->accessibleName(),
            en(QStringLiteral("onceView")));
  EXPECT_EQ(finde<Bedienbar>(QStringLiteral("einmal-oeffnen"), inhalt(QStringLiteral("stimme")))->accessibleName(),
            en(QStringLiteral("oncePlay")));
  // Once the row is marked as used up, the sender's card changes from sent to viewed. The change
  // shows after the state has notified.
  st.anhaenge[QStringLiteral("eigen")] =
      zeile(QStringLiteral("eigen"), QStringLiteral("foto.jpg"), Z::verbraucht, true);
  st.melde();
  EXPECT_EQ(textVon(QStringLiteral("einmal-stand"), inhalt(QStringLiteral("eigen"))), en(QStringLiteral("onceViewed")));
}

// A received view-once image not fetched yet: the first tap fetches it and shows it at
// once; closing the viewer consumes it, and screen capture is blocked while it shows.
TEST_F(AnhangTest, ViewOnceImageIsFetchedShownOnceAndConsumed) {
  using Z = GAnhang::Zustand;
  // A real, small image is needed: the viewer has to decode it, or it would show the text for an
  // unreadable one in place of the picture.
  QImage bild(8, 8, QImage::Format_RGB32);
  bild.fill(Qt::blue);
  st.verlauf.insert(kA, {anhangNachricht(QStringLiteral("e1"), QStringLiteral("foto.jpg"), false)});
  st.anhaenge.insert(QStringLiteral("e1"),
                     zeile(QStringLiteral("e1"), QStringLiteral("foto.jpg"), Z::angekuendigt, true));
  st.bytes.insert(QStringLiteral("e1"), pngBytes(bild));
  // The hook runs when the state performs an operation. Here it plays the part of a finished fetch
  // by replacing the row with one that is there and has a path. Without it the row would stay
  // merely announced, and no path could be passed on when the image is consumed.
  st.beiOperation = [this](QString op) -> QCoro::Task<> {
    if (op.startsWith(QStringLiteral("anhangHolen"))) {
      st.anhaenge[QStringLiteral("e1")] = zeile(QStringLiteral("e1"), QStringLiteral("foto.jpg"), Z::da, true);
    }
    co_return;
  };
  Home& h = oeffne();
  tippe(QStringLiteral("einmal-oeffnen"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("bildansicht")) != nullptr; }));
  EXPECT_NE(finde(QStringLiteral("bild")), nullptr);
  EXPECT_NE(finde(QStringLiteral("bild-einmal")), nullptr);
  // A count rather than a flag: it must be 1 while the viewer shows and back at 0 after closing,
  // so that each block on screen capture is matched by its release.
  EXPECT_EQ(dienste.geheimnisse, 1);
  // Consuming belongs to closing, not to opening. If it were logged at this point, the image would
  // be used up while it is still being looked at.
  EXPECT_FALSE(st.aufrufe.join(u' ').contains(QStringLiteral("verbraucheEinmal")));
  EXPECT_FALSE(st.aufrufe.join(u' ').contains(QStringLiteral("anhangAlsDatei")));  // from memory
  tippe(QStringLiteral("bild-zurueck"));
  ASSERT_TRUE(
      warteBis([&] { return st.aufrufe.contains(QStringLiteral("verbraucheEinmal|%1|e1|/daten/e1").arg(kA)); }));
  EXPECT_EQ(dienste.geheimnisse, 0);
  EXPECT_EQ(h.routen().anzahl(), 0);
}

// Over 20 MiB an image goes through a temporary file, which is released when the viewer
// closes; an undecodable one shows the "cannot be shown" text.
TEST_F(AnhangTest, LargeImageGoesThroughATemporaryFile) {
  using Z = GAnhang::Zustand;
  st.tempDatei = QStringLiteral("/tmp/klar");
  // The limit itself still counts as small: at exactly the limit no temporary file may be made,
  // one byte more requires it. All expectations below follow from that one comparison.
  for (const std::int64_t groesse : {anhaenge::kSpeicherGrenze, anhaenge::kSpeicherGrenze + 1}) {
    SCOPED_TRACE(groesse);
    st.aufrufe.clear();
    const GAnhang a = zeile(QStringLiteral("b"), QStringLiteral("gross.png"), Z::da, false, groesse);
    st.vorschau.insert(QStringLiteral("b"), QByteArray("kein bild"));
    Home& h = oeffne();
    bool fertig = false;
    // The task ends when the viewer is closed, not when it appears, and the flag records that
    // moment. The flag lives in this pass of the loop and is captured by reference, so the wait
    // for it further down belongs to the same pass.
    starteAufgabe("test", [&h, this, a, &fertig]() -> QCoro::Task<> {
      co_await zeigeBild(h, st, kA, a);
      fertig = true;
    });
    ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("bildansicht")) != nullptr; }));
    EXPECT_EQ(textVon(QStringLiteral("bild-unlesbar")), en(QStringLiteral("imageUnreadable")));
    const bool ueberGrenze = groesse > anhaenge::kSpeicherGrenze;
    EXPECT_EQ(st.aufrufe.contains(QStringLiteral("anhangAlsDatei|%1|b").arg(kA)), ueberGrenze);
    h.routen().nimmOben(false);
    ASSERT_TRUE(warteBis([&] { return fertig; }));
    // Releasing the file is checked after the task has ended, as the viewer needs the file until
    // then. At the limit itself nothing was created, so nothing may be released either.
    EXPECT_EQ(st.aufrufe.contains(QStringLiteral("gibAnhangFrei|/tmp/klar")), ueberGrenze);
  }
}

// The no-app line tells how the last opening ended: the next operation the person starts at
// the window (opening a file that opens, sending a text) clears it.
TEST_F(AnhangTest, TheNextOperationClearsTheNoAppLine) {
  using Z = GAnhang::Zustand;
  bewegung::setzeAus(false);
  st.verlauf.insert(kA, {anhangNachricht(QStringLiteral("p"), QStringLiteral("notes.pdf"), false)});
  st.anhaenge.insert(QStringLiteral("p"), zeile(QStringLiteral("p"), QStringLiteral("notes.pdf"), Z::da));
  Home& h = oeffne();
  vergeht(1000);  // past the newest bubble's slide-in
  // Finds the button anew for each opening and presses at its place on the window instead of
  // calling the widget, so anything lying over it would catch the press. A failing ASSERT in here
  // leaves just the lambda, not the test.
  const auto oeffnen = [&] {
    QWidget* knopf = finde(QStringLiteral("anhang-attachOpen"), inhalt(QStringLiteral("p")));
    ASSERT_EQ(test::nichtZuSehen(knopf), QString());
    const QPoint bei = test::mitteAmFenster(knopf);
    test::drueckeAm(&h, bei);
    test::loslassenAm(&h, bei);
  };
  const auto zeigtFehler = [&] { return finde(QStringLiteral("fehlertext")) != nullptr; };

  st.oeffnenGeht = false;
  oeffnen();
  ASSERT_TRUE(warteBis(zeigtFehler));
  st.oeffnenGeht = true;
  oeffnen();
  // The log is not cleared between the openings, so a count of two is what tells the successful
  // second one from the failed first one.
  ASSERT_TRUE(warteBis([&] { return st.aufrufe.count(QStringLiteral("anhangOeffnen|%1|p").arg(kA)) == 2; }));
  vergeht(100);
  EXPECT_FALSE(zeigtFehler());
  EXPECT_EQ(st.fehler_, std::nullopt);

  // Brings the line back by another failed opening, so that the second way of clearing it, sending
  // a text, starts from a visible error.
  st.oeffnenGeht = false;
  oeffnen();
  ASSERT_TRUE(warteBis(zeigtFehler));
  schreibe(QStringLiteral("hi"));
  taste(Qt::Key_Return);
  ASSERT_TRUE(warteBis([&] { return !st.aufrufe.filter(QStringLiteral("senden|")).isEmpty(); }));
  vergeht(100);
  EXPECT_FALSE(zeigtFehler());
}

TEST_F(AnhangTest, OpeningThatNothingMayOpenSetsNoAppAndVoiceFallsBackToOpening) {
  using Z = GAnhang::Zustand;
  const GAnhang pdf = zeile(QStringLiteral("p"), QStringLiteral("notes.pdf"), Z::da);
  st.oeffnenGeht = false;
  Home& h = oeffne();
  starteAufgabe("test", [&h, this, pdf] { return oeffneAnhang(h, st, kA, pdf); });
  ASSERT_TRUE(warteBis([&] { return st.fehler_.has_value(); }));
  // The state keeps a key and the screen shows the text belonging to it; both are checked, because
  // the two go by different names.
  EXPECT_EQ(st.fehler_, QStringLiteral("anhangKeineApp"));
  EXPECT_EQ(textVon(QStringLiteral("fehlertext")), en(QStringLiteral("attachNoApp")));

  st.aufrufe.clear();
  st.oeffnenGeht = true;
  st.spielt = false;
  st.tempDatei = QStringLiteral("/tmp/sprache");
  const GAnhang stimme = zeile(QStringLiteral("s"), QStringLiteral("Sprachnachricht-20261215-103000.m4a"), Z::da);
  starteAufgabe("test", [&h, this, stimme] { return spieleSprache(h, st, kA, stimme); });
  ASSERT_TRUE(warteBis([&] { return st.aufrufe.contains(QStringLiteral("anhangOeffnen|%1|s").arg(kA)); }));
  // The exact list fixes the order: the temporary file is made, playing fails, the file is
  // released, and after that the attachment itself is opened. The fallback works from the message
  // and not from the temporary file, so the release must not wait for it.
  EXPECT_EQ(st.aufrufe,
            (QStringList{QStringLiteral("anhangAlsDatei|%1|s").arg(kA), QStringLiteral("spiele|/tmp/sprache"),
                         QStringLiteral("gibAnhangFrei|/tmp/sprache"), QStringLiteral("anhangOeffnen|%1|s").arg(kA)}));
}

TEST_F(AnhangTest, ViewOnceVoiceIsConsumedEvenWhenPlayingFails) {
  using Z = GAnhang::Zustand;
  st.spielt = false;
  st.tempDatei = QStringLiteral("/tmp/v");
  const GNachricht n =
      anhangNachricht(QStringLiteral("v"), QStringLiteral("Sprachnachricht-20261215-103000.m4a"), false);
  st.anhaenge.insert(QStringLiteral("v"), zeile(QStringLiteral("v"), n.body, Z::da, true));
  Home& h = oeffne();
  starteAufgabe("test", [&h, this, n] { return oeffneEinmal(h, st, kA, n); });
  ASSERT_TRUE(warteBis([&] { return st.aufrufe.last().startsWith(QStringLiteral("verbraucheEinmal")); }));
  // The log was not cleared, so opening the conversation itself may not log anything. The
  // temporary file is released before the message is consumed, and a failed playback does not earn
  // a second try.
  EXPECT_EQ(st.aufrufe, (QStringList{QStringLiteral("anhangAlsDatei|%1|v").arg(kA), QStringLiteral("spiele|/tmp/v"),
                                     QStringLiteral("gibAnhangFrei|/tmp/v"),
                                     QStringLiteral("verbraucheEinmal|%1|v|/daten/v").arg(kA)}));
}

TEST_F(AnhangTest, PickingRefusesViewOnceNonImagesAndAlwaysReleases) {
  Home& h = oeffne();
  struct Fall {
    const char* name;
    bool einmal;
    bool offen;
    bool gesendet;
  };
  // The first two rows differ in the kind of file: with view-once on, a video is refused and an
  // image goes through. The last two are the same file with st.offen on and off; with it off
  // nothing is sent, yet the picked file must still be released.
  const Fall faelle[] = {{"clip.mp4", true, true, false},
                         {"IMG_1.HEIC", true, true, true},
                         {"plan.pdf", false, true, true},
                         {"plan.pdf", false, false, false}};
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    st.aufrufe.clear();
    st.offen = f.offen;
    st.gewaehlt = GDatei{QStringLiteral("/pfad"), QString::fromLatin1(f.name), 42, QStringLiteral("zettel")};
    // The flag is copied into the lambda, because the task may still run when control has already
    // moved on from this line.
    starteAufgabe("test", [&h, this, einmal = f.einmal] { return anhangWaehlen(h, st, kA, einmal); });
    // The release is the one call that all four cases share, sent or not, so it serves as the sign
    // that picking has finished. The check for sending can follow at once.
    ASSERT_TRUE(warteBis([&] { return st.aufrufe.contains(QStringLiteral("gibFrei|zettel")); }));
    EXPECT_EQ(st.aufrufe.join(u' ').contains(QStringLiteral("anhangSenden|")), f.gesendet);
    if (f.gesendet) {
      EXPECT_TRUE(st.aufrufe.contains(
          QStringLiteral("anhangSenden|%1|/pfad|%2|42|%3").arg(kA).arg(f.einmal).arg(QString::fromLatin1(f.name))));
    }
  }
  // A cancelled dialog sends and releases nothing.
  st.aufrufe.clear();
  st.gewaehlt.reset();
  starteAufgabe("test", [&h, this] { return anhangWaehlen(h, st, kA, false); });
  ASSERT_TRUE(warteBis([&] { return !st.aufrufe.isEmpty(); }));
  // The wait above ends as soon as the dialog has been asked for. Handling the pending events
  // gives the task the chance to do something wrong afterwards, which the exact list would then
  // show.
  QCoreApplication::processEvents();
  EXPECT_EQ(st.aufrufe, QStringList{QStringLiteral("waehleDatei")});
}

TEST_F(AnhangTest, UploadCardBeforeAndDuringProgressAndCancel) {
  st.anhangChat_ = kA;
  st.anhangLaeuft_ = QStringLiteral("up1");
  st.anhangName_ = QStringLiteral("film.mkv");
  oeffne();
  auto* karte = finde(QStringLiteral("upload-karte"));
  ASSERT_NE(karte, nullptr);
  // With no progress entry for the upload yet, the card shows the sending text in place of a size
  // and an empty bar.
  EXPECT_EQ(textVon(QStringLiteral("anhang-groesse"), karte), en(QStringLiteral("attachSend")));
  EXPECT_DOUBLE_EQ(finde(QStringLiteral("anhang-balken"), karte)->property("anteil").toDouble(), 0.0);
  // Half of the total is done, so the share is 0.5. The text gives the total and not the part
  // sent: 52'428'800 bytes are "52.4 MB" in decimal units.
  st.fortschritte.insert(QStringLiteral("up1"), GFortschritt{26'214'400, 52'428'800});
  st.melde();
  karte = finde(QStringLiteral("upload-karte"));
  EXPECT_EQ(textVon(QStringLiteral("anhang-groesse"), karte), QStringLiteral("52.4 MB"));
  EXPECT_DOUBLE_EQ(finde(QStringLiteral("anhang-balken"), karte)->property("anteil").toDouble(), 0.5);
  EXPECT_EQ(finde(QStringLiteral("anhang-abbrechen"), karte)->toolTip(), en(QStringLiteral("attachCancel")));
  tippe(QStringLiteral("anhang-abbrechen"));
  EXPECT_TRUE(st.aufrufe.contains(QStringLiteral("brichAnhangAb")));
  // Another chat's upload shows no card here.
  st.anhangChat_ = kB;
  st.melde();
  EXPECT_EQ(finde(QStringLiteral("upload-karte")), nullptr);
}

// --- voice ---

TEST_F(AnhangTest, VoiceControlsRecordSendAndDiscard) {
  oeffne();
  EXPECT_EQ(finde(QStringLiteral("mikro-bereit")), nullptr);  // no recorder: hidden
  st.sprache = true;
  st.melde();
  tippe(QStringLiteral("mikro-bereit"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("mikro-laeuft")) != nullptr; }));
  // The clock is set by hand to 65 seconds later, so the shown time can be checked without
  // waiting; the notification makes the row read the clock again.
  uhr::setzeManuell(kJetzt + 65'000);
  st.melde();
  EXPECT_EQ(finde(QStringLiteral("mikro-laeuft"))->property("dauer").toString(), QStringLiteral("1:05"));
  tippe(QStringLiteral("sprache-einmal"));
  EXPECT_TRUE(finde(QStringLiteral("sprache-einmal"))->property("an").toBool());
  // Discarding keeps the toggle; the next recording shows it still on.
  tippe(QStringLiteral("sprache-verwerfen"));
  ASSERT_TRUE(warteBis([&] { return st.aufrufe.contains(QStringLiteral("verwirfAufnahme")); }));
  EXPECT_NE(finde(QStringLiteral("mikro-bereit")), nullptr);
  tippe(QStringLiteral("mikro-bereit"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("sprache-einmal")) != nullptr; }));
  EXPECT_TRUE(finde(QStringLiteral("sprache-einmal"))->property("an").toBool());
  st.aufnahme = QStringLiteral("/aufnahme.m4a");
  tippe(QStringLiteral("mikro-laeuft"));
  ASSERT_TRUE(warteBis([&] { return st.aufrufe.last().startsWith(QStringLiteral("sendeSprachnachricht")); }));
  // The trailing 1 is the view-once toggle, which survived the discarded recording. Sending,
  // unlike discarding, resets it, so the next recording does not become view-once by accident.
  EXPECT_EQ(st.aufrufe.last(), QStringLiteral("sendeSprachnachricht|%1|/aufnahme.m4a|1").arg(kA));
  EXPECT_FALSE(home->aufnahmeEinmal);
  // The timer that drives the running display must be gone too, or it would go on ticking with no
  // recording behind it.
  EXPECT_EQ(home->findChild<QTimer*>(QStringLiteral("aufnahmeTakt")), nullptr);
}

// Clearing the controls is not enough: the recorder itself must stop, or it keeps listening
// behind the lock screen, after the identity is gone or while the window is in the background.
TEST_F(AnhangTest, ARunningRecordingIsDiscardedOnLockLossOfIdentityAndBackground) {
  st.sprache = true;
  // Each case brings its own event: the first two change the services and notify, the third goes
  // through the window's life cycle. What has to follow is the same for all three.
  struct Fall {
    const char* name;
    std::function<void(Home&)> ereignis;
  };
  const Fall faelle[] = {{"lock",
                          [this](Home&) {
                            dienste.gesperrt_ = true;
                            dienste.melde();
                          }},
                         {"identity gone",
                          [this](Home&) {
                            dienste.identitaet = false;
                            dienste.melde();
                          }},
                         {"background", [](Home& h) { h.lebenszyklus(Qt::ApplicationHidden); }}};
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    // The earlier cases leave the app locked or without an identity, so both are put back before a
    // new view is opened.
    dienste.gesperrt_ = false;
    dienste.identitaet = true;
    home.reset();  // the still state has one listener: the old view lets go of it first
    Home& h = oeffne();
    tippe(QStringLiteral("mikro-bereit"));
    ASSERT_TRUE(warteBis([&] { return h.aufnahmeSeit.has_value(); }));
    ASSERT_NE(h.findChild<QTimer*>(QStringLiteral("aufnahmeTakt")), nullptr);
    // Cleared between start and event, so that the discard waited for below can be an answer to
    // the event alone.
    st.aufrufe.clear();
    f.ereignis(h);
    ASSERT_TRUE(warteBis([&] { return st.aufrufe.contains(QStringLiteral("verwirfAufnahme")); }));
    EXPECT_FALSE(h.aufnahmeSeit.has_value());
    EXPECT_EQ(h.findChild<QTimer*>(QStringLiteral("aufnahmeTakt")), nullptr);
    // Discarded, not sent.
    EXPECT_FALSE(st.aufrufe.contains(QStringLiteral("stoppeAufnahme")));
  }
}

TEST_F(AnhangTest, VoicePermissionAnswersAndEditingHideTheControls) {
  st.sprache = true;
  Home& h = oeffne();
  const std::pair<GMikrofon, const char*> faelle[] = {{GMikrofon::dauerhaft, "micDeniedForever"},
                                                      {GMikrofon::nein, "micDenied"}};
  for (const auto& [recht, text] : faelle) {
    st.mikrofon = recht;
    // The old error has to go first. The wait below looks for any error and would otherwise end at
    // once on the one from the previous case.
    st.fehler_.reset();
    tippe(QStringLiteral("mikro-bereit"));
    ASSERT_TRUE(warteBis([&] { return st.fehler_.has_value(); }));
    EXPECT_EQ(textVon(QStringLiteral("fehlertext")), en(QString::fromLatin1(text)));
    EXPECT_FALSE(h.aufnahmeSeit.has_value());
  }
  st.mikrofon = GMikrofon::ja;
  // The permission is granted now but the recorder does not start, which has a text of its own and
  // must not be mistaken for a refusal.
  st.aufnahmeStartet = false;
  st.fehler_.reset();
  tippe(QStringLiteral("mikro-bereit"));
  ASSERT_TRUE(warteBis([&] { return st.fehler_.has_value(); }));
  EXPECT_EQ(textVon(QStringLiteral("fehlertext")), en(QStringLiteral("micFailed")));
  // A recording started before an edit: the controls go while the edit runs.
  st.aufnahmeStartet = true;
  tippe(QStringLiteral("mikro-bereit"));
  ASSERT_TRUE(warteBis([&] { return h.aufnahmeSeit.has_value(); }));
  // The edit is set directly on the view, which notifies nobody, so the view has to be rebuilt by
  // hand. Neither the running nor the idle control may remain, although the recording has begun.
  h.bearbeitet = QStringLiteral("m1");
  h.baue();
  EXPECT_EQ(finde(QStringLiteral("mikro-laeuft")), nullptr);
  EXPECT_EQ(finde(QStringLiteral("mikro-bereit")), nullptr);
}

// --- commands and the plus menu ---

TEST_F(GespraechTest, CommandBarListsAndFillsCommands) {
  oeffne();
  schreibe(QStringLiteral("/t"));
  EXPECT_NE(finde(QStringLiteral("befehl-timer")), nullptr);
  EXPECT_NE(finde(QStringLiteral("befehl-theme")), nullptr);
  EXPECT_EQ(finde(QStringLiteral("befehl-poll")), nullptr);
  EXPECT_EQ(textVon(QStringLiteral("befehl-text"), finde(QStringLiteral("befehl-timer"))),
            en(QStringLiteral("cmd_timer")));
  EXPECT_TRUE(
      textVon(QStringLiteral("befehl-text"), finde(QStringLiteral("befehl-theme"))).contains(QStringLiteral(" · ")));
  // A tap fills in the command with a trailing blank and does not run it, so that the argument can
  // be typed next.
  tippe(QStringLiteral("befehl-timer"));
  EXPECT_EQ(home->eingabe->toPlainText(), QStringLiteral("/timer "));
  EXPECT_NE(finde(QStringLiteral("befehl-timer")), nullptr);  // kept while the argument is typed
  EXPECT_EQ(finde(QStringLiteral("befehl-theme")), nullptr);
  setzeEingabe(*home, QStringLiteral("/poll "));
  home->baue();
  EXPECT_EQ(finde(QStringLiteral("befehlsleiste")), nullptr);
}

TEST_F(GespraechTest, CommandsRunTheirActionsAndClearTheInput) {
  st.frist.insert(kA, 86400);
  Home& h = oeffne();
  struct Fall {
    const char* eingabe;
    QString aufruf;  // empty: none
    const char* hinweis;
  };
  // A command that is understood clears the input even when its argument is wrong: "/timer 2h" and
  // "/theme" without a name log no operation and answer with a hint. An empty hint in the table
  // means that no hint is checked for that row.
  const Fall faelle[] = {
      {"/timer 1D", QStringLiteral("setzeChatFrist|%1|86400").arg(kA), "Self-destructing messages: 24 hours"},
      {"/timer 2h", QString(), "Try /timer 1h, 24h, 7d, off or std"},
      {"/shrug well", QStringLiteral("senden|%1|well ¯\\_(ツ)_/¯|-|-").arg(kA), ""},
      {"/SHRUG", QStringLiteral("senden|%1|¯\\_(ツ)_/¯|-|-").arg(kA), ""},
      {"/theme", QString(), "No theme by that name"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.eingabe);
    st.aufrufe.clear();
    setzeEingabe(h, QString::fromUtf8(f.eingabe));
    taste(Qt::Key_Return);
    ASSERT_TRUE(warteBis([&] { return h.eingabe->toPlainText().isEmpty(); }));
    QCoreApplication::processEvents();
    QStringList erwartet;
    if (!f.aufruf.isEmpty()) erwartet << f.aufruf;
    QStringList ohneEingabe;
    // The entries beginning with "eingabe|" are left out, so that the comparison covers the
    // operations of the command itself and also fails on an extra one.
    for (const QString& a : st.aufrufe)
      if (!a.startsWith(QStringLiteral("eingabe|"))) ohneEingabe << a;
    EXPECT_EQ(ohneEingabe, erwartet);
    if (*f.hinweis) {
      EXPECT_EQ(textVon(QString(), h.routen().hinweis()), QString::fromUtf8(f.hinweis));
    }
  }
  // Not a command: sent exactly as typed.
  st.aufrufe.clear();
  setzeEingabe(h, QStringLiteral("/me waves"));
  taste(Qt::Key_Return);
  ASSERT_TRUE(warteBis([&] { return st.aufrufe.contains(QStringLiteral("senden|%1|/me waves|-|-").arg(kA)); }));
}

TEST_F(GespraechTest, VerifyAndWipeOnlyInOneToOneChats) {
  const QString gruppe = QStringLiteral("g:1");
  st.gruppen << GGruppe{gruppe, QStringLiteral("Crew"), true, st.eigene, {st.eigene, kA}};
  Home& h = oeffne(gruppe);
  for (const char* befehl : {"/verify", "/wipe"}) {
    SCOPED_TRACE(befehl);
    setzeEingabe(h, QString::fromLatin1(befehl));
    taste(Qt::Key_Return);
    ASSERT_TRUE(warteBis([&] { return h.eingabe->toPlainText().isEmpty(); }));
    EXPECT_EQ(textVon(QString(), h.routen().hinweis()), en(QStringLiteral("cmdVerifyNone")));
    EXPECT_FALSE(h.blattOffen);
    EXPECT_EQ(h.routen().anzahl(), 0);
  }
  // One-to-one: the wipe asks; cancelling sends nothing and clears the input, yes sends.
  h.chatId = kA;
  h.baue();
  // The refusal comes first on purpose: the hint checked after the loop is the one left by the
  // confirmed pass.
  for (const bool ja : {false, true}) {
    st.aufrufe.clear();
    setzeEingabe(h, QStringLiteral("/wipe"));
    taste(Qt::Key_Return);
    ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("loeschanfrage-frage")) != nullptr; }));
    tippe(ja ? QStringLiteral("ja") : QStringLiteral("nein"));
    ASSERT_TRUE(warteBis([&] { return h.eingabe->toPlainText().isEmpty(); }));
    EXPECT_EQ(st.aufrufe.contains(QStringLiteral("sendeLoeschanfrage|") + kA), ja);
  }
  EXPECT_EQ(textVon(QString(), h.routen().hinweis()), en(QStringLiteral("wipeSent")));
  setzeEingabe(h, QStringLiteral("/verify"));
  taste(Qt::Key_Return);
  ASSERT_TRUE(warteBis([&] { return st.aufrufe.contains(QStringLiteral("pruefnummer|") + kA); }));
  EXPECT_TRUE(h.blattOffen);
}

// A dialog opened from the keyboard takes the focus and gives it back to the input it was
// opened from, whether it closes with Escape or with its own button.
TEST_F(GespraechTest, ADialogGivesTheFocusBackToTheInputItWasOpenedFrom) {
  Home& h = oeffne();
  // Without an active window the application has no focus widget, and every focus check below
  // would fail for the wrong reason.
  QApplication::setActiveWindow(&h);
  ASSERT_TRUE(warteBis([&] { return h.isActiveWindow(); }));
  auto* feld = finde<QPlainTextEdit>(QStringLiteral("eingabe-feld"));
  ASSERT_NE(feld, nullptr);
  for (const bool mitKnopf : {false, true}) {
    SCOPED_TRACE(mitKnopf ? "button" : "Escape");
    klicke(feld);
    ASSERT_EQ(QApplication::focusWidget(), feld);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("/wipe"));
    drueckeTaste(Qt::Key_Return);
    ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("loeschanfrage-frage")) != nullptr; }));
    QWidget* dialog = finde(QStringLiteral("loeschanfrage-frage"));
    test::erwarteSichtbar(&h, QStringLiteral("wipe question"));
    ASSERT_TRUE(dialog->isAncestorOf(QApplication::focusWidget()));
    if (mitKnopf) {
      klicke(finde(QStringLiteral("nein"), dialog));
    } else {
      drueckeTaste(Qt::Key_Escape);
    }
    ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("loeschanfrage-frage")) == nullptr; }));
    // Two passes, so that an event posted while the first one is handled is dealt with as well
    // before the focus is read.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(h.routen().anzahl(), 0);
    EXPECT_EQ(QApplication::focusWidget(), feld)
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
  }
}

TEST_F(GespraechTest, FailingCommandKeepsTheInputAndEditsRunNoCommand) {
  Home& h = oeffne();
  // The hook throws, which makes the operation fail as a locked state would. The text must survive
  // that, so the person can try again without typing it anew; it is removed before the edit below.
  st.beiOperation = [](QString op) -> QCoro::Task<> {
    if (op.startsWith(QStringLiteral("setzeChatFrist"))) throw std::runtime_error("gesperrt");
    co_return;
  };
  setzeEingabe(h, QStringLiteral("/timer 1h"));
  taste(Qt::Key_Return);
  ASSERT_TRUE(warteBis([&] { return st.aufrufe.join(u' ').contains(QStringLiteral("setzeChatFrist")); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(h.eingabe->toPlainText(), QStringLiteral("/timer 1h"));
  st.beiOperation = nullptr;
  st.verlauf.insert(kA, {nachricht(QStringLiteral("m1"), QStringLiteral("alt"), true)});
  h.bearbeitet = QStringLiteral("m1");
  setzeEingabe(h, QStringLiteral("/shrug"));
  taste(Qt::Key_Return);
  // While a message is being edited the input is its new text, so "/shrug" is stored literally and
  // no command runs.
  ASSERT_TRUE(warteBis([&] { return st.aufrufe.contains(QStringLiteral("bearbeite|%1|m1|/shrug").arg(kA)); }));
}

// With the wallet screens registered, the payment entry opens their request dialog for the chat.
TEST_F(GespraechTest, ThePaymentEntryOpensTheRequestDialogOfTheWalletScreens) {
  StandbildWallet wallet;
  Home& h = oeffne();
  registriereZahlung(h, wallet);
  tippe(QStringLiteral("plus"));
  // The entry is active because the payment screens were registered above. The plus menu test
  // leaves that out and expects the same entry to be inactive.
  ASSERT_TRUE(finde<Bedienbar>(QStringLiteral("plus-payReqNew"))->aktiv());
  tippe(QStringLiteral("plus-payReqNew"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("zahlung-dialog-inhalt")) != nullptr; }));
  EXPECT_EQ(finde(QStringLiteral("plus-menue")), nullptr);
  QCoreApplication::processEvents();
  EXPECT_EQ(test::namenloseFelder(&h), QStringList());
  // Closes the dialog while the wallet, a local of this test, still exists.
  h.routen().nimmAlle();
}

TEST_F(GespraechTest, PlusMenuEntriesAndPicker) {
  bewegung::setzeAus(false);
  Home& h = oeffne();
  klicke(finde(QStringLiteral("plus")));
  QWidget* menue = finde(QStringLiteral("plus-menue"));
  ASSERT_NE(menue, nullptr);
  pruefeSicht(QStringLiteral("plus menu"));
  const QStringList zeilen{QStringLiteral("plus-attach"), QStringLiteral("plus-attachOnce"),
                           QStringLiteral("plus-pollNew"), QStringLiteral("plus-payReqNew")};
  for (const QString& e : zeilen) {
    auto* z = finde<Bedienbar>(e);
    ASSERT_NE(z, nullptr) << e.toStdString();
    EXPECT_EQ(z->aktiv(), e != QStringLiteral("plus-payReqNew")) << e.toStdString();
    // A full-width row of the sheet, on top.
    EXPECT_EQ(z->height(), 48) << e.toStdString();
    EXPECT_EQ(z->width(), menue->contentsRect().width() - 44) << e.toStdString();
    EXPECT_TRUE(test::erreichbar(z)) << e.toStdString();
  }
  EXPECT_EQ(finde(QStringLiteral("anhang-grund")), nullptr);
  // The keyboard starts on the first entry; Tab reaches the others that act.
  const auto fokus = [&] { return h.window()->focusWidget() ? h.window()->focusWidget()->objectName() : QString(); };
  EXPECT_EQ(fokus(), QStringLiteral("plus-attach"));
  drueckeTaste(Qt::Key_Tab);
  EXPECT_EQ(fokus(), QStringLiteral("plus-attachOnce"));
  drueckeTaste(Qt::Key_Tab);
  EXPECT_EQ(fokus(), QStringLiteral("plus-pollNew"));
  klicke(finde(QStringLiteral("plus-pollNew")));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("umfrage-dialog")) != nullptr; }));
  EXPECT_EQ(finde(QStringLiteral("plus-menue")), nullptr);
  h.routen().nimmAlle();
  // Without a file picker both attachment entries are inactive and the menu gives the reason,
  // which was absent the first time. The menu has to be opened again to show the change.
  st.auswahlFehlt = true;
  QCoreApplication::processEvents();
  klicke(finde(QStringLiteral("plus")));
  pruefeSicht(QStringLiteral("plus menu without a file picker"));
  EXPECT_FALSE(finde<Bedienbar>(QStringLiteral("plus-attach"))->aktiv());
  EXPECT_FALSE(finde<Bedienbar>(QStringLiteral("plus-attachOnce"))->aktiv());
  EXPECT_EQ(textVon(QStringLiteral("anhang-grund")), en(QStringLiteral("attachNoPicker")));
  // While an upload runs the plus button does nothing.
  h.routen().nimmAlle();
  st.anhangLaeuft_ = QStringLiteral("x");
  st.melde();
  EXPECT_FALSE(finde<Bedienbar>(QStringLiteral("plus"))->aktiv());
}

// --- mentions ---

TEST_F(GespraechTest, MentionBarOnlyInGroupsWithoutOneself) {
  const QString gruppe = QStringLiteral("g:1");
  const QString q = QStringLiteral("QRSTAAAABBBB1234");
  st.gruppen << GGruppe{gruppe, QStringLiteral("Crew"), true, st.eigene, {st.eigene, q, kB}};
  Home& h = oeffne(kA);
  schreibe(QStringLiteral("@"));
  EXPECT_EQ(finde(QStringLiteral("erwaehnungsleiste")), nullptr);  // one-to-one
  // The input is emptied before the chat is switched, so the @ typed next starts a fresh mention
  // in the group.
  setzeEingabe(h, QString());
  h.chatId = gruppe;
  h.baue();
  schreibe(QStringLiteral("@"));
  EXPECT_NE(finde(QStringLiteral("erwaehne-@QRST…1234")), nullptr);
  EXPECT_NE(finde(QStringLiteral("erwaehne-@") + data::shortId(kB)), nullptr);
  EXPECT_EQ(finde(QStringLiteral("erwaehne-@EIGENE")), nullptr);
  schreibe(QStringLiteral("qr"));
  EXPECT_EQ(finde(QStringLiteral("erwaehne-@") + data::shortId(kB)), nullptr);
  tippe(QStringLiteral("erwaehne-@QRST…1234"));
  EXPECT_EQ(h.eingabe->toPlainText(), QStringLiteral("@QRST…1234 "));
  EXPECT_EQ(finde(QStringLiteral("erwaehnungsleiste")), nullptr);
}

// --- polls ---

// Polls in the chat with A: u1 asks "Lunch?" (one choice), u2 "Days?" (several); each further
// message is one that holds no poll.
void legeUmfragenAn(StandbildGespraech& st, bool u2Eigen, const QStringList& weitere = {}) {
  QList<GNachricht> umfragen{nachricht(QStringLiteral("u1"), QStringLiteral("U"), false),
                             nachricht(QStringLiteral("u2"), QStringLiteral("M"), u2Eigen)};
  for (const QString& id : weitere) umfragen << nachricht(id, QStringLiteral("kaputt"), false);
  for (GNachricht& u : umfragen) u.art = GNachricht::Art::umfrage;
  st.verlauf.insert(kA, umfragen);
  st.umfrageInhalte.insert(
      QStringLiteral("U"),
      GUmfrage{QStringLiteral("Lunch?"), {QStringLiteral("Pizza"), QStringLiteral("Soup")}, false});
  st.umfrageInhalte.insert(
      QStringLiteral("M"),
      GUmfrage{QStringLiteral("Days?"), {QStringLiteral("Mo"), QStringLiteral("Tu"), QStringLiteral("We")}, true});
}

TEST_F(GespraechTest, PollBubbleCountsAndVotes) {
  legeUmfragenAn(st, true, {QStringLiteral("u3")});
  st.stimmen_.insert(QStringLiteral("u1"), {{kA, {1}}, {st.eigene, {0}}});
  st.stimmen_.insert(QStringLiteral("u2"), {{kA, {0, 2}}, {kB, {0}}, {st.eigene, {0, 7}}});
  oeffne();
  QWidget* eins = zeile(QStringLiteral("u1"));
  EXPECT_EQ(textVon(QStringLiteral("umfrage-frage"), eins), QStringLiteral("Lunch?"));
  EXPECT_EQ(textVon(QStringLiteral("umfrage-art"), eins), en(QStringLiteral("pollSingle")));
  EXPECT_NE(finde(QStringLiteral("wahl-u1-0-an"), eins), nullptr);
  EXPECT_NE(finde(QStringLiteral("wahl-u1-1-aus"), eins), nullptr);
  EXPECT_EQ(finde(QStringLiteral("option-1"), eins)->accessibleName(), QStringLiteral("Soup, 1"));
  // A second option moves the single vote; the chosen one withdraws it.
  test::klicke(finde<Bedienbar>(QStringLiteral("option-1"), eins));
  // The own vote in the state is still option 0 at this point, since the tap before it was logged
  // but not entered. This tap therefore meets the chosen option and sends an empty vote.
  test::klicke(finde<Bedienbar>(QStringLiteral("option-0"), eins));
  QCoreApplication::processEvents();
  EXPECT_TRUE(st.aufrufe.contains(QStringLiteral("stimme|%1|u1|1").arg(kA)));
  EXPECT_TRUE(st.aufrufe.contains(QStringLiteral("stimme|%1|u1|").arg(kA)));
  QWidget* mehr = zeile(QStringLiteral("u2"));
  EXPECT_EQ(textVon(QStringLiteral("umfrage-art"), mehr), en(QStringLiteral("pollMulti")));
  auto* option0 = finde(QStringLiteral("option-0"), mehr);
  // Option 0 was chosen by A, by B and by oneself, which makes 3. The bar is full: the share is
  // not taken from all four counted choices, which would give 0.75.
  EXPECT_EQ(option0->accessibleName(), QStringLiteral("Mo, 3"));
  EXPECT_DOUBLE_EQ(finde(QStringLiteral("umfrage-balken"), option0)->property("anteil").toDouble(), 1.0);
  test::klicke(finde<Bedienbar>(QStringLiteral("option-1"), mehr));
  QCoreApplication::processEvents();
  // The tapped option is appended to the present vote. The number 7, which this poll has no option
  // for, is not counted on screen but is sent along unchanged.
  EXPECT_TRUE(st.aufrufe.contains(QStringLiteral("stimme|%1|u2|0,7,1").arg(kA)));
  EXPECT_EQ(finde(QStringLiteral("umfrage-frage"), zeile(QStringLiteral("u3"))), nullptr);
}

// A vote by key keeps the focus on the option voted for when the poll's row is made anew with
// the new count, in a single and a multiple choice poll.
TEST_F(GespraechTest, VotingByKeyKeepsTheFocusOnTheOption) {
  legeUmfragenAn(st, false);
  Home& h = oeffne();
  QApplication::setActiveWindow(&h);
  ASSERT_TRUE(warteBis([&] { return h.isActiveWindow(); }));
  struct Fall {
    const char* zeile;
    const char* ziel;
    // Enters the vote in the state as if it had been accepted. The key press alone changes no
    // count here, so the test does this itself before it notifies.
    std::function<void()> landet;
  };
  const Fall faelle[] = {
      {"u1", "option-1",
       [this] {
         st.stimmen_.insert(QStringLiteral("u1"), {{st.eigene, {1}}});
       }},
      {"u2", "option-2",
       [this] {
         st.stimmen_.insert(QStringLiteral("u2"), {{st.eigene, {2}}});
       }},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.zeile);
    QWidget* ziel = finde(QString::fromLatin1(f.ziel), zeile(QString::fromLatin1(f.zeile)));
    ASSERT_NE(ziel, nullptr);
    test::zeigeIn(ziel);
    ziel->setFocus(Qt::TabFocusReason);
    drueckeTaste(Qt::Key_Space);
    // The vote lands and the row shows the new count.
    f.landet();
    st.melde();
    QCoreApplication::processEvents();
    QWidget* neu = finde(QString::fromLatin1(f.ziel), zeile(QString::fromLatin1(f.zeile)));
    ASSERT_NE(neu, nullptr);
    // If the old widget were still in use, the focus would have stayed by itself and the test
    // would prove nothing.
    ASSERT_NE(neu, ziel) << "the row was not made anew";
    // The old row is deleted here, after the pointers were compared, so a reused address cannot
    // confuse that check. The focus is read afterwards, because it must also outlast the deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(h.window()->focusWidget(), neu) << test::namenVon({h.window()->focusWidget()}).join(u',').toStdString();
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(neu)->state().focused);
  }
}

// The poll dialog's fields are the kit's field, outlined in the line colour and in the accent
// while focused; its title keeps its case, as every dialog's does.
TEST_F(GespraechTest, PollDialogFieldsAreTheKitsFieldAndItsTitleKeepsItsCase) {
  Home& h = oeffne();
  starteAufgabe("poll", [&h, this] { return legeUmfrageAn(h, st, kA); });
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("umfrage-dialog")) != nullptr; }));
  h.activateWindow();
  ASSERT_TRUE(warteBis([&] { return h.isActiveWindow(); }));
  auto* titel = finde<TextAnsicht>(QStringLiteral("dialog-titel"), finde(QStringLiteral("umfrage-dialog")));
  ASSERT_NE(titel, nullptr);
  // The question, each option and "+ Option" are named for a screen reader.
  EXPECT_EQ(test::namenloseFelder(&h), QStringList());
  EXPECT_EQ(QAccessible::queryAccessibleInterface(finde(QStringLiteral("umfrage-dazu")))->text(QAccessible::Name),
            QStringLiteral("+ ") + en(QStringLiteral("pollOption")));
  // The title may wrap, so its lines are joined with blanks before the comparison, which is
  // sensitive to case.
  EXPECT_EQ(titel->zeilen(titel->width()).join(u' '), en(QStringLiteral("pollNew")));
  // The dialog opens with the keys in its question; a field the focus left shows the line again.
  QLineEdit* vorige = nullptr;
  for (const char* name : {"umfrage-frage-feld", "umfrage-option-0", "umfrage-option-1"}) {
    SCOPED_TRACE(name);
    auto* f = finde<QLineEdit>(QString::fromLatin1(name));
    // The question already has the focus when the loop reaches it and the option fields do not, so
    // the colour expected before setting the focus depends on the field.
    EXPECT_EQ(test::keinKitFeld(f, f->hasFocus() ? h.p().accent : h.p().line), QString());
    f->setFocus();
    QCoreApplication::processEvents();
    EXPECT_EQ(test::keinKitFeld(f, h.p().accent), QString());
    if (vorige) {
      EXPECT_EQ(test::keinKitFeld(vorige, h.p().line), QString()) << "the field the focus left";
    }
    vorige = f;
  }
}

TEST_F(GespraechTest, PollDialogAddsFieldsChecksAndKeepsInputOnRefusal) {
  Home& h = oeffne();
  starteAufgabe("poll", [&h, this] { return legeUmfrageAn(h, st, kA); });
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("umfrage-dialog")) != nullptr; }));
  const auto feld = [this](const QString& name) { return finde<QLineEdit>(name); };
  EXPECT_NE(feld(QStringLiteral("umfrage-option-1")), nullptr);
  EXPECT_EQ(feld(QStringLiteral("umfrage-option-2")), nullptr);
  // The check box stands beside its label, on the label's line, before and after a tap.
  for (const char* schritt : {"off", "on", "off again"}) {
    SCOPED_TRACE(schritt);
    // The comparison goes through a string view to compare the characters; two plain pointers
    // would compare addresses. The first pass checks the untouched state, and the two taps after
    // it leave the box off again.
    if (std::string_view(schritt) != "off") klicke(finde(QStringLiteral("umfrage-mehrere")));
    QWidget* wahl = finde(QStringLiteral("umfrage-mehrere"));
    ASSERT_NE(wahl, nullptr);
    bausteine::WahlZeichen* kasten = nullptr;
    // Takes the box that sits directly in the layout of the row; one nested deeper has no index
    // there and is passed over.
    for (auto* k : wahl->findChildren<bausteine::WahlZeichen*>())
      if (wahl->layout()->indexOf(k) >= 0) kasten = k;
    auto* label = finde<TextAnsicht>(QStringLiteral("umfrage-mehrere-text"));
    ASSERT_TRUE(kasten && label);
    // Brings the layout up to date first, so the positions measured below are not those from
    // before the tap.
    wahl->layout()->activate();
    const int kastenMitte = kasten->mapTo(wahl, kasten->rect().center()).y();
    // The middle is computed from the height the text needs and not from the label's own height,
    // which the layout may have stretched.
    const int zeilenMitte = label->mapTo(wahl, QPoint()).y() + label->heightForWidth(label->width()) / 2;
    EXPECT_NEAR(kastenMitte, zeilenMitte, 3);
    EXPECT_LT(wahl->height(), 48);
  }
  pruefeSicht(QStringLiteral("poll dialog"));
  // The dialog starts with two options, so eight more make ten, numbered 0 to 9. At ten the button
  // for adding goes away.
  for (int i = 0; i < 8; ++i) tippe(QStringLiteral("umfrage-dazu"));
  EXPECT_NE(feld(QStringLiteral("umfrage-option-9")), nullptr);
  EXPECT_EQ(finde(QStringLiteral("umfrage-dazu")), nullptr);
  // A question of blanks: refused, the dialog stays.
  feld(QStringLiteral("umfrage-frage-feld"))->setText(QStringLiteral("   "));
  feld(QStringLiteral("umfrage-option-0"))->setText(QStringLiteral("A"));
  feld(QStringLiteral("umfrage-option-2"))->setText(QStringLiteral("B"));
  tippe(QStringLiteral("ja"));
  EXPECT_EQ(textVon(QStringLiteral("umfrage-fehler")), en(QStringLiteral("pollInvalid")));
  // Near the limits in a non-Latin script: over 4096 bytes, kept open with the input.
  const QString lang = QString(120, QChar(0x4E2D));
  // The character takes three bytes in UTF-8: 300 * 3 = 900 for the question and 10 * 120 * 3 =
  // 3600 for the options, 4500 in all. The limit is thus one of bytes, which a count of
  // characters, 1500 here, would not show.
  feld(QStringLiteral("umfrage-frage-feld"))->setText(QString(300, QChar(0x4E2D)));
  for (int i = 0; i < 10; ++i) feld(QStringLiteral("umfrage-option-%1").arg(i))->setText(lang);
  tippe(QStringLiteral("ja"));
  EXPECT_EQ(textVon(QStringLiteral("umfrage-fehler")), en(QStringLiteral("pollTooLong")));
  EXPECT_NE(finde(QStringLiteral("umfrage-dialog")), nullptr);
  EXPECT_EQ(feld(QStringLiteral("umfrage-option-3"))->text(), lang);
  EXPECT_FALSE(st.aufrufe.join(u' ').contains(QStringLiteral("sendeUmfrage")));
  // Blank fields are left out; multiple answers on.
  feld(QStringLiteral("umfrage-frage-feld"))->setText(QStringLiteral(" Lunch? "));
  for (int i = 0; i < 10; ++i) feld(QStringLiteral("umfrage-option-%1").arg(i))->setText(QString());
  feld(QStringLiteral("umfrage-option-0"))->setText(QStringLiteral("Pizza"));
  // Option 1 stays empty between two filled ones. The sent list closes the gap and trims the
  // blanks, giving "Pizza,Soup", and the final 1 stands for several answers.
  feld(QStringLiteral("umfrage-option-2"))->setText(QStringLiteral(" Soup"));
  tippe(QStringLiteral("umfrage-mehrere"));
  tippe(QStringLiteral("ja"));
  ASSERT_TRUE(warteBis([&] { return st.aufrufe.join(u' ').contains(QStringLiteral("sendeUmfrage")); }));
  EXPECT_TRUE(st.aufrufe.contains(QStringLiteral("sendeUmfrage|%1|Lunch?|Pizza,Soup|1").arg(kA)));
}

// The poll dialog opens with the keys in the question; Tab goes down its fields and controls in
// reading order, an option added later included, and Shift+Tab back up.
TEST_F(GespraechTest, PollDialogTakesTheKeysInReadingOrder) {
  bewegung::setzeAus(false);
  Home& h = oeffne();
  starteAufgabe("poll", [&h, this] { return legeUmfrageAn(h, st, kA); });
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("umfrage-dialog")) != nullptr; }));
  QCoreApplication::processEvents();
  auto* frage = finde<QLineEdit>(QStringLiteral("umfrage-frage-feld"));
  ASSERT_NE(frage, nullptr);
  EXPECT_EQ(QApplication::focusWidget(), frage);
  QWidget* ziel = h.window()->focusWidget();
  QTest::keyClicks(ziel ? ziel : &h, QStringLiteral("Lunch?"));
  EXPECT_EQ(frage->text(), QStringLiteral("Lunch?"));
  // The round starts at the question and ends when it comes back there, which is why the question
  // stands last and not first.
  QStringList vor{QStringLiteral("umfrage-option-0"),
                  QStringLiteral("umfrage-option-1"),
                  QStringLiteral("umfrage-dazu"),
                  QStringLiteral("umfrage-mehrere"),
                  QStringLiteral("nein"),
                  QStringLiteral("ja"),
                  QStringLiteral("umfrage-frage-feld")};
  const auto rueckwaerts = [](const QStringList& runde) {
    // Reverses everything but the last name and then puts that one back at the end, since a round
    // in either direction ends where it began: a, b, start becomes b, a, start. The list must not
    // be empty.
    QStringList r(runde.rbegin() + 1, runde.rend());
    r << runde.back();
    return r;
  };
  EXPECT_EQ(test::namenVon(test::tabRunde(&h)), vor);
  EXPECT_EQ(test::namenVon(test::tabRunde(&h, false)), rueckwaerts(vor));
  klicke(finde(QStringLiteral("umfrage-dazu")));
  ASSERT_NE(finde(QStringLiteral("umfrage-option-2")), nullptr);
  QCoreApplication::processEvents();
  // The tap on the button took the focus away from the question. It is set back because the
  // expected rounds begin and end there.
  frage->setFocus(Qt::OtherFocusReason);
  // The new option belongs after the first two and before the button, so it goes in at index 2,
  // even though its widget was made later than the controls below it.
  vor.insert(2, QStringLiteral("umfrage-option-2"));
  EXPECT_EQ(test::namenVon(test::tabRunde(&h)), vor);
  EXPECT_EQ(test::namenVon(test::tabRunde(&h, false)), rueckwaerts(vor));
}

}  // namespace
}  // namespace kelto::gespraech
