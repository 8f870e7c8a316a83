// VIRARAGlobal: the library's process-wide services (trace, OpenSSL context),
// brought up together so that anything built after them can rely on them
// until it is destroyed.
#ifndef QRN_CRYPTOLIB_QRNGLOBAL_H
#define QRN_CRYPTOLIB_QRNGLOBAL_H

class VIRARAGlobal {
 public:
  // Brings the services up on first call; never throws (a missing OpenSSL
  // provider surfaces at first use instead).
  static VIRARAGlobal& instance();

 private:
  VIRARAGlobal();
};

#endif
