// The floor of the start-up benchmark: an empty Qt widget program that shows one window of the
// program's size.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication anwendung(argc, argv);
  QWidget fenster;
  fenster.resize(420, 640);
  fenster.show();
  return QApplication::exec();
}
