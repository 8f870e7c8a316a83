#include "base/qrnexception.h"

#include <ctime>
#include <ostream>
#include <sstream>

#include "base/qrntrace.h"
#include "platform/qrnplatform.h"

QRNString qrn_ctime(int64_t time) {
  std::tm tm{};
  qrnplatform::utcBreakDown(time, tm);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y\n", &tm);
  return QRNString(text, n);
}

QRNException::QRNException(const char* file, int line, int error, QRNString message)
    : file_(file != nullptr ? file : ""),
      line_(line),
      error_(error),
      message_(std::move(message)),
      time_(static_cast<int64_t>(std::time(nullptr))) {}

bool QRNException::isKindOf(std::string_view className) const {
  return className == "QRNException";
}

QRNString QRNException::getClassName() const { return "QRNException"; }

std::ostream& QRNException::display(std::ostream& out) const {
  out << "EXCEPTION  " << getClassName() << "\n"
      << "WHAT       " << error_ << "\n"
      << "WHERE      " << file_ << " [" << line_ << "]\n"
      << "WHEN       " << qrn_ctime(time_);
  if (!message_.empty()) out << "WHY        " << message_ << "\n";
  out.flush();
  return out;
}

void QRNException::trace(const char* file, int line, int component, QRNTrace* trace) const {
  if (trace == nullptr || !trace->isEnabled(QRNTrace::kLevelError)) return;
  std::ostringstream report;
  display(report);
  trace->write(file, line, component, QRNTrace::kLevelError, report.str());
}

void QRNException::trace(int component, QRNTrace* trace) const {
  this->trace(nullptr, 0, component, trace);
}

void QRNException::traceSummary(int component, QRNTrace* trace) const {
  if (trace == nullptr || !trace->isEnabled(QRNTrace::kLevelError)) return;
  std::ostringstream text;
  text << getClassName() << "(" << error_ << "), in " << file_ << "[" << line_ << "]";
  if (!message_.empty()) text << ":  " << message_;
  trace->write(nullptr, 0, component, QRNTrace::kLevelError, text.str());
}

const char* QRNException::what() const noexcept {
  try {
    if (what_.empty()) {
      what_ = getClassName() + " " + std::to_string(error_);
      if (!message_.empty()) what_ += ": " + message_;
    }
    return what_.c_str();
  } catch (...) {
    return "QRNException";
  }
}

bool QRNASNException::isKindOf(std::string_view className) const {
  return className == "QRNASNException" || QRNException::isKindOf(className);
}
QRNString QRNASNException::getClassName() const { return "QRNASNException"; }

bool QRNKRYException::isKindOf(std::string_view className) const {
  return className == "QRNKRYException" || QRNException::isKindOf(className);
}
QRNString QRNKRYException::getClassName() const { return "QRNKRYException"; }
