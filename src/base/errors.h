#pragma once

#include <QString>

#include <exception>
#include <string>

namespace kelto {

// Root of every failure the program raises: a stable kind name and a German message.
// The text form is "Name: message" (the name alone for an empty message); tests compare it.
class KeltoException : public std::exception {
 public:
  KeltoException(QString name, QString message);

  const QString& name() const noexcept { return _name; }
  const QString& message() const noexcept { return _message; }
  // A failure kind without a message prints its name alone.
  QString text() const { return _message.isEmpty() ? _name : _name + QStringLiteral(": ") + _message; }
  const char* what() const noexcept override { return _what.c_str(); }

 private:
  QString _name;
  QString _message;
  std::string _what;
};

// Declares a failure kind `Name` deriving from `Base`, whose kind name is "Name".
#define KELTO_FAILURE_KIND(Name, Base)                                                  \
  class Name : public Base {                                                            \
   public:                                                                              \
    explicit Name(QString message) : Base(QStringLiteral(#Name), std::move(message)) {} \
                                                                                        \
   protected:                                                                           \
    Name(QString kind, QString message) : Base(std::move(kind), std::move(message)) {}  \
  }

// Programmer errors: a caller broke a contract. Outside input is rejected with the
// failure kind of its own subsystem instead.
KELTO_FAILURE_KIND(ArgumentError, KeltoException);  // an argument out of its domain
KELTO_FAILURE_KIND(StateError, KeltoException);     // an operation at the wrong time
KELTO_FAILURE_KIND(TypeError, KeltoException);      // a value of the wrong type (JSON)
KELTO_FAILURE_KIND(FormatError, KeltoException);    // malformed text or bytes

// "name: reason" for argument errors, which name their argument.
ArgumentError argumentError(const char* argument, const QString& reason);

}  // namespace kelto
