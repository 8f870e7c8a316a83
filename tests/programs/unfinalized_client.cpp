// A PKCS#11 client that never calls C_Finalize, like OpenSSL's engine and
// other clients that leave the module to the exit handlers:
//
//   unfinalized_client MODULE PIN LABEL
//
// loads MODULE, logs the user in on the first slot, generates a token EC
// P-256 key pair labelled LABEL and returns from main. Exit status 0 when
// every call succeeded, else the number of the step that failed.
#include <cstdio>
#include <cstring>

#include "qrnp11/pkcs11.h"
#include "qrntestplatform.h"

namespace {

// DER of the object identifier of prime256v1.
const CK_BYTE kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

int fail(int step, const char* what, CK_RV rv) {
  std::fprintf(stderr, "unfinalized_client: %s answered 0x%lx\n", what,
               static_cast<unsigned long>(rv));
  return step;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: unfinalized_client MODULE PIN LABEL\n");
    return 2;
  }
  // Left loaded: the exit handlers are what this client is about.
  qrntest::SharedLibrary module(argv[1]);
  if (!module.loaded()) {
    std::fprintf(stderr, "unfinalized_client: %s\n", module.error().c_str());
    return 3;
  }
  module.keepLoaded();
  auto getList =
      reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(module.symbol("C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  if (getList == nullptr || getList(&f) != CKR_OK) return 4;
  CK_RV rv = f->C_Initialize(nullptr);
  if (rv != CKR_OK) return fail(5, "C_Initialize", rv);
  CK_SLOT_ID slot = 0;
  CK_ULONG count = 1;
  rv = f->C_GetSlotList(CK_FALSE, &slot, &count);
  if (rv != CKR_OK || count == 0) return fail(6, "C_GetSlotList", rv);
  CK_SESSION_HANDLE session = 0;
  rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
  if (rv != CKR_OK) return fail(7, "C_OpenSession", rv);
  rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(argv[2]),
                  std::strlen(argv[2]));
  if (rv != CKR_OK) return fail(8, "C_Login", rv);

  CK_BBOOL yes = CK_TRUE;
  const CK_ULONG labelLength = std::strlen(argv[3]);
  CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, const_cast<CK_BYTE*>(kP256), sizeof kP256},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_LABEL, argv[3], labelLength}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes},
                         {CKA_PRIVATE, &yes, sizeof yes},
                         {CKA_SIGN, &yes, sizeof yes},
                         {CKA_LABEL, argv[3], labelLength}};
  CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pubKey = 0;
  CK_OBJECT_HANDLE privKey = 0;
  rv = f->C_GenerateKeyPair(session, &mechanism, pub, 3, priv, 4, &pubKey, &privKey);
  if (rv != CKR_OK) return fail(9, "C_GenerateKeyPair", rv);
  // No C_Logout, no C_CloseSession, no C_Finalize, no dlclose.
  return 0;
}
