#include "host/dateien_kanal.h"

#include "support/run_task.h"

#include <QFile>
#include <QTemporaryDir>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::runTask;

const QString kDateienKanal = QStringLiteral("kelto/dateien");

struct ZeugeOeffner final : host::Oeffner {
  bool mitStandard(const QString& pfad) override {
    standard.push_back(pfad);
    return true;
  }
  bool alsText(const QString& pfad) override {
    text.push_back(pfad);
    return true;
  }
  QStringList standard;
  QStringList text;
};

class DateienKanal : public ::testing::Test {
 protected:
  void SetUp() override {
    host::DateienHost host;
    host.oeffner = &oeffner;
    host.waehle = [this]() -> QCoro::Task<std::optional<QString>> {
      std::optional<QString> kopie = gewaehlt;
      co_return kopie;
    };
    host.hinweis = [this](const QString& art) { hinweise.push_back(art); };
    host::registriereDateien(kanaele, host);
  }

  QString lege(const QString& name, const QByteArray& inhalt) {
    const QString pfad = ordner.path() + QLatin1Char('/') + name;
    QFile f(pfad);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(inhalt);
    return pfad;
  }

  QVariant oeffne(const QString& pfad, const QString& name, bool alsText) {
    return runTask(kanaele.call(
        kDateienKanal, QStringLiteral("oeffne"),
        QVariantMap{
            {QStringLiteral("pfad"), pfad}, {QStringLiteral("name"), name}, {QStringLiteral("alsText"), alsText}}));
  }

  QTemporaryDir ordner;
  ChannelRegistry kanaele;
  ZeugeOeffner oeffner;
  std::optional<QString> gewaehlt;
  QStringList hinweise;
};

QByteArray elfKopf(bool appImage) {
  QByteArray k(
      "\x7f"
      "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x3e\x00",
      20);
  if (appImage) k.replace(8, 3, QByteArray("AI\x02", 3));
  return k + QByteArray(200, '\0');
}

TEST_F(DateienKanal, FilesThatCouldRunCodeAreNeverHandedOnWhateverTheirName) {
  struct Fall {
    const char* was;
    QByteArray inhalt;
    const char* name;
  };
  const std::vector<Fall> faelle = {
      {"ELF executable", elfKopf(false), "urlaub.jpg"},
      {"AppImage", elfKopf(true), "urlaub.jpg"},
      {"shell script", "#!/bin/sh\nrm -rf \"$HOME\"\n", "notiz.txt"},
      {"python script", "#!/usr/bin/env python3\nprint(1)\n", "notiz.txt"},
      {"desktop entry", "[Desktop Entry]\nType=Application\nName=x\nExec=xterm\n", "bild.png"},
      {"Windows executable",
       QByteArray("MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff", 14) + QByteArray(100, '\0'), "brief.pdf"},
      {"script by its shown name", "echo hallo\n", "los.sh"},
      {"desktop entry by its shown name", "hallo\n", "start.desktop"},
      {"ELF executable received as a document", elfKopf(false), "notes.pdf"},
      {"desktop entry received as a document", "[Desktop Entry]\nType=Application\nName=x\nExec=xterm\n", "notes.pdf"},
  };
  int n = 0;
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.was);
    const QString pfad = lege(QStringLiteral("datei-%1").arg(n++), f.inhalt);
    hinweise.clear();
    // Handled (so no "no program" message follows), not opened, and the user told why.
    EXPECT_EQ(oeffne(pfad, QString::fromLatin1(f.name), false), QVariant(true));
    EXPECT_EQ(oeffne(pfad, QString::fromLatin1(f.name), true), QVariant(true));
    EXPECT_EQ(hinweise.size(), 2);
    EXPECT_TRUE(oeffner.standard.isEmpty());
    EXPECT_TRUE(oeffner.text.isEmpty());
  }
}

TEST_F(DateienKanal, HarmlessFilesOpenWithTheirProgramOrAsText) {
  const QString notiz = lege(QStringLiteral("klar-1"), "Einkauf: Brot\n");
  const QString seite = lege(QStringLiteral("klar-2"), "<html><body>hallo</body></html>\n");
  EXPECT_EQ(oeffne(notiz, QStringLiteral("notiz.txt"), false), QVariant(true));
  EXPECT_EQ(oeffne(seite, QStringLiteral("seite.html"), true), QVariant(true));
  EXPECT_EQ(oeffner.standard, QStringList{notiz});
  EXPECT_EQ(oeffner.text, QStringList{seite});
  EXPECT_TRUE(hinweise.isEmpty());
  // A missing file is a platform error, which the application reads as "not opened".
  EXPECT_THROW(oeffne(ordner.path() + QStringLiteral("/fehlt"), QStringLiteral("a.txt"), false), ChannelException);
}

TEST_F(DateienKanal, PickingAnswersTheFileOrNothingAndSavingIsNotServed) {
  EXPECT_FALSE(runTask(kanaele.call(kDateienKanal, QStringLiteral("waehlen"))).isValid());
  gewaehlt = lege(QStringLiteral("brief.pdf"), "%PDF-1.4\n");
  const QVariantMap d = runTask(kanaele.call(kDateienKanal, QStringLiteral("waehlen"))).toMap();
  EXPECT_EQ(d.value(QStringLiteral("pfad")).toString(), *gewaehlt);
  EXPECT_EQ(d.value(QStringLiteral("name")).toString(), QStringLiteral("brief.pdf"));
  EXPECT_EQ(d.value(QStringLiteral("groesse")).toLongLong(), 9);
  EXPECT_THROW(runTask(kanaele.call(kDateienKanal, QStringLiteral("speichern"),
                                    QVariantMap{{QStringLiteral("pfad"), *gewaehlt},
                                                {QStringLiteral("name"), QStringLiteral("b.pdf")}})),
               MissingPluginException);
}

}  // namespace
}  // namespace kelto
