// Internal to the library: the two failures of a key database that both
// the store (qrndatastore.cpp) and its codec (qrndatastorecodec.cpp) raise,
// with the messages qrndatastore.h promises: the database's name (its file
// name or a description) and the cause, never a password.
#ifndef QRN_CRYPTOLIB_QRNDATASTOREERRORS_H
#define QRN_CRYPTOLIB_QRNDATASTOREERRORS_H

#include "base/qrnbuffer.h"

namespace qrnkdb {

// QRNException qrnerr::kDataStoreUnusable: "key database <name> unusable: <cause>".
[[noreturn]] void unusable(const QRNString& name, const QRNString& cause);
// QRNException qrnerr::kFailed: "key database <name>: <cause>".
[[noreturn]] void failed(const QRNString& name, const QRNString& cause);

}  // namespace qrnkdb

#endif
