#include "pkcs11driverkryalgorithms.h"

#include "pkcs11driverexception.h"

KryAlgorithm::~KryAlgorithm() = default;

void KryAlgorithm::setAlgorithm(std::unique_ptr<QRNKRYAlgorithm> algorithm) {
  // Initialised before it replaces anything, so a failing init leaves the
  // operation object as it was.
  algorithm->init();
  algorithm_ = std::move(algorithm);
  pending_.clear();
  active_ = true;
}

QRNBuffer KryAlgorithm::takeOutput() {
  QRNBuffer out = pending_;
  pending_.clear();
  return out;
}

void KryAlgorithm::runUpdate(std::span<const uint8_t> data, bool keepOutput) {
  if (!active_) P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
  if (keepOutput) {
    algorithm_->update(data, pending_);
  } else {
    QRNBuffer none;
    algorithm_->update(data, none);
  }
}

void KryAlgorithm::runFinal() {
  if (!active_) P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
  algorithm_->final(pending_);
  algorithm_.reset();
  active_ = false;
}
