// The named curves and their pools of key shells (qrnkryeccurves.h). The
// shells are legacy EC_KEYs: the only OpenSSL key that signs with a
// private scalar set on its own and nothing else (ECDSA_do_sign), and
// whose group can be set once and kept across keys.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "qrnkryeccurves.h"

#include <openssl/ec.h>
#include <openssl/objects.h>

#include <climits>
#include <map>
#include <memory>
#include <mutex>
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

struct EcCurve {
  int nid = 0;
  qrnossl::EcGroupPtr group;
  size_t scalarMax = 0;  // the byte length of the order
  // Shells waiting; short sections entered at every signature.
  qrnplatform::AdaptiveMutex lock;
  std::vector<EcKeyPtr> shells;
};

namespace {

[[noreturn]] void unsupported(const char* what) {
  QRN_THROW(QRNKRYException, qrnerr::kUnsupportedKey, what);
}

[[noreturn]] void curveError(const char* what) {
  QRN_THROW(QRNKRYException, qrnerr::kFailed, what);
}

// Curves by NID and by the DER of their identifier, made on first use and
// kept (each at a fixed address) until the process ends.
struct Curves {
  qrnplatform::Mutex lock;
  std::map<int, std::unique_ptr<EcCurve>> byNid;
  std::map<QRNBuffer, int> byOid;
};

Curves& curves() {
  static Curves table;
  return table;
}

// Under the table's lock.
EcCurve& curveLocked(Curves& table, int nid) {
  auto it = table.byNid.find(nid);
  if (it == table.byNid.end()) {
    const ErrorMark mark;
    qrnossl::EcGroupPtr group(EC_GROUP_new_by_curve_name_ex(qrnLibCtx(), nullptr, nid));
    if (group == nullptr) unsupported("EC curve not supported");
    auto curve = std::make_unique<EcCurve>();
    curve->nid = nid;
    curve->scalarMax = static_cast<size_t>(BN_num_bytes(EC_GROUP_get0_order(group.get())));
    curve->group = std::move(group);
    it = table.byNid.emplace(nid, std::move(curve)).first;
  }
  return *it->second;
}

EcCurve& curveOf(int nid) {
  Curves& table = curves();
  const std::lock_guard<qrnplatform::Mutex> hold(table.lock);
  return curveLocked(table, nid);
}

}  // namespace

int namedCurveOf(std::span<const uint8_t> oid) {
  Curves& table = curves();
  const QRNBuffer key(oid);
  {
    const std::lock_guard<qrnplatform::Mutex> hold(table.lock);
    const auto it = table.byOid.find(key);
    if (it != table.byOid.end()) return it->second;
  }
  if (oid.size() > static_cast<size_t>(INT_MAX)) qrnder::fail("EC curve identifier");
  const ErrorMark mark;
  const unsigned char* p = oid.data();
  const qrnossl::Asn1ObjectPtr object(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid.size())));
  if (object == nullptr || p != oid.data() + oid.size()) qrnder::fail("EC curve identifier");
  const int nid = OBJ_obj2nid(object.get());
  if (nid == NID_undef) unsupported("unknown EC curve");
  // Only curves OpenSSL builds are remembered: the table stays as small as
  // the curves in use.
  const std::lock_guard<qrnplatform::Mutex> hold(table.lock);
  curveLocked(table, nid);
  table.byOid.emplace(key, nid);
  return nid;
}

const EC_GROUP* sharedGroup(int curve) { return curveOf(curve).group.get(); }

BorrowedEcKey::BorrowedEcKey(int curve, std::span<const uint8_t> scalar) {
  EcCurve& c = curveOf(curve);
  if (scalar.empty() || scalar.size() > c.scalarMax) curveError("EC private key");
  EcKeyPtr shell;
  {
    const std::lock_guard<qrnplatform::AdaptiveMutex> hold(c.lock);
    if (!c.shells.empty()) {
      shell = std::move(c.shells.back());
      c.shells.pop_back();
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
    const std::lock_guard<qrnplatform::AdaptiveMutex> hold(curve_->lock);
    curve_->shells.push_back(std::move(shell));
  } catch (...) {
    // No room to keep it: the shell is freed instead.
  }
}

void prepareEcCurves() { curves(); }

}  // namespace qrnkry
