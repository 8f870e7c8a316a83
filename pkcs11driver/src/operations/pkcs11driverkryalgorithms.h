// The operation objects of a session: one per kind (encryption, decryption,
// signature, verification, digest), each running at most one operation at a time and
// holding the output the caller has not fetched yet.
//
// A failure of the library algorithm during an update or final ends the
// operation (its pending output is dropped), as Cryptoki callers expect;
// where the call's profile says so it answers its standard return code
// (throwStandardCode).
//
// Pending output serves both the two-call length query (first call with no
// buffer, second with one) and the retry after CKR_BUFFER_TOO_SMALL: the
// operation is not repeated, the kept output is handed out.
//
// Where the call's profile follows the standard's operation life
// (operationLife), an operation whose end's output waits for the caller is
// still open: admit() refuses the calls that do not fetch it, and isBusy()
// refuses a new init.
#ifndef QRN_PKCS11DRIVER_KRYALGORITHMS_H
#define QRN_PKCS11DRIVER_KRYALGORITHMS_H

#include <cstdint>
#include <memory>

#include "base/qrnbuffer.h"
#include "kry/qrnkryalgorithm.h"
#include "qrnp11/pkcs11.h"

namespace PKCS11Driver {

class KryAlgorithm {
 public:
  // The calls that continue an operation.
  enum class Step { kSinglePart, kUpdate, kFinal };

  // sensitiveOutput: the pending output is wiped when released (plaintext).
  explicit KryAlgorithm(bool sensitiveOutput = false) {
    pending_.setSensitiveData(sensitiveOutput);
  }
  KryAlgorithm(const KryAlgorithm&) = delete;
  KryAlgorithm& operator=(const KryAlgorithm&) = delete;
  virtual ~KryAlgorithm();

  // Output length reported by an update call without a buffer: where the
  // call's profile asks for exact lengths, output still pending or what the
  // algorithm says it will give; otherwise the input's length.
  virtual CK_ULONG updateOutputLength(CK_ULONG inputLength) const;
  // Output length reported by a final call without a buffer where the
  // call's profile does not ask for exact lengths (there the entry point
  // runs the final and reports its output): getMaxOutputLength().
  virtual CK_ULONG finalOutputLength() const;
  virtual CK_MECHANISM_TYPE getMechanism() const { return mechanism_; }
  virtual uint64_t getMaxOutputLength() const { return maxOutputLength_; }
  virtual void setMechanism(CK_MECHANISM_TYPE type) { mechanism_ = type; }
  virtual void setMaxOutputLength(uint64_t length) { maxOutputLength_ = length; }

  // Holds and initialises the algorithm; empties the pending output.
  void setAlgorithm(std::unique_ptr<QRNKRYAlgorithm> algorithm);
  bool isActive() const { return active_; }
  // Whether an init of this kind is refused (CKR_OPERATION_ACTIVE): while
  // active, and where the call's profile follows the standard's operation
  // life also while the output of its end waits for the caller.
  bool isBusy() const;
  // Where the call's profile follows the standard's operation life, the
  // check that a call of the step may go on with this operation:
  // CKR_OPERATION_NOT_INITIALIZED when none is open; CKR_OPERATION_ACTIVE,
  // ending it, for a single-part call after an update or final of the
  // operation and for an update or final after its single-part call, and
  // for an update after its final. Does nothing elsewhere.
  void admit(Step step);
  // Ends the operation and drops its output (nothing when none is open).
  void end();
  const QRNBuffer& pendingOutput() const { return pending_; }
  // A copy of the pending output, which is emptied.
  QRNBuffer takeOutput();
  // Empties the pending output (after the caller has copied it).
  void dropOutput() {
    pending_.clear();
    finished_ = false;
  }
  // True between a final and the delivery of its output, also when that
  // output is empty (a padded decryption of padding alone).
  bool hasFinishedOutput() const { return finished_; }

 protected:
  // CKR_OPERATION_NOT_INITIALIZED when idle. With keepOutput the algorithm's
  // output is appended to the pending output.
  void runUpdate(std::span<const uint8_t> data, bool keepOutput);
  // Appends the algorithm's last output and ends the operation. Where the
  // call's profile polices input, input of a length the algorithm cannot
  // take (QRNKRYAlgorithm::inputMultiple) answers dataLengthCode() first.
  void runFinal();
  // The answer to input of a length the operation cannot take.
  virtual CK_RV dataLengthCode() const { return CKR_DATA_LEN_RANGE; }

 private:
  // Runs one step of the library algorithm: CKR_OPERATION_NOT_INITIALIZED
  // when idle; a failure ends the operation (end) and is thrown, as the
  // profile's standard code where it has one (throwStandardCode).
  template <class Work>
  void runStep(Work&& work);

  QRNBuffer pending_;
  bool active_ = false;
  bool finished_ = false;
  // Which calls continued it since its init (admit): a single-part call,
  // updates or finals.
  bool singlePart_ = false;
  bool parts_ = false;
  // The input taken since the init.
  uint64_t taken_ = 0;
  CK_MECHANISM_TYPE mechanism_ = CK_UNAVAILABLE_INFORMATION;
  uint64_t maxOutputLength_ = 1024;
  std::unique_ptr<QRNKRYAlgorithm> algorithm_;
};

class EncryptionAlgorithm : public KryAlgorithm {
 public:
  void update(std::span<const uint8_t> data) { runUpdate(data, true); }
  void final() { runFinal(); }
};

class DecryptionAlgorithm : public KryAlgorithm {
 public:
  DecryptionAlgorithm() : KryAlgorithm(true) {}
  void update(std::span<const uint8_t> data) { runUpdate(data, true); }
  void final() { runFinal(); }

 protected:
  CK_RV dataLengthCode() const override { return CKR_ENCRYPTED_DATA_LEN_RANGE; }
};

class SignatureAlgorithm : public KryAlgorithm {
 public:
  void update(std::span<const uint8_t> data) { runUpdate(data, false); }
  void final() { runFinal(); }
};

// Verification: the data goes in by update, the signature comes with final,
// which ends the operation whether the signature verifies or not.
class VerificationAlgorithm : public KryAlgorithm {
 public:
  void start(std::unique_ptr<QRNKRYVerifyAlgorithm> algorithm);
  void update(std::span<const uint8_t> data) { runUpdate(data, false); }
  // CKR_OPERATION_NOT_INITIALIZED when idle; the library's answer (a
  // QRNKRYException, or its standard code) for a signature that fails.
  void final(std::span<const uint8_t> signature);

 private:
  // The running algorithm, owned by the base.
  QRNKRYVerifyAlgorithm* verifier_ = nullptr;
};

class DigestAlgorithm : public KryAlgorithm {
 public:
  void update(std::span<const uint8_t> data) { runUpdate(data, false); }
  void final() { runFinal(); }
};

// Verification with recovery: the signature goes in by update, final gives
// what it opens to; a signature of the wrong length answers
// CKR_SIGNATURE_LEN_RANGE where the profile has standard codes.
class RecoveryAlgorithm : public KryAlgorithm {
 public:
  void update(std::span<const uint8_t> signature) { runUpdate(signature, false); }
  void final() { runFinal(); }

 protected:
  CK_RV dataLengthCode() const override { return CKR_SIGNATURE_LEN_RANGE; }
};

// Makes an encryption algorithm serve as a signature: its output at final
// is the signature (CKM_RSA_PKCS signing with the private key).
class wrapQRNKRYSignatureAlgorithm : public QRNKRYAlgorithm {
 public:
  explicit wrapQRNKRYSignatureAlgorithm(std::unique_ptr<QRNKRYAlgorithm> encryption)
      : encryption_(std::move(encryption)) {}
  void init() override { encryption_->init(); }
  void update(std::span<const uint8_t> data, QRNBuffer&) override {
    // What the encryption produces before its end is not the signature.
    QRNBuffer discarded;
    encryption_->update(data, discarded);
  }
  void final(QRNBuffer& out) override { encryption_->final(out); }

 private:
  std::unique_ptr<QRNKRYAlgorithm> encryption_;
};

}  // namespace PKCS11Driver

#endif
