// VIRARAGlobal: the library's process-wide services (trace, OpenSSL context,
// fetched methods, the default algorithm factory), brought up together so
// that anything built after them can rely on them until it is destroyed:
// statics are destroyed in the reverse order of their construction, so
// whatever is built after VIRARAGlobal::instance() returns is destroyed
// before any of these services.
#ifndef QRN_CRYPTOLIB_QRNGLOBAL_H
#define QRN_CRYPTOLIB_QRNGLOBAL_H

class VIRARAGlobal {
 public:
  // Brings the services up on first call; never throws (a missing OpenSSL
  // provider surfaces at first use instead).
  static VIRARAGlobal& instance();

  // False once OpenSSL has been shut down (an application's own
  // OPENSSL_cleanup, or its exit handler having run before ours): nothing
  // may then be done with the library.
  static bool isUsable();

 private:
  VIRARAGlobal();
  ~VIRARAGlobal();
};

#endif
