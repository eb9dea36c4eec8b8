/*
 * Checks the value records for contacts, messages and attachments, and the small helpers for
 * number groups, enum indices and time. The record tests build an object with telling values, call
 * copyWith and compare both the replaced and the untouched fields, so a field forgotten in the
 * copy shows up. The helper tests work mostly from tables or edge values. Only the fixed time and
 * one contact builder are shared, and neither is changed by a test.
 */
#include "base/errors.h"
#include "core/models/contact.h"
#include "core/models/enums.h"
#include "core/models/message.h"
#include "core/models/safety_number.h"
#include "core/models/zeit.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace kelto {
namespace {

// The last three digits, 456, lie below a millisecond, so any detour through milliseconds would
// break the comparisons with this time.
const Zeit kT0 = zeitAusMikros(1'700'000'000'123'456);

// verified and brauchtNeuereApp are true here but false by default, so a copy that fell back to
// the defaults would be noticed.
Contact kontaktMitFrist() {
  return Contact(QStringLiteral("adresse"), kT0, ContactState::incomingPending,
                 {.displayName = QStringLiteral("Ada"),
                  .verified = true,
                  .stumm = false,
                  .fristSekunden = 3600,
                  .brauchtNeuereApp = true});
}

// The lifetime has three cases: left out keeps 3600, an explicit null removes it, and a number
// replaces it.
TEST(Contact, CopyWithTellsOmittedFromExplicitNullLifetime) {
  const Contact alt = kontaktMitFrist();

  const Contact nurStumm = alt.copyWith({.stumm = true});
  EXPECT_TRUE(nurStumm.stumm());
  EXPECT_EQ(nurStumm.fristSekunden(), 3600);

  // In a plain optional of an optional, std::nullopt would empty the outer level and look the same
  // as a field left out. Whatever type the field has, these two must stay distinguishable.
  EXPECT_EQ(alt.copyWith({.fristSekunden = std::nullopt}).fristSekunden(), std::nullopt);
  EXPECT_EQ(alt.copyWith({.fristSekunden = 60}).fristSekunden(), 60);
  // An empty optional held in a typed value, as a caller passing on a stored lifetime would have
  // it, must also clear and not count as left out.
  EXPECT_EQ(alt.copyWith({.fristSekunden = std::optional<std::int64_t>()}).fristSekunden(), std::nullopt);

  // A null display name keeps the old one: it cannot be removed through copy-with.
  EXPECT_EQ(alt.copyWith({.displayName = std::nullopt}).displayName(), QStringLiteral("Ada"));
  EXPECT_EQ(alt.copyWith({.displayName = QStringLiteral("Bo")}).displayName(), QStringLiteral("Bo"));
}

// Replaces four fields and checks that the address, the time of adding, both flags set in the
// source and the lifetime come through unchanged.
TEST(Contact, CopyWithAlwaysCarriesIdentityAndFlagsItHasNoReplacementFor) {
  const Contact neu = kontaktMitFrist().copyWith(
      {.state = ContactState::active, .zeigtAnwesenheit = false, .angeheftet = true, .archiviert = true});
  EXPECT_EQ(neu.address(), QStringLiteral("adresse"));
  EXPECT_EQ(neu.addedAt(), kT0);
  EXPECT_TRUE(neu.verified());
  EXPECT_TRUE(neu.brauchtNeuereApp());
  EXPECT_EQ(neu.state(), ContactState::active);
  // This flag is true by default, so an explicit false must not be mistaken for a value left out.
  EXPECT_FALSE(neu.zeigtAnwesenheit());
  EXPECT_TRUE(neu.angeheftet());
  EXPECT_TRUE(neu.archiviert());
  EXPECT_EQ(neu.fristSekunden(), 3600);

  // Given only the required arguments, each flag is off except zeigtAnwesenheit, and there is
  // neither a display name nor a lifetime.
  const Contact standard(QStringLiteral("x"), kT0, ContactState::outgoingPending);
  EXPECT_EQ(standard.displayName(), std::nullopt);
  EXPECT_TRUE(standard.zeigtAnwesenheit());
  EXPECT_FALSE(standard.verified() || standard.angeheftet() || standard.archiviert() || standard.stumm() ||
               standard.brauchtNeuereApp());
  EXPECT_EQ(standard.fristSekunden(), std::nullopt);
}

TEST(Message, CopyWithChangesOnlyTheStatus) {
  // The five flags are all true and the three optional times differ by one microsecond each, so
  // both a dropped field and two swapped times would fail the checks below.
  const Message alt(QStringLiteral("m1"), QStringLiteral("chat"), QStringLiteral("ich"), QStringLiteral("hallo"),
                    MessageKind::umfrage, true, kT0, MessageStatus::sending,
                    {.ueberNaehe = true,
                     .schonBeimRelay = true,
                     .schonInDerNaehe = true,
                     .antwortAuf = QStringLiteral("m0"),
                     .bearbeitet = true,
                     .widerrufen = true,
                     .angeheftet = kT0 + std::chrono::microseconds(1),
                     .stern = kT0 + std::chrono::microseconds(2),
                     .faellig = kT0 + std::chrono::microseconds(3),
                     .frist = 30});
  const Message neu = alt.copyWith(MessageStatus::read);
  EXPECT_EQ(neu.status(), MessageStatus::read);
  // copyWith returns a new record; the source keeps its own status.
  EXPECT_EQ(alt.status(), MessageStatus::sending);
  EXPECT_EQ(neu.id(), QStringLiteral("m1"));
  EXPECT_EQ(neu.chatId(), QStringLiteral("chat"));
  EXPECT_EQ(neu.senderId(), QStringLiteral("ich"));
  EXPECT_EQ(neu.body(), QStringLiteral("hallo"));
  EXPECT_EQ(neu.kind(), MessageKind::umfrage);
  EXPECT_TRUE(neu.isMine());
  EXPECT_EQ(neu.sentAt(), kT0);
  EXPECT_TRUE(neu.ueberNaehe() && neu.schonBeimRelay() && neu.schonInDerNaehe() && neu.bearbeitet() &&
              neu.widerrufen());
  EXPECT_EQ(neu.antwortAuf(), QStringLiteral("m0"));
  // Microseconds survive: the record does not round to milliseconds.
  EXPECT_EQ(neu.angeheftet(), kT0 + std::chrono::microseconds(1));
  EXPECT_EQ(neu.stern(), kT0 + std::chrono::microseconds(2));
  EXPECT_EQ(neu.faellig(), kT0 + std::chrono::microseconds(3));
  EXPECT_EQ(neu.frist(), 30);
}

// copyWith takes the path first and the state second. A null path means "keep", so a path once set
// can be replaced but not removed this way.
TEST(AnhangEintrag, CopyWithReplacesButNeverClearsThePath) {
  const AnhangEintrag alt(QStringLiteral("m"), QStringLiteral("c"), QStringLiteral("s"), QStringLiteral("a.pdf"), 42,
                          AnhangZustand::laedt, QStringLiteral("/alt"), true);
  // Only the state changes, from laedt to da; the path, the size, the name and the einmal flag
  // must stay.
  const AnhangEintrag da = alt.copyWith(std::nullopt, AnhangZustand::da);
  EXPECT_EQ(da.zustand(), AnhangZustand::da);
  EXPECT_EQ(da.pfad(), QStringLiteral("/alt"));
  EXPECT_TRUE(da.einmal());
  EXPECT_EQ(da.groesse(), 42);
  EXPECT_EQ(da.name(), QStringLiteral("a.pdf"));

  const AnhangEintrag neu = alt.copyWith(QStringLiteral("/neu"), AnhangZustand::verbraucht);
  EXPECT_EQ(neu.pfad(), QStringLiteral("/neu"));
  EXPECT_EQ(neu.zustand(), AnhangZustand::verbraucht);
}

TEST(SafetyNumber, GroupsOfFive) {
  // A remainder forms a shorter last group: 7 digits give 5 and 2. An exact multiple leaves no
  // empty group at the end, and an empty value gives no groups at all, not one empty group.
  const struct {
    QString value;
    QStringList groups;
  } rows[] = {
      {QString(), {}},
      {QStringLiteral("1234567"), {QStringLiteral("12345"), QStringLiteral("67")}},
      {QStringLiteral("1234512345"), {QStringLiteral("12345"), QStringLiteral("12345")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.toStdString());
    EXPECT_EQ(SafetyNumber(row.value).groups(), row.groups);
  }
  const QStringList sechzig = SafetyNumber(QStringLiteral("0123456789").repeated(6)).groups();
  // 60 digits in fives make 12 groups.
  ASSERT_EQ(sechzig.size(), 12);
  for (const QString& g : sechzig) EXPECT_EQ(g.size(), 5);
  // Joining the groups gives back the input, so no digit is lost, repeated or moved.
  EXPECT_EQ(sechzig.join(QString()), QStringLiteral("0123456789").repeated(6));
}

// The indices are stored in the database and carried in backups.
TEST(Enums, IndexOrderAndTextFormAreFixed) {
  // The expected indices and texts are written out as literals. If they were derived from the
  // enums, reordering or renaming a value would shift both sides together and go unnoticed.
  const struct {
    int index;
    QString text;
    int erwartetIndex;
    const char* erwartetText;
  } rows[] = {
      {indexVon(ContactState::outgoingPending), enumText(ContactState::outgoingPending), 0,
       "ContactState.outgoingPending"},
      {indexVon(ContactState::incomingPending), enumText(ContactState::incomingPending), 1,
       "ContactState.incomingPending"},
      {indexVon(ContactState::active), enumText(ContactState::active), 2, "ContactState.active"},
      {indexVon(MessageKind::text), enumText(MessageKind::text), 0, "MessageKind.text"},
      {indexVon(MessageKind::anhang), enumText(MessageKind::anhang), 1, "MessageKind.anhang"},
      {indexVon(MessageKind::umfrage), enumText(MessageKind::umfrage), 2, "MessageKind.umfrage"},
      {indexVon(MessageKind::zahlung), enumText(MessageKind::zahlung), 3, "MessageKind.zahlung"},
      {indexVon(MessageKind::zahlungsbeleg), enumText(MessageKind::zahlungsbeleg), 4, "MessageKind.zahlungsbeleg"},
      {indexVon(MessageStatus::sending), enumText(MessageStatus::sending), 0, "MessageStatus.sending"},
      {indexVon(MessageStatus::sent), enumText(MessageStatus::sent), 1, "MessageStatus.sent"},
      {indexVon(MessageStatus::delivered), enumText(MessageStatus::delivered), 2, "MessageStatus.delivered"},
      {indexVon(MessageStatus::read), enumText(MessageStatus::read), 3, "MessageStatus.read"},
      {indexVon(MessageStatus::failed), enumText(MessageStatus::failed), 4, "MessageStatus.failed"},
      {indexVon(AnhangZustand::angekuendigt), enumText(AnhangZustand::angekuendigt), 0, "AnhangZustand.angekuendigt"},
      {indexVon(AnhangZustand::laedt), enumText(AnhangZustand::laedt), 1, "AnhangZustand.laedt"},
      {indexVon(AnhangZustand::da), enumText(AnhangZustand::da), 2, "AnhangZustand.da"},
      {indexVon(AnhangZustand::gescheitert), enumText(AnhangZustand::gescheitert), 3, "AnhangZustand.gescheitert"},
      {indexVon(AnhangZustand::weg), enumText(AnhangZustand::weg), 4, "AnhangZustand.weg"},
      {indexVon(AnhangZustand::verbraucht), enumText(AnhangZustand::verbraucht), 5, "AnhangZustand.verbraucht"},
      {indexVon(ConnectionState::disconnected), enumText(ConnectionState::disconnected), 0,
       "ConnectionState.disconnected"},
      {indexVon(ConnectionState::connecting), enumText(ConnectionState::connecting), 1, "ConnectionState.connecting"},
      {indexVon(ConnectionState::online), enumText(ConnectionState::online), 2, "ConnectionState.online"},
      {indexVon(ConnectionState::error), enumText(ConnectionState::error), 3, "ConnectionState.error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.erwartetText);
    EXPECT_EQ(row.text, QString::fromLatin1(row.erwartetText));
    EXPECT_EQ(row.index, row.erwartetIndex);
  }
  // AnhangZustand has the indices 0 to 5, so 5 is the last that converts. 6 and -1 give an empty
  // result, which keeps a number outside the range from becoming an enum value.
  EXPECT_EQ(ausIndex<AnhangZustand>(5), AnhangZustand::verbraucht);
  EXPECT_EQ(ausIndex<AnhangZustand>(6), std::nullopt);
  EXPECT_EQ(ausIndex<MessageStatus>(-1), std::nullopt);
  EXPECT_EQ(ausIndex<ContactState>(2), ContactState::active);
}

TEST(Zeit, MillisecondsRoundTowardMinusInfinity) {
  // 1999 microseconds are one full millisecond; the remaining 999 are dropped.
  EXPECT_EQ(millisVon(zeitAusMikros(1'999)), 1);
  // Plain integer division in C++ rounds toward zero and would give 0 here, putting a time just
  // before the epoch after it.
  EXPECT_EQ(millisVon(zeitAusMikros(-1)), -1);
  // An exact multiple must stay as it is: always subtracting one for negative values would give
  // -2.
  EXPECT_EQ(millisVon(zeitAusMikros(-1'000)), -1);
  EXPECT_EQ(zeitAusMillis(-5), zeitAusMikros(-5'000));
  // The largest allowed value still converts exactly, and one more throws instead of giving a
  // wrong time.
  EXPECT_EQ(zeitAusMillis(kGroessteMillis), zeitAusMikros(kGroessteMillis * 1000));
  EXPECT_THROW(zeitAusMillis(kGroessteMillis + 1), ArgumentError);
  // QDateTime holds whole milliseconds, so the 500 microseconds are lost on this way.
  EXPECT_EQ(alsDateTime(zeitAusMikros(1'500)).toMSecsSinceEpoch(), 1);
  EXPECT_EQ(zeitAus(QDateTime::fromMSecsSinceEpoch(7, QTimeZone::utc())), zeitAusMikros(7'000));
}

}  // namespace
}  // namespace kelto
