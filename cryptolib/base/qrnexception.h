// QRNException: the library's failure, carrying a library error number
// (qrnerrors.h), the throwing source file and line, a message and the time it
// was built. QRNASNException (DER coding) and QRNKRYException (keys and
// algorithms) are its kinds. Messages never carry secrets.
#ifndef QRN_CRYPTOLIB_QRNEXCEPTION_H
#define QRN_CRYPTOLIB_QRNEXCEPTION_H

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/qrnbuffer.h"

class QRNTrace;

// The library's time text: at most 31 characters, ending in a line feed.
QRNString qrn_ctime(int64_t time);

class QRNException : public std::exception {
 public:
  QRNException(const char* file, int line, int error, QRNString message = {});
  QRNException(const QRNException&) = default;
  QRNException& operator=(const QRNException&) = default;
  ~QRNException() override = default;

  virtual bool isKindOf(std::string_view className) const;
  virtual QRNString getClassName() const;
  // Multi-line report: class, error, where, when and (if any) the message.
  virtual std::ostream& display(std::ostream& out) const;
  // The report as one record of the trace, at the error level.
  virtual void trace(const char* file, int line, int component, QRNTrace* trace) const;
  virtual void trace(int component, QRNTrace* trace) const;
  // A one-line record: class, error, where and the message.
  virtual void traceSummary(int component, QRNTrace* trace) const;

  const QRNString& getFile() const { return file_; }
  int getLine() const { return line_; }
  int getError() const { return error_; }
  const QRNString& getMessage() const { return message_; }
  int64_t getTime() const { return time_; }

  const char* what() const noexcept override;

 private:
  QRNString file_;
  int line_;
  int error_;
  QRNString message_;
  int64_t time_;
  mutable QRNString what_;
};

class QRNASNException : public QRNException {
 public:
  using QRNException::QRNException;
  bool isKindOf(std::string_view className) const override;
  QRNString getClassName() const override;
};

class QRNKRYException : public QRNException {
 public:
  using QRNException::QRNException;
  bool isKindOf(std::string_view className) const override;
  QRNString getClassName() const override;
};

// Throws a library exception of the given kind at the caller's location.
#define QRN_THROW(Kind, error, message) throw Kind(__FILE__, __LINE__, (error), (message))

#endif
