#include "operations/pkcs11driverkryalgorithms.h"

#include "common/pkcs11driverexception.h"
#include "common/pkcs11driverprofile.h"

namespace PKCS11Driver {

KryAlgorithm::~KryAlgorithm() = default;

void KryAlgorithm::setAlgorithm(std::unique_ptr<QRNKRYAlgorithm> algorithm) {
  // Initialised before it replaces anything, so a failing init leaves the
  // operation object as it was.
  algorithm->init();
  algorithm_ = std::move(algorithm);
  pending_.clear();
  finished_ = false;
  active_ = true;
}

namespace {

// A length as Cryptoki counts, saturated where CK_ULONG is 32 bits.
CK_ULONG asULong(uint64_t length) {
  const auto most = static_cast<uint64_t>(static_cast<CK_ULONG>(~CK_ULONG{0}));
  return static_cast<CK_ULONG>(length < most ? length : most);
}

}  // namespace

CK_ULONG KryAlgorithm::updateOutputLength(CK_ULONG inputLength) const {
  if (callProfile().exactOutputLengths) {
    // The next call with a buffer hands out what is pending, not new work.
    if (!pending_.isEmpty()) return asULong(pending_.getLength());
    if (algorithm_ != nullptr) {
      if (auto length = algorithm_->updateOutputLength(inputLength)) return asULong(*length);
    }
  }
  return inputLength;
}

CK_ULONG KryAlgorithm::finalOutputLength() const {
  if (callProfile().exactOutputLengths) {
    if (!pending_.isEmpty() || finished_) return asULong(pending_.getLength());
    if (algorithm_ != nullptr) {
      if (auto length = algorithm_->finalOutputLength()) return asULong(*length);
    }
  }
  return asULong(getMaxOutputLength());
}

QRNBuffer KryAlgorithm::takeOutput() {
  QRNBuffer out = pending_;
  dropOutput();
  return out;
}

template <class Step>
void KryAlgorithm::runStep(Step&& step) {
  if (!active_) P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
  try {
    step();
  } catch (const QRNException& e) {
    abandon();
    throwStandardCode(e, dataLengthCode());
    throw;
  } catch (...) {
    abandon();
    throw;
  }
}

void KryAlgorithm::runUpdate(std::span<const uint8_t> data, bool keepOutput) {
  runStep([&] {
    if (keepOutput) {
      algorithm_->update(data, pending_);
    } else {
      QRNBuffer none;
      algorithm_->update(data, none);
    }
  });
}

void KryAlgorithm::runFinal() {
  runStep([&] { algorithm_->final(pending_); });
  algorithm_.reset();
  active_ = false;
  finished_ = true;
}

void KryAlgorithm::abandon() {
  // A library algorithm that failed cannot go on, so the operation ends:
  // otherwise every later init of this kind would be refused as active.
  algorithm_.reset();
  pending_.clear();
  finished_ = false;
  active_ = false;
}

void VerificationAlgorithm::start(std::unique_ptr<QRNKRYVerifyAlgorithm> algorithm) {
  QRNKRYVerifyAlgorithm* verifier = algorithm.get();
  setAlgorithm(std::move(algorithm));
  verifier_ = verifier;
}

void VerificationAlgorithm::final(std::span<const uint8_t> signature) {
  if (!isActive()) P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
  verifier_->setSignature(signature);
  runFinal();
  verifier_ = nullptr;
}

}  // namespace PKCS11Driver
