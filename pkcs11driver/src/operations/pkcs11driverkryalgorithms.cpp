#include "operations/pkcs11driverkryalgorithms.h"

#include "common/pkcs11driverexception.h"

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
