// KeyCache: the library keys a token has converted from its private key
// objects, token and session objects alike, kept so that later operations
// with the same key reuse them.
//
// A fresh conversion costs a decryption of the protected record and a new
// OpenSSL key, which OpenSSL then sets up again at its first private
// operation (RSA blinding and Montgomery values); a kept key has all of
// that done. The price is that the plain keys stay in the process's memory
// for as long as they are kept; the token keeps them only while someone is
// logged in and empties the cache whenever the login ends.
//
// An entry belongs to an object handle and holds the protected record the
// key was converted from: a lookup whose object brings another record (the
// object was replaced, for example by another process's change taken in
// under the same handle) converts again and replaces the entry, so a kept
// key is never used for an object it was not made from. Keys are handed
// out as copies that share the OpenSSL key by reference count: an
// operation already started keeps its key when the entry is dropped.
// Freeing the last reference frees the OpenSSL key, which clears its
// private values.
//
// Safe for calls on several threads: it locks itself, and converts a key
// without its lock. A conversion is kept only when nothing emptied the
// cache and no stale entries were dropped since the caller, under its
// token's lock, took its epoch() — so a key converted while a login ended,
// or from an object that content taken in meanwhile replaced, is never kept.
//
// So an entry stands for its object as long as the token drops it whenever
// the object may change (forget, forgetStale, clear): kept() may then hand
// out the key of a handle without a look at the object. Handles are never
// given twice in a process, so a handle names one object for good.
#ifndef QRN_PKCS11DRIVER_KEYCACHE_H
#define QRN_PKCS11DRIVER_KEYCACHE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/qrnbuffer.h"
#include "kry/qrnkrykey.h"
#include "platform/qrnmutex.h"
#include "qrnp11/pkcs11.h"

namespace PKCS11Driver {

class Object;
class PrivateKeyObject;

class KeyCache {
 public:
  // The library key of the object: the kept one when it was converted from
  // the object's protected record, otherwise a fresh conversion, kept under
  // the object's handle in place of what was kept there. A conversion that
  // fails keeps nothing for the handle.
  // epoch: what epoch() answered when the caller decided to use the cache.
  QRNKRYKey keyOf(const PrivateKeyObject& object, uint64_t epoch);
  // The key kept under the handle, without a look at its object; nullopt
  // when none is kept.
  std::optional<QRNKRYKey> kept(CK_OBJECT_HANDLE handle) const;
  // Counts the times the cache was emptied or stale entries were dropped.
  uint64_t epoch() const;

  // Drops the entry of the handle; nothing when there is none.
  void forget(CK_OBJECT_HANDLE handle);
  // Keeps only the entries of session objects and those whose handle
  // current() still answers with a private key of the same protected
  // record (null: the object is gone).
  void forgetStale(const std::function<std::unique_ptr<Object>(CK_OBJECT_HANDLE)>& current);
  void clear();

  bool empty() const;
  size_t size() const;

 private:
  struct Entry {
    QRNBuffer protectedRecord;
    QRNKRYKey key;
    bool tokenObject;
  };
  mutable qrnplatform::Mutex mutex_;
  uint64_t epoch_ = 0;
  std::map<CK_OBJECT_HANDLE, Entry> entries_;
};

}  // namespace PKCS11Driver

#endif
