// What the module exports: each C_* function and the two data symbols,
// with C names and default visibility (the module is built with hidden
// visibility; the version script or .def file lists the same names).
#ifndef QRN_PKCS11DRIVER_EXPORT_H
#define QRN_PKCS11DRIVER_EXPORT_H

#define QRN_EXPORT extern "C" __attribute__((visibility("default")))

#endif
