// The named curves and their pools of key shells (qrnkryeccurves.h). The
// shells are legacy EC_KEYs: the only OpenSSL key that signs with a
// private scalar set on its own and nothing else (ECDSA_do_sign), and
// whose group can be set once and kept across keys.
//
// Every signature looks its curve up and borrows and returns a shell, on
// as many threads as sign at once, so neither may wait on the others: the
// curves and the identifiers seen are lists that only grow, read without a
// lock (a new entry is complete before it is published), and each curve's
// pool is split into shards by thread, each with its own lock.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "qrnkryeccurves.h"

#include <openssl/ec.h>
#include <openssl/objects.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/qrnbuffer.h"
#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"
#include "platform/qrnmutex.h"
#include "qrnder.h"
#include "qrnkryopenssl.h"

namespace qrnkry {

using EcKeyPtr = QRNOsslPtr<EC_KEY, EC_KEY_free>;

namespace {

constexpr size_t kShards = 16;

// One shard of a curve's pool, on a cache line of its own.
struct alignas(64) Shard {
  qrnplatform::AdaptiveMutex lock;
  std::vector<EcKeyPtr> shells;
};

}  // namespace

struct EcCurve {
  int nid = 0;
  qrnossl::EcGroupPtr group;
  size_t scalarMax = 0;  // the byte length of the order
  Shard shards[kShards];
  EcCurve* next = nullptr;  // the list of curves
};

namespace {

[[noreturn]] void unsupported(const char* what) {
  QRN_THROW(QRNKRYException, qrnerr::kUnsupportedKey, what);
}

[[noreturn]] void curveError(const char* what) {
  QRN_THROW(QRNKRYException, qrnerr::kFailed, what);
}

// An identifier seen and its curve.
struct CurveName {
  QRNBuffer oid;
  int nid = 0;
  CurveName* next = nullptr;
};

// The curves and the identifiers seen, newest first. Entries are added
// under the lock and freed only when the process ends.
struct Curves {
  qrnplatform::Mutex adding;
  std::atomic<EcCurve*> curves{nullptr};
  std::atomic<CurveName*> names{nullptr};

  Curves() = default;
  Curves(const Curves&) = delete;
  Curves& operator=(const Curves&) = delete;
  ~Curves() {
    for (EcCurve* c = curves.load(); c != nullptr;) delete std::exchange(c, c->next);
    for (CurveName* n = names.load(); n != nullptr;) delete std::exchange(n, n->next);
  }

  EcCurve* find(int nid) const {
    for (EcCurve* c = curves.load(std::memory_order_acquire); c != nullptr; c = c->next) {
      if (c->nid == nid) return c;
    }
    return nullptr;
  }
  const CurveName* find(std::span<const uint8_t> oid) const {
    for (CurveName* n = names.load(std::memory_order_acquire); n != nullptr; n = n->next) {
      if (n->oid.getLength() == oid.size() &&
          std::memcmp(n->oid.getValue(), oid.data(), oid.size()) == 0) {
        return n;
      }
    }
    return nullptr;
  }
};

Curves& curves() {
  static Curves table;
  return table;
}

// The curve, built on first use.
EcCurve& curveOf(int nid) {
  Curves& table = curves();
  if (EcCurve* known = table.find(nid)) return *known;
  const std::lock_guard<qrnplatform::Mutex> hold(table.adding);
  if (EcCurve* known = table.find(nid)) return *known;
  const ErrorMark mark;
  qrnossl::EcGroupPtr group(EC_GROUP_new_by_curve_name_ex(qrnLibCtx(), nullptr, nid));
  if (group == nullptr) unsupported("EC curve not supported");
  auto curve = std::make_unique<EcCurve>();
  curve->nid = nid;
  curve->scalarMax = static_cast<size_t>(BN_num_bytes(EC_GROUP_get0_order(group.get())));
  curve->group = std::move(group);
  curve->next = table.curves.load(std::memory_order_relaxed);
  EcCurve* added = curve.release();
  table.curves.store(added, std::memory_order_release);
  return *added;
}

Shard& shardOfThisThread(EcCurve& curve) {
  return curve.shards[std::hash<std::thread::id>{}(std::this_thread::get_id()) % kShards];
}

}  // namespace

int namedCurveOf(std::span<const uint8_t> oid) {
  Curves& table = curves();
  if (const CurveName* known = table.find(oid)) return known->nid;
  if (oid.size() > static_cast<size_t>(INT_MAX)) qrnder::fail("EC curve identifier");
  int nid = NID_undef;
  {
    const ErrorMark mark;
    const unsigned char* p = oid.data();
    const qrnossl::Asn1ObjectPtr object(
        d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid.size())));
    if (object == nullptr || p != oid.data() + oid.size()) qrnder::fail("EC curve identifier");
    nid = OBJ_obj2nid(object.get());
  }
  if (nid == NID_undef) unsupported("unknown EC curve");
  // Only curves OpenSSL builds are remembered: the lists stay as short as
  // the curves in use.
  curveOf(nid);
  const std::lock_guard<qrnplatform::Mutex> hold(table.adding);
  if (table.find(oid) == nullptr) {
    auto name = std::make_unique<CurveName>();
    name->oid = QRNBuffer(oid);
    name->nid = nid;
    name->next = table.names.load(std::memory_order_relaxed);
    table.names.store(name.release(), std::memory_order_release);
  }
  return nid;
}

const EC_GROUP* sharedGroup(int curve) { return curveOf(curve).group.get(); }

BorrowedEcKey::BorrowedEcKey(int curve, std::span<const uint8_t> scalar) {
  EcCurve& c = curveOf(curve);
  if (scalar.empty() || scalar.size() > c.scalarMax) curveError("EC private key");
  EcKeyPtr shell;
  {
    Shard& shard = shardOfThisThread(c);
    const std::lock_guard<qrnplatform::AdaptiveMutex> hold(shard.lock);
    if (!shard.shells.empty()) {
      shell = std::move(shard.shells.back());
      shard.shells.pop_back();
    }
  }
  const ErrorMark mark;
  if (shell == nullptr) {
    shell.reset(EC_KEY_new_ex(qrnLibCtx(), nullptr));
    if (shell == nullptr || EC_KEY_set_group(shell.get(), c.group.get()) != 1) {
      curveError("EC key");
    }
  }
  curve_ = &c;
  key_ = shell.release();
  if (EC_KEY_oct2priv(key_, scalar.data(), scalar.size()) != 1) {
    giveBack();
    curveError("EC private key");
  }
}

BorrowedEcKey::~BorrowedEcKey() { giveBack(); }

BorrowedEcKey::BorrowedEcKey(BorrowedEcKey&& other) noexcept
    : curve_(std::exchange(other.curve_, nullptr)), key_(std::exchange(other.key_, nullptr)) {}

BorrowedEcKey& BorrowedEcKey::operator=(BorrowedEcKey&& other) noexcept {
  if (this != &other) {
    giveBack();
    curve_ = std::exchange(other.curve_, nullptr);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

void BorrowedEcKey::giveBack() noexcept {
  if (key_ == nullptr) return;
  EcKeyPtr shell(std::exchange(key_, nullptr));
  // Setting no private key frees the scalar's number, wiped (OpenSSL
  // answers 0 for it). A shell that still held one would go, not wait.
  {
    const ErrorMark mark;
    EC_KEY_set_private_key(shell.get(), nullptr);
  }
  if (EC_KEY_get0_private_key(shell.get()) != nullptr) return;
  try {
    Shard& shard = shardOfThisThread(*curve_);
    const std::lock_guard<qrnplatform::AdaptiveMutex> hold(shard.lock);
    shard.shells.push_back(std::move(shell));
  } catch (...) {
    // No room to keep it: the shell is freed instead.
  }
}

void prepareEcCurves() { curves(); }

}  // namespace qrnkry
