/*
 * Checks the helpers for opening, saving and picking files and for voice recordings, which reach
 * the platform through a channel registry. Each test chooses the native side by registering a
 * handler on the file channel or leaving the registry empty, which shows both the forwarded
 * arguments and the fallback used when nobody answers.
 */
#include "app_state/dienste.h"
#include "core/anhang/ruhe_datei.h"
#include "support/run_task.h"

#include <QFile>
#include <QTemporaryDir>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::runTask;

TEST(AppDateien, ActiveContentByTheLastExtension) {
  // Only what follows the last dot counts, in any letter case: "a.html.txt" is judged as "txt",
  // ".svg" as "svg", and a name with nothing after its dot or with no dot is not active.
  const std::vector<std::pair<const char*, bool>> faelle = {
      {"seite.HTML", true}, {".svg", true},  {"bild.jpg", false},
      {"ende.", false},     {"ohne", false}, {"a.html.txt", false},
  };
  for (const auto& [name, aktiv] : faelle) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Dateien::aktiverInhalt(QString::fromLatin1(name)), aktiv);
  }
}

TEST(AppDateien, OpeningAsksForPlainTextWhenPathOrNameIsActive) {
  ChannelRegistry kanaele;
  QVariantMap gesehen;
  kanaele.setHandler(QString::fromLatin1(Dateien::kKanal),
                     [&gesehen](QString, QVariant argument) -> QCoro::Task<QVariant> {
                       // Overwritten by every call, so each check below sees the arguments of the
                       // `oeffne` just before it.
                       gesehen = argument.toMap();
                       co_return QVariant(true);
                     });
  EXPECT_TRUE(runTask(Dateien::oeffne(kanaele, QStringLiteral("/t/a.htm"), QStringLiteral("a.htm"))));
  EXPECT_TRUE(gesehen.value(QStringLiteral("alsText")).toBool());
  // The name looks harmless but the file on disk is an SVG; the path alone must be enough to ask
  // for plain text.
  EXPECT_TRUE(runTask(Dateien::oeffne(kanaele, QStringLiteral("/t/klar-1.svg"), QStringLiteral("foto.jpg"))));
  EXPECT_TRUE(gesehen.value(QStringLiteral("alsText")).toBool());
  EXPECT_TRUE(runTask(Dateien::oeffne(kanaele, QStringLiteral("/t/b.jpg"), QStringLiteral("b.jpg"))));
  EXPECT_FALSE(gesehen.value(QStringLiteral("alsText")).toBool());
}

TEST(AppDateien, WithoutANativeSaveACopyKeepsTheUsersFile) {
  QTemporaryDir basis;
  const QString quelle = basis.path() + QStringLiteral("/quelle");
  QFile q(quelle);
  ASSERT_TRUE(q.open(QIODevice::WriteOnly));
  q.write("neu");
  // Closing flushes QFile's buffer, so the copy made below finds the bytes on disk.
  q.close();
  const QString downloads = basis.path() + QStringLiteral("/Downloads");
  ChannelRegistry ohne;
  // The test never creates this folder, so the save has to make it before the copy can exist
  // there.
  const std::vector<Dateien::OrdnerQuelle> ordner = {[&] { return std::optional<QString>(downloads); }};
  const std::optional<QString> erst = runTask(Dateien::speichere(ohne, quelle, QStringLiteral("s.kelto"), ordner));
  EXPECT_EQ(erst, downloads + QStringLiteral("/s.kelto"));
  // The same name again must not overwrite: the number goes before the extension, giving "s
  // (2).kelto" beside "s.kelto".
  const std::optional<QString> zweit = runTask(Dateien::speichere(ohne, quelle, QStringLiteral("s.kelto"), ordner));
  EXPECT_EQ(zweit, downloads + QStringLiteral("/s (2).kelto"));
  EXPECT_TRUE(QFile::exists(*erst));

  // No download, documents or home folder: the application folder; none at all: an error.
  const QString app = basis.path() + QStringLiteral("/app");
  // Sources are tried in order and an empty answer passes to the next, so the third one decides
  // here.
  const std::vector<Dateien::OrdnerQuelle> rest = {[] { return std::optional<QString>(); },
                                                   [] { return std::optional<QString>(); },
                                                   [&] { return std::optional<QString>(app); }};
  EXPECT_EQ(Dateien::ablageOrdner(rest), app);
  EXPECT_THROW(Dateien::ablageOrdner({[] { return std::optional<QString>(); }}), DateiSystemFehler);

  // A native save that declines gives nothing.
  ChannelRegistry mit;
  mit.setHandler(QString::fromLatin1(Dateien::kKanal),
                 [](QString, QVariant) -> QCoro::Task<QVariant> { co_return QVariant(false); });
  // A handler that answers false is not the same as no handler: although `ordner` offers a folder,
  // the save does not fall back to copying.
  EXPECT_FALSE(runTask(Dateien::speichere(mit, quelle, QStringLiteral("s.kelto"), ordner)));
}

TEST(AppDateien, PickingAndVoiceWithoutNativeSides) {
  ChannelRegistry ohne;
  EXPECT_FALSE(runTask(Dateien::waehlen(ohne)));
  EXPECT_FALSE(runTask(Sprache::verfuegbar(ohne)));
  EXPECT_FALSE(runTask(Sprache::spiele(ohne, QStringLiteral("/x.m4a"))));
  // Starting a recording is the one call here that throws without a native side; the three above
  // report an empty or false result instead.
  EXPECT_THROW(runTask(Sprache::starte(ohne)), MissingPluginException);

  ChannelRegistry kanaele;
  kanaele.setHandler(QString::fromLatin1(Dateien::kKanal), [](QString, QVariant) -> QCoro::Task<QVariant> {
    QVariantMap antwort;
    antwort.insert(QStringLiteral("pfad"), QStringLiteral("/p/a.txt"));
    antwort.insert(QStringLiteral("name"), QStringLiteral("a.txt"));
    antwort.insert(QStringLiteral("groesse"), qint64(3));
    antwort.insert(QStringLiteral("zettel"), QString());
    co_return antwort;
  });
  const std::optional<GewaehlteDatei> d = runTask(Dateien::waehlen(kanaele));
  // Must be fatal, since the lines below dereference the optional.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, QStringLiteral("a.txt"));
  EXPECT_EQ(d->groesse, 3);
}

}  // namespace
}  // namespace kelto
