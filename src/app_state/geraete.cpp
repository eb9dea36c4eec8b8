/*
 * Passes pairing, sign-out, the connection test and the radio state between the interface and the
 * services behind it. Calls that touch fields after a wait take a watch on _leben first and do
 * nothing more to the object once it has ended. The connection test also keeps testLaeuft and
 * testSchritte, which fill while it runs.
 */
#include "app_state/app_state.h"
#include "app_state/dienste.h"
#include "core/nah/funk_fehler.h"
#include "core/verbindungstest/verbindungstest.h"

namespace kelto {

QCoro::Task<QString> AppState::starteHinzufuegen() {
  const async::LivenessToken::Watch w = _leben.watch();
  QString code = co_await _core->starteHinzufuegen();
  if (_lebt(w)) notifyListeners();
  co_return code;
}

void AppState::beendeHinzufuegen() {
  _core->beendeHinzufuegen();
  notifyListeners();
}

QCoro::Task<bool> AppState::trittBei(QString code) {
  const async::LivenessToken::Watch w = _leben.watch();
  try {
    co_await _core->trittBei(std::move(code));
  } catch (const FormatError&) {
    // Only a code that cannot be read becomes false; other failures reach the caller.
    co_return false;
  }
  if (_lebt(w)) notifyListeners();
  co_return true;
}

void AppState::brichBeitrittAb() {
  _core->brichBeitrittAb();
  notifyListeners();
}

QCoro::Task<> AppState::meldeGeraetAb(int geraet) {
  const async::LivenessToken::Watch w = _leben.watch();
  co_await _core->meldeGeraetAb(geraet);
  if (_lebt(w)) notifyListeners();
}

QCoro::Task<> AppState::meldeAlleAnderenAb() {
  const async::LivenessToken::Watch w = _leben.watch();
  co_await _core->meldeAlleAnderenAb();
  if (_lebt(w)) notifyListeners();
}

QCoro::Task<> AppState::meldeDiesesGeraetAb() { co_await _core->meldeDiesesGeraetAb(); }

QCoro::Task<> AppState::setzeZurueck() {
  const async::LivenessToken::Watch w = _leben.watch();
  co_await _core->setzeZurueck();
  if (_lebt(w)) notifyListeners();
}

QCoro::Task<> AppState::verbindungPruefen() {
  if (testLaeuft) co_return;
  const async::LivenessToken::Watch w = _leben.watch();
  testLaeuft = true;
  testSchritte.clear();
  notifyListeners();
  std::exception_ptr fehlschlag;
  try {
    Verbindungstest test(_core->testUmgebung(), Verbindungstest::kSchrittGrenze);
    // The callback holds its own copy of the watch, since a step can be reported after this
    // object's life has ended.
    std::function<void(const Schritt&)> melde = [this, w](const Schritt& schritt) {
      if (!_lebt(w)) return;
      testSchritte.push_back(schritt);
      notifyListeners();
    };
    co_await test.lauf(std::move(melde));
  } catch (...) {
    fehlschlag = std::current_exception();
  }
  if (!_lebt(w)) co_return;
  // Cleared before the failure is thrown on; otherwise later calls would return at the first line.
  testLaeuft = false;
  notifyListeners();
  if (fehlschlag) std::rethrow_exception(fehlschlag);
}

QCoro::Task<bool> AppState::oeffneApp(QString paket) { return Fenster::oeffneApp(_kanaele, std::move(paket)); }

QCoro::Task<> AppState::pruefeFunk() {
  if (!nahfunk) co_return;
  const async::LivenessToken::Watch w = _leben.watch();
  std::optional<Funkzustand> zustand;
  try {
    // A FunkFehler leaves zustand empty, so the field is cleared and does not keep an outdated
    // state.
    zustand = co_await nahfunk->zustand();
  } catch (const FunkFehler&) {
  }
  if (!_lebt(w)) co_return;
  funkzustand = std::move(zustand);
  notifyListeners();
}

}  // namespace kelto
