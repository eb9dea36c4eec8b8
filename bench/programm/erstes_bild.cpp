// Linked into a program for the start-up benchmark: as soon as a window has had its first paint,
// the program writes "gemalt" on its standard output and ends. It hooks in when the
// application object is made, so the program's own code stays as it is.
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace kelto::bench {
namespace {

class ErstesBild final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* ziel, QEvent* ereignis) override {
    if (!_gemeldet && ereignis->type() == QEvent::Paint && ziel->isWidgetType() &&
        static_cast<QWidget*>(ziel)->isWindow()) {
      _gemeldet = true;
      // After the paint pass this event belongs to, children and the flush included.
      QTimer::singleShot(0, [] {
        std::fputs("gemalt\n", stdout);
        std::fflush(stdout);
        QCoreApplication::quit();
      });
    }
    return false;
  }

 private:
  bool _gemeldet = false;
};

}  // namespace
}  // namespace kelto::bench

namespace {
void meldeErstesBild() { qApp->installEventFilter(new kelto::bench::ErstesBild(qApp)); }
}  // namespace

Q_COREAPP_STARTUP_FUNCTION(meldeErstesBild)
