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
  singlePart_ = false;
  parts_ = false;
  taken_ = 0;
  active_ = true;
}

bool KryAlgorithm::isBusy() const { return active_ || (finished_ && callProfile().operationLife); }

void KryAlgorithm::admit(Step step) {
  if (!callProfile().operationLife) return;
  if (!active_ && !finished_) P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
  // One operation is continued one way: single-part, or in parts up to its
  // final; a final's output waits for the final's retry.
  const bool mixed =
      step == Step::kSinglePart ? parts_ : singlePart_ || (step == Step::kUpdate && finished_);
  if (mixed) {
    end();
    P11_THROW(CKR_OPERATION_ACTIVE);
  }
  (step == Step::kSinglePart ? singlePart_ : parts_) = true;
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

CK_ULONG KryAlgorithm::finalOutputLength() const { return asULong(getMaxOutputLength()); }

QRNBuffer KryAlgorithm::takeOutput() {
  QRNBuffer out = pending_;
  dropOutput();
  return out;
}

template <class Work>
void KryAlgorithm::runStep(Work&& work) {
  if (!active_) P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
  try {
    work();
  } catch (const QRNException& e) {
    end();
    throwStandardCode(e, dataLengthCode());
    throw;
  } catch (...) {
    end();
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
  taken_ += data.size();
}

void KryAlgorithm::runFinal() {
  runStep([&] {
    // Input of a length the mechanism cannot take is refused as such,
    // before the algorithm's final says anything about it.
    const size_t multiple = algorithm_->inputMultiple();
    if (callProfile().modePolicing && multiple > 1 && taken_ % multiple != 0) {
      P11_THROW(dataLengthCode());
    }
    algorithm_->final(pending_);
  });
  algorithm_.reset();
  active_ = false;
  finished_ = true;
}

void KryAlgorithm::end() {
  // Also after a failure of the library algorithm, which cannot go on:
  // otherwise every later init of this kind would be refused as active.
  algorithm_.reset();
  pending_.clear();
  finished_ = false;
  singlePart_ = false;
  parts_ = false;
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
  // Nothing waits for the caller: the operation is over.
  dropOutput();
}

}  // namespace PKCS11Driver
