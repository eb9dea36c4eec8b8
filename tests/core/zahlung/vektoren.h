#pragma once

#include <QString>
#include <QStringList>

namespace kelto::test {

// Tab-separated rows of a vector file, without comment lines.
QList<QStringList> tabZeilen(const QString& relative);
// "\xNN" written in a vector file stands for the single character NN.
QString entschluesselEscapes(const QString& text);

}  // namespace kelto::test
